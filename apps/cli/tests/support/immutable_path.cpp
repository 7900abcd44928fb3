/*
 * Sets the immutable or append-only flag on a file or folder while the object lives, using the
 * flag ioctls on a descriptor that stays open until destruction.
 */
#include "support/immutable_path.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvanta::test {

ImmutablePath::ImmutablePath(const std::filesystem::path& path, Flag flag)
    : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)),
      flag_(flag == Flag::Immutable ? FS_IMMUTABLE_FL : FS_APPEND_FL) {
  int flags = 0;
  if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  flags |= flag_;
  if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  flags_ = flags;
}

ImmutablePath::~ImmutablePath() {
  if (flags_) {
    // Clears only the bit this object added and keeps every other flag as it was read at
    // construction.
    int flags = *flags_ & ~flag_;
    ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
  }
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvanta::test
