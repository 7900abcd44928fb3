#pragma once

// The per-user files (config.toml, credentials.toml, the token cache) and the
// resolution of profile, service URLs, project and tenant.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "platform/env.hpp"
#include "platform/user_files.hpp"

namespace quorvanta {

using platform::env_flag;
using platform::env_nonempty;
using platform::env_var;

// ---- directories -----------------------------------------------------------

struct UserDirs {
  std::filesystem::path config;  // $XDG_CONFIG_HOME/quorvanta or ~/.config/quorvanta
  std::filesystem::path cache;   // $XDG_CACHE_HOME/quorvanta or ~/.cache/quorvanta
};
// Both or neither: when either cannot be found, none is available. A relative
// or empty XDG value is ignored; HOME must be absolute. Looked up on every call.
std::optional<UserDirs> user_dirs();

// ---- config.toml -------------------------------------------------------------

struct Profile {
  std::optional<std::string> identity_url;
  std::optional<std::string> registry_url;
  std::optional<std::string> build_url;
  std::optional<std::string> storage_url;
  std::optional<std::string> billing_url;
  std::optional<std::string> monitor_url;
  std::optional<std::string> audit_url;
  std::optional<std::string> lobby_url;
  std::optional<std::string> git_url;
  std::optional<std::string> project;
  std::optional<std::string> tenant_id;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Config {
  std::optional<std::string> default_profile;
  std::map<std::string, Profile> profiles;  // std::map: ascending byte order
  friend bool operator==(const Config&, const Config&) = default;
};

std::expected<std::filesystem::path, CliError> config_dir();
std::expected<Config, CliError> load_config();
std::expected<void, CliError> save_config(const Config& config);
// The way a command changes config.toml: under the file's lock, loads it, lets
// `change` edit the record and saves it, so parallel commands never lose each
// other's changes. An error of `change` is returned and nothing is written.
std::expected<void, CliError> update_config(
    const std::function<std::expected<void, CliError>(Config&)>& change);

// Pure text conversions behind load/save (the error is the TOML reader's text).
std::expected<Config, std::string> parse_config_toml(std::string_view text);
std::string render_config_toml(const Config& config);

// ---- credentials.toml ----------------------------------------------------------

struct OauthCredential {
  std::string client_id;
  std::string refresh_token;
  std::optional<std::string> org_id;
  friend bool operator==(const OauthCredential&, const OauthCredential&) = default;
};
struct ApiKeyCredential {
  std::string client_id;
  std::string client_secret;
  friend bool operator==(const ApiKeyCredential&, const ApiKeyCredential&) = default;
};
using StoredCredential = std::variant<OauthCredential, ApiKeyCredential>;

struct CredentialsFile {
  std::map<std::string, StoredCredential> credentials;
  friend bool operator==(const CredentialsFile&, const CredentialsFile&) = default;
};

std::expected<CredentialsFile, CliError> load_credentials();
std::expected<void, CliError> save_credentials(const CredentialsFile& file);
std::expected<std::optional<StoredCredential>, CliError> get_credential(const std::string& profile);
std::expected<void, CliError> store_credential(const std::string& profile,
                                               StoredCredential credential);
std::expected<bool, CliError> remove_credential(const std::string& profile);

class TokenCacheLock;
// The one way a stored login changes: under the profile's token-cache lock
// and then the lock of credentials.toml, loads the file, lets `change` edit
// the profile's entry (none: no login), saves the file and deletes the
// profile's cached token. When `change` returns false nothing is written.
std::expected<void, CliError> update_credential(
    const std::string& profile,
    const std::function<bool(std::optional<StoredCredential>&)>& change);
// The same for a caller that already holds the profile's token-cache lock.
std::expected<void, CliError> update_credential(
    const TokenCacheLock& held,
    const std::function<bool(std::optional<StoredCredential>&)>& change);

std::expected<CredentialsFile, std::string> parse_credentials_toml(std::string_view text);
std::string render_credentials_toml(const CredentialsFile& file);

// ---- token cache -----------------------------------------------------------------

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
// Saves `token` as the profile's cached token only while the profile's stored
// login is one the token `belongs` to, so a token obtained before a logout or
// another login never outlives it. Returns whether the token was saved.
std::expected<bool, CliError> save_cached_token_for_login(
    const std::string& profile, const std::function<bool(const StoredCredential&)>& belongs,
    const CachedToken& token);

// The strict reader of a token file (its messages are never shown to users).
std::expected<CachedToken, std::string> parse_cached_token(std::string_view text);
// The exact text written to a token file.
std::string render_cached_token(const CachedToken& token);

// ---- reading and writing files safely ----------------------------------------------

// The operating-system side lives in platform/user_files.hpp; these give its
// failures as CliError::other with the same text.
using platform::create_private_dirs;
using platform::MAX_USER_FILE_SIZE;
using platform::UserFileLock;

// platform::write_file_atomic: "cannot write {path}: {reason}".
std::expected<void, CliError> write_file_atomic(const std::filesystem::path& path,
                                                std::string_view text, unsigned mode,
                                                bool force_mode);

// platform::read_user_file: none when the file does not exist; failures are
// "cannot read {path}: {reason}".
std::expected<std::optional<std::string>, CliError> read_user_file(
    const std::filesystem::path& path);

// platform::check_private_dir: "unsafe permissions on {dir}: ...".
std::expected<void, CliError> check_private_dir(const std::filesystem::path& dir);

// True when a profile name can name a token file: no "/", "\\" or NUL,
// neither "." nor "..", and short enough for every file name made from it
// (the token file, its temporary file, the session lock) to be a file name.
// The empty name is allowed.
bool is_safe_profile_file_name(std::string_view profile);
// is_safe_profile_file_name's rule, as a user who chose a refused name is told it.
inline constexpr std::string_view PROFILE_NAME_RULE =
    "a profile name must not contain '/', '\\' or NUL, must not be '.' or '..', and must be "
    "short enough to name a file with '.token' appended";
// "invalid profile name '{}'" unless is_safe_profile_file_name.
std::expected<void, CliError> check_profile_name(const std::string& profile);

// ---- the profile's session lock ------------------------------------------------------

// How long a command waits for a profile's session lock. Its holder may be
// waiting on a token request, which the HTTP client allows 60 seconds; the
// rest is for the files it writes after.
inline constexpr std::chrono::seconds TOKEN_LOCK_WAIT{65};

// The session lock of profile p is the file ".{p}.session.lock" beside
// credentials.toml, where the refresh token it guards lives. No other file
// there ends so, and the name is p's own, so no two locks ever share a file.
inline constexpr std::string_view SESSION_LOCK_SUFFIX = ".session.lock";

// A profile's session lock, held until destroyed. Whoever changes the
// profile's cached token or stored login holds it, and takes the lock of
// credentials.toml only after it, never the other way round. A command that
// renews the profile's token holds it across the token request, so commands
// run in parallel make one request between them.
class TokenCacheLock {
 public:
  // Waits up to `wait`, then "{lock file} is locked by another quorvanta
  // process"; a wait of more than a second is told on standard error.
  // Creates the config folder when it is missing.
  static std::expected<TokenCacheLock, CliError> acquire(
      const std::string& profile, std::chrono::milliseconds wait = TOKEN_LOCK_WAIT);
  // Without waiting: none while another process holds it.
  static std::expected<std::optional<TokenCacheLock>, CliError> try_acquire(
      const std::string& profile);
  // The lock file's path.
  static std::expected<std::filesystem::path, CliError> path(const std::string& profile);

