/*
 * Sets the immutable flag on a folder while the object lives, using the flag ioctls on a directory
 * descriptor that stays open until destruction.
 */
#include "support/immutable_folder.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvanta::test {

ImmutableFolder::ImmutableFolder(const std::filesystem::path& dir)
    : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  int flags = 0;
  if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
    error_ = std::strerror(errno);
    return;
  }
  // Stored only on success, so the destructor clears the flag only when this object set it.
  flags_ = flags;
}

ImmutableFolder::~ImmutableFolder() {
  if (flags_) {
    int flags = *flags_ & ~FS_IMMUTABLE_FL;
    ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
  }
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvanta::test
