// Per-user directories, and the program's errors for the careful file reading
// and writing (platform/user_files/user_files.hpp) that the configuration, credentials
// and token-cache files share.

#include "config.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// The last component of both the config folder and the cache folder, e.g. ~/.config/quorvanta.
constexpr std::string_view APP_DIR = "quorvanta";
// The longest names made from a profile's: the temporary file of a token
// save (".{name}.token.quorvanta-tmp-XXXXXX") and the session lock
// (".{name}.session.lock").
constexpr std::size_t LONGEST_DERIVED_NAME =
    std::max(std::string_view(".").size() + std::string_view(".token").size() +
                 platform::TEMPORARY_MARK.size() + platform::TEMPORARY_RANDOM_PART,
             std::string_view(".").size() + SESSION_LOCK_SUFFIX.size());
// Ties the profile limit to the system's file-name limit: where NAME_MAX is 255, 227 leaves
// exactly 28 bytes for the longest derived part. Changing any suffix, the temporary mark or
// PROFILE_NAME_MAX without the others fails the build here, not at run time.
static_assert(PROFILE_NAME_MAX + LONGEST_DERIVED_NAME == NAME_MAX);

// An absolute, non-empty value of the variable, else none.
std::optional<fs::path> absolute_env_path(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset, just like a missing one.
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path p(value);
  // A relative value is ignored rather than resolved against the working directory.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<fs::path> xdg_dir(const char* xdg_name, const char* home_suffix) {
  // The XDG variable wins when it is usable. XDG_CONFIG_HOME=/x gives /x/quorvanta; otherwise
  // HOME=/h gives /h/.config/quorvanta; with neither, there is no folder.
  if (auto xdg = absolute_env_path(xdg_name)) return *xdg / APP_DIR;
  if (auto home = home_dir()) return *home / home_suffix / APP_DIR;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_dir() {
  return platform::home_folder();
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
  // Config is checked first, so when both folders are missing only the config error is reported.
  if (auto config = config_dir(); !config) return missing(config.error(), "XDG_CONFIG_HOME");
  if (auto cache = cache_dir(); !cache) return missing(cache.error(), "XDG_CACHE_HOME");
  return {};
}

bool is_safe_profile_file_name(std::string_view profile) {
  // These two names would point at the folder itself or its parent rather than at a file.
  if (profile == "." || profile == "..") return false;
  if (profile.size() > PROFILE_NAME_MAX) return false;
  // The explicit length of 3 keeps the NUL in the search set; a plain string literal would end
  // just before it.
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

namespace {

// The platform's failure, which is the whole message, as the program's error.
template <class T>
std::expected<T, CliError> as_cli(std::expected<T, std::string>&& result) {
  // The platform's message becomes the whole error text, word for word, as an "other" error.
  if (!result) return std::unexpected(CliError::other(std::move(result.error())));
  // if constexpr lets one template convert both void results and results that carry a value.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

std::expected<FileWay, CliError> walk_user_file(const fs::path& path, AtLink at_link) {
  return as_cli(platform::walk_user_file(path, at_link));
}

std::expected<std::optional<std::string>, CliError> read_user_file(const FileWay& way) {
  return as_cli(platform::read_user_file(way));
}

std::expected<std::optional<std::string>, CliError> read_user_file(const fs::path& path) {
  return as_cli(platform::read_user_file(path));
}

bool is_write_refusal(std::error_code error) {
  return error == std::errc::read_only_file_system || error == std::errc::permission_denied ||
         error == std::errc::operation_not_permitted;
}

bool write_refused(const fs::path& path) {
  // When the path exists, its own write permission is tested; otherwise its folder's is, since a
  // new file would be created there.
  const fs::path& target = ::access(path.c_str(), F_OK) == 0 ? path : path.parent_path();
  if (::access(target.c_str(), W_OK) == 0) return false;
  // access sets errno when it fails. Only lasting refusals count, so EROFS or EACCES gives true,
  // while a folder that does not exist (ENOENT) gives false.
  return is_write_refusal(std::error_code(errno, std::system_category()));
}

std::expected<void, CliError> check_user_folder(const fs::path& dir) {
  return as_cli(platform::check_user_folder(dir));
}

std::expected<void, CliError> check_replaceable(const FileWay& way) {
  return as_cli(platform::check_replaceable(way));
}

std::expected<void, CliError> check_writable(const FileWay& way, bool in_place_too) {
  return as_cli(platform::check_writable(way, in_place_too));
}

std::expected<void, CliError> check_lock_writable(const fs::path& path) {
  return as_cli(platform::check_lock_writable(path));
}

std::expected<void, CliError> write_file_atomic(const FileWay& way, std::string_view text,
                                                unsigned mode, bool force_mode, Save how,
                                                const Remake& remake) {
  return as_cli(platform::write_file_atomic(way, text, mode, force_mode, how, remake));
}

std::expected<void, CliError> write_file_atomic(const fs::path& path, std::string_view text,
                                                unsigned mode, bool force_mode, Save how) {
  return as_cli(platform::write_file_atomic(path, text, mode, force_mode, how));
}

}  // namespace quorvanta
