#pragma once

// config.toml and credentials.toml: their records, their text, how they are
// read, and the locked way config.toml changes. credentials.toml is written
// here, but a login changes only through the session store
// (auth/session_store.hpp), which decides when.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config.hpp"
#include "error.hpp"

namespace quorvanta {

// ---- the services ------------------------------------------------------------

// The platform's services, one row each, in the order every list of them
// keeps (resolution, the profile's keys in config.toml, `config`, `api`):
//   X(name, profile field, environment variable, default URL)
// `name` is how `api` and `config set-url` take the service and its member of
// ServiceUrls; `profile field` is its member of Profile and its key in a
// config.toml profile. Profile, ServiceUrls and SERVICES are made from this
// list, so adding a service is one row here.
#define QUORVANTA_SERVICES(X)                                                           \
  X(identity, identity_url, "QUORVANTA_IDENTITY_URL", "https://identity.quorvanta.dev") \
  X(registry, registry_url, "QUORVANTA_REGISTRY_URL", "https://registry.quorvanta.dev") \
  X(build, build_url, "QUORVANTA_BUILD_URL", "https://build.quorvanta.dev")             \
  X(storage, storage_url, "QUORVANTA_STORAGE_URL", "https://storage.quorvanta.dev")     \
  X(billing, billing_url, "QUORVANTA_BILLING_URL", "https://billing.quorvanta.dev")     \
  X(monitor, monitor_url, "QUORVANTA_MONITOR_URL", "https://monitor.quorvanta.dev")     \
  X(audit, audit_url, "QUORVANTA_AUDIT_URL", "https://audit.quorvanta.dev")             \
  X(lobby, lobby_url, "QUORVANTA_LOBBY_URL", "https://lobby.quorvanta.dev")             \
  X(git, git_url, "QUORVANTA_GIT_URL", "https://git.quorvanta.dev")

// ---- config.toml -------------------------------------------------------------

struct Profile {
#define QUORVANTA_PROFILE_FIELD(name, field, env, url) std::optional<std::string> field;
  QUORVANTA_SERVICES(QUORVANTA_PROFILE_FIELD)
#undef QUORVANTA_PROFILE_FIELD
  std::optional<std::string> project;
  std::optional<std::string> tenant_id;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct Config {
  std::optional<std::string> default_profile;
  std::map<std::string, Profile> profiles;  // std::map: ascending byte order
  friend bool operator==(const Config&, const Config&) = default;
};

std::expected<Config, CliError> load_config();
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
std::expected<std::optional<StoredCredential>, CliError> get_credential(const std::string& profile);

// The profile's cached token and its session lock (token_cache.hpp): a stored
// login changes together with them, which only the session store
// (auth/session_store.hpp) knows how to do.
struct CachedToken;
class TokenCacheLock;

// For the session store, which holds the profile's session lock: under the
// lock of credentials.toml, loads the file, lets `change` edit the profile's
// entry (none: no login) and saves the file. When `change` returns false
// nothing is written. Returns whether the file was written. `own` is the
// mark of the request whose answer this stores (mark_credentials_for_request):
// the save takes it down, unless the file is written where it stands anyway.
// A save writes the file where it stands while another request's mark is up;
// `change` is then made again on what another program (a user's `cp`) wrote
// into the file during it, so it may be called more than once, and the last
// call is the one that counts. Where it cannot be made there (that text does
// not parse, or holds another login of the profile than `change` accepts),
// that text is kept and the failure names the login that was not stored.
// Another command's save is waited for at most `wait`: the store of an answer
// received, which cannot be asked for again, waits as long as a session does
// (TOKEN_LOCK_WAIT).
std::expected<bool, CliError> update_credential(
    const TokenCacheLock& held, const std::function<bool(std::optional<StoredCredential>&)>& change,
    platform::RequestMark* own = nullptr,
    std::chrono::milliseconds wait = platform::USER_FILE_LOCK_WAIT);

// For the session store, before it spends what update_credential must then
// store: the way to credentials.toml, walked and judged, which the checks
// below look at.
std::expected<FileWay, CliError> walk_credentials();
// ...whether credentials.toml can be written at all (check_writable: the
// file, or the file a link at its place leads to, also where it stands, and
// that file's folder; and check_lock_writable: its lock)...
std::expected<void, CliError> check_credentials_access(const FileWay& credentials);
// ...and whether credentials.toml is the user's own (root may write any): a
// save may have to write it where it stands, and make it private, which only
// its owner can. One of root's, left by a command run with sudo, or linked
// from a read-only store, is refused with what helps (`advice`).
struct Unwritable {
  CliError error;
  std::string advice;
};
std::expected<void, Unwritable> check_credentials_owned(const FileWay& credentials);
// ...and, once it can, whether credentials.toml, its lock and its folder are
// of a kind the update can write, failing as the update would.
std::expected<void, CliError> check_credentials_writable(const FileWay& credentials);
// ...and, before its last look at the file before sending, the mark of its
// request on credentials.toml (platform::RequestMark), held until the answer
// is stored, so that no save replaces the file by a rename meanwhile; then
// the lock of credentials.toml taken and let go, within one bound, so that a
// save under way has finished (the caller then looks whether the path still
// names the file it marked) and nothing is spent that another process's lock
// would keep from being stored.
std::expected<platform::RequestMark, CliError> mark_credentials_for_request();

// For the session store: saves `token` as the profile's cached token only
// while the profile's stored login is one the token `belongs` to, so a token
// obtained before a logout or another login never outlives it. Returns
// whether the token was saved. With `save_failure`, a failure of the save
// itself (the login was the token's) is put there instead, and the result is
// true: the login is as the token needs it, only the cache lacks the token.
// The login is read under the held session lock alone, under which every
// change of it is made: no other command's save is waited for.
std::expected<bool, CliError> save_cached_token_for_login(
    const TokenCacheLock& held, const std::function<bool(const StoredCredential&)>& belongs,
    const CachedToken& token, std::optional<CliError>* save_failure = nullptr);

std::expected<CredentialsFile, std::string> parse_credentials_toml(std::string_view text);
std::string render_credentials_toml(const CredentialsFile& file);

}  // namespace quorvanta