  const std::string& profile() const { return profile_; }

  // Whether the lock was taken only after waiting for another holder.
  bool waited() const { return waited_; }
  void set_waited() { waited_ = true; }

  // What the last holder left for the next one (see UserFileLock::note).
  std::string note() const { return lock_.note(); }
  void set_note(std::string_view text) const { lock_.set_note(text); }

 private:
  TokenCacheLock(std::string profile, UserFileLock lock)
      : profile_(std::move(profile)), lock_(std::move(lock)) {}
  std::string profile_;
  UserFileLock lock_;
  bool waited_ = false;
};

// save_cached_token, remove_cached_token and save_cached_token_for_login for
// a caller that holds the profile's token-cache lock.
std::expected<void, CliError> save_cached_token(const TokenCacheLock& held,
                                                const CachedToken& token);
std::expected<void, CliError> remove_cached_token(const TokenCacheLock& held);
std::expected<bool, CliError> save_cached_token_for_login(
    const TokenCacheLock& held, const std::function<bool(const StoredCredential&)>& belongs,
    const CachedToken& token);

// ---- resolution --------------------------------------------------------------------

struct ServiceUrls {
  std::string identity;
  std::string registry;
  std::string build;
  std::string storage;
  std::string billing;
  std::string monitor;
  std::string audit;
  std::string lobby;
  std::string git;

