#include "platform/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "text.hpp"

namespace quorvanta::platform {

namespace {

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

std::expected<std::string, std::string> read_utf8_fd(int fd) {
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(text)) return std::unexpected("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  auto text = read_utf8_fd(fd);
  ::close(fd);
  return text;
}

std::expected<std::string, std::string> read_stdin_text() {
  return read_utf8_fd(0);
}

}  // namespace quorvanta::platform
