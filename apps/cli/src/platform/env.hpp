#pragma once

// The process environment and the terminal tests of standard input and
// output: the probes every layer reads, kept below all of them.

#include <chrono>
#include <optional>
#include <string>

namespace quorvanta::platform {

// Reads an environment variable; unset or not valid UTF-8 gives none.
std::optional<std::string> env_var(const char* name);
// Unset, invalid or empty gives none.
std::optional<std::string> env_nonempty(const char* name);
// True only for exactly "1", "on", "yes", "true".
bool env_flag(const char* name);
// A time limit the end-to-end tests shorten through the variable `name`,
// in milliseconds; `otherwise` where it is unset, not a positive whole
// number, or not shorter: the release build reads it too, and must never be
// made to wait longer by it. Not a user setting.
std::chrono::milliseconds test_time_limit(const char* name, std::chrono::milliseconds otherwise);

// Whether standard input is a terminal.
bool stdin_is_terminal();
// Whether standard output is a terminal.
bool stdout_is_terminal();

// The trust roots the environment names for TLS (SSL_CERT_FILE and
// SSL_CERT_DIR, each when set and not empty); every TLS client honours them.
struct TrustRoots {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_path;
};
TrustRoots trust_roots_from_env();

}  // namespace quorvanta::platform
