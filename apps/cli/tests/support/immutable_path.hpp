#pragma once

// A folder or file no one may change, root included, for tests of writes that
// fail: root, as in CI, passes over permission bits but not the immutable flag.

#include <filesystem>
#include <optional>
#include <string>

namespace quorvanta::test {

// The immutable flag on a folder or file for as long as this lives (chattr +i).
class ImmutablePath {
 public:
  explicit ImmutablePath(const std::filesystem::path& path);
  ~ImmutablePath();
  ImmutablePath(const ImmutablePath&) = delete;
  ImmutablePath& operator=(const ImmutablePath&) = delete;
  // Why the flag could not be set; empty when it is set.
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::optional<int> flags_;
  std::string error_;
};

}  // namespace quorvanta::test
