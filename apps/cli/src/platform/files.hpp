#pragma once

// Reading a whole file or all of standard input as UTF-8 text, for input the
// user names on the command line; reading and writing all of a descriptor,
// and the descriptor's owner.

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvanta::platform {

// A descriptor, closed when its owner goes; -1 owns none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// errno's value `error` as an error code.
inline std::error_code system_error(int error) {
  return {error, std::system_category()};
}

// The reason given for anything but a regular file where one is expected.
inline constexpr std::string_view NOT_REGULAR = "not a regular file";

// Which file a descriptor or a path names: its device and inode.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
inline FileIdentity identity_of(const struct stat& st) {
  return {st.st_dev, st.st_ino};
}

// Every byte `fd` gives until its end, at most `limit` of them. The error is
// errno's value: EFBIG when there is more than `limit`.
std::expected<std::string, int> read_all(
    int fd, std::size_t limit = std::numeric_limits<std::size_t>::max());

// Writes every byte of `text` to `fd`, again after a signal or a short write.
// The error is errno's value (EIO when the system writes nothing and says no
// error). Async-signal-safe.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view text);

// The most of a file or of standard input that is read as user input.
inline constexpr std::size_t MAX_INPUT_SIZE = std::size_t{256} * 1024 * 1024;

// The whole file at `path` (a directory, a missing file or bytes that are not
// UTF-8 are failures). The error is the system's text, or "larger than N MiB"
// when there is more than `limit`.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path,
                                                       std::size_t limit = MAX_INPUT_SIZE);

// All of standard input, up to its end, blocking; the same checks and errors.
std::expected<std::string, std::string> read_stdin_text(std::size_t limit = MAX_INPUT_SIZE);

}  // namespace quorvanta::platform
