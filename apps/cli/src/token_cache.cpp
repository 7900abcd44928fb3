// The token cache: one small JSON file per profile in the cache directory.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include "token_cache.hpp"

#include "strict_json.hpp"
#include "text.hpp"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

constexpr unsigned TOKEN_MODE = 0600;

constexpr std::array<strict_json::Field, 4> CACHED_TOKEN_FIELDS{{
    {"access_token", strict_json::FieldKind::String, true},
    {"expires_at", strict_json::FieldKind::I64, true},
    {"org_id", strict_json::FieldKind::String, false},
    {"scope", strict_json::FieldKind::String, false},
}};
constexpr strict_json::Record CACHED_TOKEN_RECORD{"CachedToken", CACHED_TOKEN_FIELDS};

}  // namespace

std::expected<CachedToken, std::string> parse_cached_token(std::string_view text) {
  auto values = strict_json::read_record(text, CACHED_TOKEN_RECORD);
  if (!values) return std::unexpected(std::move(values.error()));
  auto& v = *values;
  CachedToken token;
  token.access_token = *strict_json::take_string(v[0]);
  token.expires_at = *strict_json::get_i64(v[1]);
  token.org_id = strict_json::take_string(v[2]);
  token.scope = strict_json::take_string(v[3]);
  return token;
}

