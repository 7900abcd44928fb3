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
  auto text = read_all(fd);
  if (!text) return std::unexpected(system_text(text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace

std::expected<std::string, int> read_all(int fd, std::size_t limit) {
  std::string bytes;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    // Checked while reading, not by a size looked up before: a file may grow.
    if (static_cast<std::size_t>(n) > limit - bytes.size()) return std::unexpected(EFBIG);
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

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
