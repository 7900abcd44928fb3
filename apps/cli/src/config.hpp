#pragma once

// The per-user directories, the program's errors for the careful reading and
// writing of the files kept there, and the rule for the file names a profile's
// name becomes. config_files.hpp, token_cache.hpp and resolve.hpp build on it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "error.hpp"
#include "platform/user_files/user_file_lock.hpp"
#include "platform/user_files/user_files.hpp"

namespace quorvanta {

// ---- directories -----------------------------------------------------------

// HOME, when it is set to an absolute path: the home folder the folders below
// are found from, and where the judging of a file's way stops going up
// (platform::walk_user_file).
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME/quorvanta, else ~/.config/quorvanta; "cannot determine
// home/config directory" when neither can be found. A relative or empty XDG
// value is ignored; HOME must be absolute. Looked up on every call.
std::expected<std::filesystem::path, CliError> config_dir();
// $XDG_CACHE_HOME/quorvanta, else ~/.cache/quorvanta, by the same rules;
// "cannot determine home/cache directory".
std::expected<std::filesystem::path, CliError> cache_dir();

// Both folders, for a command that will write to both (a sign-in) before it
// asks anyone anything: a folder that cannot be found fails with the message
// above and the variables that would give it, e.g. "cannot determine
// home/cache directory: set HOME or XDG_CACHE_HOME to an absolute path".
std::expected<void, CliError> find_user_dirs();

// ---- reading and writing files safely ----------------------------------------------

// The operating-system side lives in platform/user_files/user_files.hpp and
// platform/user_files/file_way.hpp; these give its failures as CliError::other with the
// same text.
using platform::AtLink;
using platform::create_private_dirs;
using platform::FileWay;
using platform::MAX_USER_FILE_SIZE;
using platform::Remake;
using platform::Save;
using platform::SharedRange;
using platform::UserFileLock;

// platform::walk_user_file: the way's refusal.
std::expected<FileWay, CliError> walk_user_file(const std::filesystem::path& path,
                                                AtLink at_link = AtLink::Follow);

// platform::write_file_atomic: "cannot write {path}: {reason}", or the way's refusal.
std::expected<void, CliError> write_file_atomic(const FileWay& way, std::string_view text,
                                                unsigned mode, bool force_mode,
                                                Save how = Save::ByRename,
                                                const Remake& remake = {});

// The same on a way walked from `path`.
std::expected<void, CliError> write_file_atomic(const std::filesystem::path& path,
                                                std::string_view text, unsigned mode,
                                                bool force_mode, Save how = Save::ByRename);

// platform::check_replaceable: "cannot write {path}: {reason}".
std::expected<void, CliError> check_replaceable(const FileWay& way);

// platform::check_writable: "cannot write {path}: {reason}".
std::expected<void, CliError> check_writable(const FileWay& way, bool in_place_too = false);

// platform::check_lock_writable: "cannot write {path}: {reason}".
std::expected<void, CliError> check_lock_writable(const std::filesystem::path& path);

// platform::read_user_file: none when the file does not exist; failures are
// "cannot read {path}: {reason}", or the way's refusal.
std::expected<std::optional<std::string>, CliError> read_user_file(const FileWay& way);
// The same on a way walked from `path`.
std::expected<std::optional<std::string>, CliError> read_user_file(
    const std::filesystem::path& path);

// platform::check_user_folder: "unsafe permissions on {folder} (…): …".
std::expected<void, CliError> check_user_folder(const std::filesystem::path& dir);

// Whether `error` is a refusal to write that lasts: a read-only file system,
// an immutable file or folder, no permission.
bool is_write_refusal(std::error_code error);
// Whether this process is refused (as is_write_refusal says) any change of
// `path`, or, when nothing is there, any new file in its folder.
bool write_refused(const std::filesystem::path& path);

// ---- file names made from a profile's name -----------------------------------------

// The session lock of profile p is the file ".{p}.session.lock" beside
// credentials.toml, where the refresh token it guards lives. No other file
// there ends so, and the name is p's own, so no two locks ever share a file.
inline constexpr std::string_view SESSION_LOCK_SUFFIX = ".session.lock";

// credentials.toml, the stored logins, in the configuration folder.
inline constexpr std::string_view CREDENTIALS_FILE_NAME = "credentials.toml";

// The slots of the locks that reach every mount of a file (SharedRange): a
// file's own lock (that of config.toml, of credentials.toml), and on
// credentials.toml each profile's session lock, at a slot of its own.
inline constexpr std::uint64_t FILE_LOCK_SLOT = 0;
std::uint64_t session_lock_slot(std::string_view profile);

// The longest profile name: every file name made from it (the token file,
// its temporary file, the session lock) must still be a file name.
inline constexpr std::size_t PROFILE_NAME_MAX = 227;

// True when a profile name can name a token file: no "/", "\\" or NUL,
// neither "." nor "..", and at most PROFILE_NAME_MAX bytes. The empty name
// is allowed.
bool is_safe_profile_file_name(std::string_view profile);
// is_safe_profile_file_name's rule, as a user who chose a refused name is told it.
inline constexpr std::string_view PROFILE_NAME_RULE =
    "a profile name must not contain '/', '\\' or NUL, must not be '.' or '..', and must be "
    "at most 227 bytes long";
static_assert(PROFILE_NAME_MAX == 227, "PROFILE_NAME_RULE states the limit");
// "invalid profile name '{}'" unless is_safe_profile_file_name.
std::expected<void, CliError> check_profile_name(const std::string& profile);
// For a command that writes the profile into config.toml, where a name that
// every later command refuses must never arrive: a usage error "invalid
// profile name '{}': {PROFILE_NAME_RULE}" unless is_safe_profile_file_name.
std::expected<void, CliError> check_profile_name_to_store(const std::string& profile);

}  // namespace quorvanta
