#include "platform/env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "text.hpp"

namespace quorvanta::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool env_flag(const char* name) {
  auto v = env_var(name);
  return v && (*v == "1" || *v == "on" || *v == "yes" || *v == "true");
}

bool stdin_is_terminal() {
  return ::isatty(0) == 1;
}

bool stdout_is_terminal() {
  return ::isatty(1) == 1;
}

TrustRoots trust_roots_from_env() {
  return {env_nonempty("SSL_CERT_FILE"), env_nonempty("SSL_CERT_DIR")};
}

}  // namespace quorvanta::platform
