/*
 * Reads environment variables as UTF-8 text, turns them into flags, test time limits and TLS trust
 * roots, and tests whether descriptors 0 and 1 are terminals.
 */
#include "platform/env.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "text.hpp"

namespace quorvanta::platform {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  // Bytes that are not UTF-8 count as unset, so every helper below sees only valid text.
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

std::chrono::milliseconds test_time_limit(const char* name, std::chrono::milliseconds otherwise) {
  auto text = env_nonempty(name);
  if (!text) return otherwise;
  std::int64_t ms = 0;
  // from_chars accepts no sign or spaces, and "250ms" stops before the text's end, so both fall
  // back to `otherwise`.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
  if (ec != std::errc() || end != text->data() + text->size() || ms <= 0) return otherwise;
  // With `otherwise` at 5000, "1500" gives 1500 ms, while "9000" gives 5000.
  if (ms >= otherwise.count()) return otherwise;
  return std::chrono::milliseconds(ms);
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
