#pragma once

// The token cache: one small JSON file per profile in the cache directory,
// and the profile's session lock that guards it and the stored login.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config.hpp"
#include "error.hpp"

namespace quorvanta {

struct CachedToken {
  std::string access_token;
  std::int64_t expires_at = 0;
  std::optional<std::string> org_id;
  std::optional<std::string> scope;
  friend bool operator==(const CachedToken&, const CachedToken&) = default;
};

// Refuses a profile name that is not is_safe_profile_file_name.
std::expected<std::filesystem::path, CliError> token_path(const std::string& profile);
std::expected<std::optional<CachedToken>, CliError> load_cached_token(const std::string& profile);
std::expected<void, CliError> save_cached_token(const std::string& profile,
                                                const CachedToken& token);
std::expected<void, CliError> remove_cached_token(const std::string& profile);

// The strict reader of a token file (its messages are never shown to users).
std::expected<CachedToken, std::string> parse_cached_token(std::string_view text);
// The exact text written to a token file.
std::string render_cached_token(const CachedToken& token);

// ---- the profile's session lock ------------------------------------------------------

// How long a command waits for a profile's session lock. Its holder may be
// waiting on a token request, which the HTTP client allows 60 seconds; the
// rest is for the files it writes after.
inline constexpr std::chrono::seconds TOKEN_LOCK_WAIT{65};

// A profile's session lock (its file: SESSION_LOCK_SUFFIX), held until
// destroyed. Whoever changes the profile's cached token or stored login holds
// it, and takes the lock of credentials.toml only after it, never the other
// way round. A command that renews the profile's token holds it across the
// token request, so commands run in parallel make one request between them.
class [[nodiscard]] TokenCacheLock {
 public:
  // Waits up to `wait`, then "{lock file} is locked by another quorvanta
  // process"; a wait of more than a second is told on standard error.
  // Creates the config folder when it is missing.
  static std::expected<TokenCacheLock, CliError> acquire(
      const std::string& profile, std::chrono::milliseconds wait = TOKEN_LOCK_WAIT);
  // Without waiting: none while another process holds it, and then `busy`
  // (where given) says whose lock it met.
  static std::expected<std::optional<TokenCacheLock>, CliError> try_acquire(
      const std::string& profile, platform::Holder* busy = nullptr);
  // The lock file's path.
  static std::expected<std::filesystem::path, CliError> path(const std::string& profile);

  const std::string& profile() const { return profile_; }

  // Whether the lock was taken only after waiting for another holder, and
  // since when (Unix milliseconds): an outcome its holders recorded after
  // that moment is one this command was waiting for.
  bool waited() const { return waited_since_.has_value(); }
  std::optional<std::int64_t> waited_since() const { return waited_since_; }
  void set_waited(std::int64_t since_ms) { waited_since_ = since_ms; }

  // Whether the session's lock on credentials.toml itself (which reaches the
  // other mounts of that file) is on the file the path names now: a save by
  // a rename since it was taken left it on a file no one saves any more.
  bool on_current_credentials() const { return lock_.range_on_current_file(); }
  // Takes that lock again on the file the path names now, within `wait`
  // (told as a wait for the profile's session).
  std::expected<void, CliError> lock_current_credentials(std::chrono::milliseconds wait);

  // What the last holder left for the next one (see UserFileLock::note).
  std::string note() const { return lock_.note(); }
  void set_note(std::string_view text) const { lock_.set_note(text); }

 private:
  TokenCacheLock(std::string profile, UserFileLock lock)
      : profile_(std::move(profile)), lock_(std::move(lock)) {}
  std::string profile_;
  UserFileLock lock_;
  std::optional<std::int64_t> waited_since_;
};

// save_cached_token and remove_cached_token for a caller that holds the
// profile's token-cache lock. (A save that depends on the stored login is
// save_cached_token_for_login, in config_files.hpp.)
std::expected<void, CliError> save_cached_token(const TokenCacheLock& held,
                                                const CachedToken& token);
std::expected<void, CliError> remove_cached_token(const TokenCacheLock& held);

}  // namespace quorvanta
