#pragma once

// A folder or file no one may change, root included, for tests of writes that
// fail: root, as in CI, passes over permission bits but not the immutable or
// append-only flag.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvanta::test {

// The immutable flag (chattr +i), or the append-only one (chattr +a), on a
// folder or file for as long as this lives.
class ImmutablePath {
 public:
  enum class Flag { Immutable, AppendOnly };
  explicit ImmutablePath(const std::filesystem::path& path, Flag flag = Flag::Immutable);
  ~ImmutablePath();
  ImmutablePath(const ImmutablePath&) = delete;
  ImmutablePath& operator=(const ImmutablePath&) = delete;
  // Why the flag could not be set; empty when it is set.
  const std::string& error() const { return error_; }

 private:
  int fd_;
  int flag_;
  std::optional<int> flags_;
  std::string error_;
};

}  // namespace quorvanta::test