  // "auth" also names identity; exact, case-sensitive.
  std::optional<std::string> by_name(std::string_view name) const;
  // Every service's URL, in the order of SERVICES.
  std::vector<std::string> all() const;
};

// One platform service: how it is named, overridden and reached. Every list
// of the services (resolution, the profile file, `config`, `api`) reads this
// table, so adding a service is one line.
struct ServiceInfo {
  std::string_view name;         // as `api` and `config set-url` take it
  const char* env;               // the variable that overrides the URL
  std::string_view default_url;  // built in
  std::string_view profile_key;  // its key in a config.toml profile
  std::optional<std::string> Profile::*profile_field;
  std::string ServiceUrls::*member;
};

inline constexpr std::array<ServiceInfo, 9> SERVICES{{
    {"identity", "QUORVANTA_IDENTITY_URL", "https://identity.quorvanta.dev", "identity_url",
     &Profile::identity_url, &ServiceUrls::identity},
    {"registry", "QUORVANTA_REGISTRY_URL", "https://registry.quorvanta.dev", "registry_url",
     &Profile::registry_url, &ServiceUrls::registry},
    {"build", "QUORVANTA_BUILD_URL", "https://build.quorvanta.dev", "build_url",
     &Profile::build_url, &ServiceUrls::build},
    {"storage", "QUORVANTA_STORAGE_URL", "https://storage.quorvanta.dev", "storage_url",
     &Profile::storage_url, &ServiceUrls::storage},
    {"billing", "QUORVANTA_BILLING_URL", "https://billing.quorvanta.dev", "billing_url",
     &Profile::billing_url, &ServiceUrls::billing},
    {"monitor", "QUORVANTA_MONITOR_URL", "https://monitor.quorvanta.dev", "monitor_url",
     &Profile::monitor_url, &ServiceUrls::monitor},
    {"audit", "QUORVANTA_AUDIT_URL", "https://audit.quorvanta.dev", "audit_url",
     &Profile::audit_url, &ServiceUrls::audit},
    {"lobby", "QUORVANTA_LOBBY_URL", "https://lobby.quorvanta.dev", "lobby_url",
     &Profile::lobby_url, &ServiceUrls::lobby},
    {"git", "QUORVANTA_GIT_URL", "https://git.quorvanta.dev", "git_url", &Profile::git_url,
     &ServiceUrls::git},
}};

// The service of a name; "auth" also names identity. Exact, case-sensitive.
const ServiceInfo* find_service(std::string_view name);

inline constexpr std::string_view DEFAULT_GIT_URL = SERVICES[8].default_url;

std::string resolve_profile_name(const Config& config, const std::optional<std::string>& flag);
ServiceUrls resolve_service_urls(const Config& config, const std::string& profile);
std::string resolve_url(const std::optional<std::string>& profile_value, const char* env_name,
                        std::string_view default_url);
std::optional<std::string> resolve_project(const Config& config, const std::string& profile);
std::optional<std::string> resolve_tenant_id(const Config& config, const std::string& profile);

}  // namespace quorvanta
