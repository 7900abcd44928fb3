#include "platform/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "text.hpp"

namespace quorvanta::platform {

namespace {

std::string system_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// "larger than 256 MiB"; a limit that is no whole number of MiB is given in bytes.
std::string larger_than(std::size_t limit) {
  constexpr std::size_t MIB = 1024 * 1024;
  if (limit % MIB == 0) return "larger than " + std::to_string(limit / MIB) + " MiB";
  return "larger than " + std::to_string(limit) + " bytes";
}

std::expected<std::string, std::string> read_utf8_fd(int fd, std::size_t limit) {
  auto text = read_all(fd, limit);
  if (!text && text.error() == EFBIG) return std::unexpected(larger_than(limit));
  if (!text) return std::unexpected(system_text(text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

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

std::expected<void, int> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // Never for a regular file, pipe or terminal; trying again could spin.
    if (n == 0) return std::unexpected(EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                       std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_text(errno));
  // A file known to be too large is not read at all; the read checks again.
  struct stat st {};
  std::expected<std::string, std::string> text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uintmax_t>(st.st_size) > limit) {
    text = std::unexpected(larger_than(limit));
  } else {
    text = read_utf8_fd(fd, limit);
  }
  ::close(fd);
  return text;
}

std::expected<std::string, std::string> read_stdin_text(std::size_t limit) {
  return read_utf8_fd(0, limit);
}

}  // namespace quorvanta::platform
