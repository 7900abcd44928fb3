#include "support/immutable_path.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvanta::test {

ImmutablePath::ImmutablePath(const std::filesystem::path& path)
    : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) {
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
  flags_ = flags;
}

ImmutablePath::~ImmutablePath() {
  if (flags_) {
    int flags = *flags_ & ~FS_IMMUTABLE_FL;
    ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
  }
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorvanta::test
