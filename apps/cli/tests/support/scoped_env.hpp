#pragma once

// Environment variables changed for one scope and put back afterwards, so a
// test never leaks its environment into the next one.

#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace quorvanta::test {

// Sets an environment variable; a value of none unsets it.
void set_env(const std::string& name, const std::optional<std::string>& value);

// Restores the environment variables it was given to their previous values
// when it goes away.
class ScopedEnv {
 public:
  // Sets each variable to its value for the lifetime of the object.
  explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& values);
  // Only remembers the variables, for a test that changes them itself.
  explicit ScopedEnv(std::initializer_list<const char*> names);
  explicit ScopedEnv(std::span<const char* const> names);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void save(const std::string& name);

  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace quorvanta::test