std::string render_cached_token(const CachedToken& token) {
  // The JSON writer's own pretty form: keys sorted, two-space indent. Texts
  // that are not UTF-8 are refused before saving; replacing keeps this total.
  auto optional = [](const std::optional<std::string>& s) {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
  };
  nlohmann::json value = {{"access_token", token.access_token},
                          {"expires_at", token.expires_at},
                          {"org_id", optional(token.org_id)},
                          {"scope", optional(token.scope)}};
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<fs::path, CliError> token_path(const std::string& profile) {
  auto dir = cache_dir();
  if (!dir) return std::unexpected(dir.error());
  // The name becomes a file name: it must not reach another directory.
  if (auto ok = check_profile_name(profile); !ok) return std::unexpected(ok.error());
  return *dir / (profile + ".token");
}

namespace {

// The way to the profile's token file. A link at its place is not followed:
// it reads as no token, and a save replaces it by a file of its own,
// whatever it leads to, which stays as it was.
std::expected<FileWay, CliError> token_way(const std::string& profile) {
  auto path = token_path(profile);
  if (!path) return std::unexpected(path.error());
  return quorvanta::walk_user_file(*path, AtLink::Replace);
}

}  // namespace

std::expected<std::optional<CachedToken>, CliError> load_cached_token(const std::string& profile) {
  auto way = token_way(profile);
  if (!way) return std::unexpected(way.error());
  auto text = quorvanta::read_user_file(*way);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<CachedToken>();
  auto token = parse_cached_token(**text);
  if (!token) return std::optional<CachedToken>();  // an unreadable cache is no cache
  return std::optional<CachedToken>(std::move(*token));
}

namespace {

// The session lock's name: see SESSION_LOCK_SUFFIX.
std::string lock_name(const std::string& profile) {
  return "." + profile + std::string(SESSION_LOCK_SUFFIX);
}

// The folder of the profile's session lock: the config folder, where the
// refresh token it guards lives. A config folder that exists but this process
// cannot write (provisioned logins on a read-only mount) holds logins no
// command can change; the lock then goes to the cache folder, where it still
// keeps parallel renewals apart.
std::expected<fs::path, CliError> lock_folder(const std::string& profile) {
  if (auto ok = check_profile_name(profile); !ok) return std::unexpected(ok.error());
  auto config = config_dir();
  if (!config) return config;
  struct stat st {};
  if (::stat(config->c_str(), &st) == 0 && ::access(config->c_str(), W_OK) != 0) {
    return cache_dir();
  }
  return config;
}

// The session lock on credentials.toml itself, which a container may share
// with others by a mount of that file alone: a renewal there must keep the
// renewals of every other mount out, as the lock file does in one home.
SharedRange shared_session_range(const std::string& profile) {
  auto config = config_dir();
  return SharedRange{config ? *config / CREDENTIALS_FILE_NAME : fs::path(),
                     session_lock_slot(profile),
                     fmt::format("the session of profile '{}'", profile)};
}

// A per-user folder made ready for a lock or a save: created (0700) when
// missing, and safe. `file` names what the failure is about.
std::expected<void, CliError> prepare_folder(const fs::path& dir, const fs::path& file) {
  if (auto made = create_private_dirs(dir); !made) {
    if (auto unmade = platform::unmade_folder(dir, made.error())) {
      return std::unexpected(CliError::other(std::move(*unmade)));
    }
    return std::unexpected(
        CliError::other(fmt::format("cannot write {}: {}", file.string(), made.error().message())));
  }
  return check_user_folder(dir);
}

std::expected<void, CliError> checked_utf8(const CachedToken& token) {
  for (const auto* text : {&token.access_token, token.org_id ? &*token.org_id : nullptr,
                           token.scope ? &*token.scope : nullptr}) {
    if (text != nullptr && !is_valid_utf8(*text)) {
      return std::unexpected(CliError::other("cannot serialize token: a text is not valid UTF-8"));
    }
  }
  return {};
}

}  // namespace

std::uint64_t session_lock_slot(std::string_view profile) {
  // FNV-1a: any two names are all but certain to get slots of their own, and
  // none gets the file lock's.
  std::uint64_t hash = 14695981039346656037ULL;
  for (unsigned char c : profile) hash = (hash ^ c) * 1099511628211ULL;
  return 1 + hash % (platform::SHARED_RANGE_SLOTS - 1);
}

std::expected<fs::path, CliError> TokenCacheLock::path(const std::string& profile) {
  auto dir = lock_folder(profile);
  if (!dir) return std::unexpected(dir.error());
  return *dir / lock_name(profile);
}

std::expected<TokenCacheLock, CliError> TokenCacheLock::acquire(const std::string& profile,
                                                                std::chrono::milliseconds wait) {
  auto lock_file = path(profile);
  if (!lock_file) return std::unexpected(lock_file.error());
  const fs::path dir = lock_file->parent_path();
  if (auto ready = prepare_folder(dir, *lock_file); !ready) return std::unexpected(ready.error());
  auto lock =
      UserFileLock::acquire(dir, lock_name(profile), *lock_file, wait,
                            platform::profile_subject(profile), shared_session_range(profile));
  if (!lock) return std::unexpected(CliError::other(std::move(lock.error())));
  return TokenCacheLock(profile, std::move(*lock));
}

std::expected<std::optional<TokenCacheLock>, CliError> TokenCacheLock::try_acquire(
    const std::string& profile, platform::Holder* busy) {
  auto lock_file = path(profile);
  if (!lock_file) return std::unexpected(lock_file.error());
  const fs::path dir = lock_file->parent_path();
  if (auto ready = prepare_folder(dir, *lock_file); !ready) return std::unexpected(ready.error());
  auto lock = UserFileLock::try_acquire(dir, lock_name(profile), *lock_file,
                                        shared_session_range(profile), busy);
  if (!lock) return std::unexpected(CliError::other(std::move(lock.error())));
  if (!*lock) return std::optional<TokenCacheLock>();
  return std::optional<TokenCacheLock>(TokenCacheLock(profile, std::move(**lock)));
}

std::expected<void, CliError> TokenCacheLock::lock_current_credentials(
    std::chrono::milliseconds wait) {
  platform::BoundedWait waiting(wait, platform::profile_subject(profile_));
  if (auto taken = lock_.retake_range(waiting); !taken) {
    return std::unexpected(CliError::other(std::move(taken.error())));
  }
  return {};
}

std::expected<void, CliError> save_cached_token(const std::string& profile,
                                                const CachedToken& token) {
  auto path = token_path(profile);
  if (!path) return std::unexpected(path.error());
  // Refused before the folder is made or the lock taken.
  if (auto valid = checked_utf8(token); !valid) return valid;
  auto lock = TokenCacheLock::acquire(profile);
  if (!lock) return std::unexpected(lock.error());
  return save_cached_token(*lock, token);
}

std::expected<void, CliError> save_cached_token(const TokenCacheLock& held,
                                                const CachedToken& token) {
  auto path = token_path(held.profile());
  if (!path) return std::unexpected(path.error());
  if (auto valid = checked_utf8(token); !valid) return valid;
  if (auto ready = prepare_folder(path->parent_path(), *path); !ready) return ready;
  auto way = quorvanta::walk_user_file(*path, AtLink::Replace);
  if (!way) return std::unexpected(way.error());
  // A save killed before its rename left its temporary file, which holds a token.
  platform::remove_leftover_temporaries(*way);
  // A link at the token file's place is replaced by a file of its own, never
  // followed, whatever it leads to: the renewal's check judges the cache
  // folder alone, whether or not the answer changes the login, and what the
  // link leads to stays as it was.
  return quorvanta::write_file_atomic(*way, render_cached_token(token), TOKEN_MODE, true);
}

std::expected<void, CliError> remove_cached_token(const std::string& profile) {
  // No token file: nothing to remove, and no lock is taken (or made) for it.
  auto way = token_way(profile);
  if (!way) return std::unexpected(way.error());
  // A way that cannot be looked at goes on, so that its failure is told.
  auto at_end = platform::what_stands_at_end(*way);
  if (!at_end && at_end.error() == ENOENT) return {};
  auto lock = TokenCacheLock::acquire(profile);
  if (!lock) return std::unexpected(lock.error());
  return remove_cached_token(*lock);
}

std::expected<void, CliError> remove_cached_token(const TokenCacheLock& held) {
  // Nothing is touched in a folder others could have planted files in.
  auto way = token_way(held.profile());
  if (!way) return std::unexpected(way.error());
  platform::remove_leftover_temporaries(*way);
  // A token file mounted on its own is emptied instead, which reads as no token.
  if (auto removed = platform::remove_user_file(*way); !removed) {
    return std::unexpected(CliError::other(
        fmt::format("cannot remove {}: {}", way->path.string(), removed.error().message())));
  }
  return {};
}

}  // namespace quorvanta
