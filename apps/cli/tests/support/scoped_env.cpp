/*
 * Saves each named variable's earlier value, or that it was absent, and may set a new one; on
 * destruction every saved value is written back through set_env. The saved_ map is the only shared
 * state: save fills it and the destructor reads it.
 */
#include "support/scoped_env.hpp"

#include <stdlib.h>

namespace quorvanta::test {

void set_env(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::optional<std::string>>& values) {
  for (const auto& [name, value] : values) {
    save(name);
    set_env(name, value);
  }
}

ScopedEnv::ScopedEnv(std::initializer_list<const char*> names)
    : ScopedEnv(std::span<const char* const>(names.begin(), names.size())) {}

ScopedEnv::ScopedEnv(std::span<const char* const> names) {
  for (const char* name : names) save(name);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) set_env(name, value);
}

void ScopedEnv::save(const std::string& name) {
  // The first value seen is the one to restore.
  if (saved_.contains(name)) return;
  const char* old = ::getenv(name.c_str());
  // A variable that was absent is stored as nullopt, so the destructor unsets it rather than
  // leaving it set to an empty string.
  saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
}

}  // namespace quorvanta::test
