// Per-user directories, and the program's errors for the careful file reading
// and writing (platform/user_files.hpp) that the configuration, credentials
// and token-cache files share.

#include "config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view APP_DIR = "quorvanta";
// The longest names made from a profile's: the temporary file of a token
// save (".{name}.token.quorvanta-tmp-XXXXXX") and the session lock
// (".{name}.session.lock").
constexpr std::size_t LONGEST_DERIVED_NAME =
    std::max(std::string_view(".").size() + std::string_view(".token").size() +
                 platform::TEMPORARY_MARK.size() + platform::TEMPORARY_RANDOM_PART,
             std::string_view(".").size() + SESSION_LOCK_SUFFIX.size());
static_assert(PROFILE_NAME_MAX + LONGEST_DERIVED_NAME == NAME_MAX);

// An absolute, non-empty value of the variable, else none.
std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> xdg_dir(const char* xdg_name, const char* home_suffix) {
  if (auto xdg = absolute_env_path(xdg_name)) return *xdg / APP_DIR;
  if (auto home = home_dir()) return *home / home_suffix / APP_DIR;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
  return absolute_env_path("HOME");
}

// Each folder is looked up alone: a command that uses only one of them needs
// only what finds that one.
std::expected<fs::path, CliError> config_dir() {
  auto dir = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!dir) return std::unexpected(CliError::other("cannot determine home/config directory"));
  return std::move(*dir);
}

std::expected<fs::path, CliError> cache_dir() {
  auto dir = xdg_dir("XDG_CACHE_HOME", ".cache");
  if (!dir) return std::unexpected(CliError::other("cannot determine home/cache directory"));
  return std::move(*dir);
}

std::expected<void, CliError> find_user_dirs() {
  auto missing = [](const CliError& error, std::string_view variable) {
    return std::unexpected(CliError::other(
        fmt::format("{}: set HOME or {} to an absolute path", error.message(), variable)));
  };
  if (auto config = config_dir(); !config) return missing(config.error(), "XDG_CONFIG_HOME");
  if (auto cache = cache_dir(); !cache) return missing(cache.error(), "XDG_CACHE_HOME");
  return {};
}

bool is_safe_profile_file_name(std::string_view profile) {
  if (profile == "." || profile == "..") return false;
  if (profile.size() > PROFILE_NAME_MAX) return false;
  return profile.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::expected<void, CliError> check_profile_name(const std::string& profile) {
  if (is_safe_profile_file_name(profile)) return {};
  return std::unexpected(CliError::other(fmt::format("invalid profile name '{}'", profile)));
}

std::expected<void, CliError> check_profile_name_to_store(const std::string& profile) {
  if (is_safe_profile_file_name(profile)) return {};
  return std::unexpected(
      CliError::usage(fmt::format("invalid profile name '{}': {}", profile, PROFILE_NAME_RULE)));
}

std::expected<std::optional<std::string>, CliError> read_user_file(const fs::path& path) {
  auto text = platform::read_user_file(path);
  if (!text) return std::unexpected(CliError::other(std::move(text.error())));
  return std::move(*text);
}

bool is_write_refusal(std::error_code error) {
  return error == std::errc::read_only_file_system || error == std::errc::permission_denied ||
         error == std::errc::operation_not_permitted;
}

bool write_refused(const fs::path& path) {
  const fs::path& target = ::access(path.c_str(), F_OK) == 0 ? path : path.parent_path();
  if (::access(target.c_str(), W_OK) == 0) return false;
  return is_write_refusal(std::error_code(errno, std::system_category()));
}

std::expected<void, CliError> check_private_dir(const fs::path& dir) {
  auto safe = platform::check_private_dir(dir);
  if (!safe) return std::unexpected(CliError::other(std::move(safe.error())));
  return {};
}

std::expected<void, CliError> check_replaceable(const fs::path& path) {
  auto replaceable = platform::check_replaceable(path);
  if (!replaceable) return std::unexpected(CliError::other(std::move(replaceable.error())));
  return {};
}

std::expected<void, CliError> check_writable(const fs::path& path, AtLink at_link) {
  auto writable = platform::check_writable(path, at_link);
  if (!writable) return std::unexpected(CliError::other(std::move(writable.error())));
  return {};
}

std::expected<void, CliError> check_lock_writable(const fs::path& path) {
  auto writable = platform::check_lock_writable(path);
  if (!writable) return std::unexpected(CliError::other(std::move(writable.error())));
  return {};
}

std::expected<void, CliError> write_file_atomic(const fs::path& path, std::string_view text,
                                                unsigned mode, bool force_mode, Save how) {
  auto written = platform::write_file_atomic(path, text, mode, force_mode, how);
  if (!written) return std::unexpected(CliError::other(std::move(written.error())));
  return {};
}

}  // namespace quorvanta
