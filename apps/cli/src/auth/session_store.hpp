#pragma once

// The profile's session store: the one place where a profile's session
// changes. A session is three things: the stored login (credentials.toml),
// the cached access token (the token file) and the profile's session lock,
// whose note remembers a renewal that failed. Commands, the token provider
// and the request function change them only through the operations below;
// config_files and token_cache read and write the files, and decide nothing.
//
// Every change runs under the profile's session lock, and in one order: the
// login first (which removes the cached token and forgets a failed renewal),
// then the token, and the token only over the login the change started from,
// so that a logout or another login that came first is never undone.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/token_exchange.hpp"
#include "auth/token_provider.hpp"
#include "config_files.hpp"
#include "error.hpp"
#include "token_cache.hpp"

namespace quorvanta {

// ---- logins ----------------------------------------------------------------------

// A change of the profile's session.
struct SessionChange {
  // The login the change started from; none for a new sign-in, which
  // replaces whatever is stored.
  std::optional<StoredCredential> from;
  // The login to store in its place; none keeps the stored one.
  std::optional<StoredCredential> login;
  // The token to cache over the resulting login.
  CachedToken token;
  // The mark of the request whose answer this is (mark_rotation_request),
  // taken down as the login is saved.
  platform::RequestMark* mark = nullptr;
};

// The step of a change that failed while the change went on: storing the
// login, or, after the login was stored, removing the old cached token.
enum class StoreStep { Login, TokenCache };

// Stores the change under the held lock. Returns false, with nothing written,
// when the stored login is no longer `from` (nor `login`). A failure to store
// the login is the result, unless `store_failed` takes it and returns true:
// the token is then still cached (over `from`; over `login` when only the old
// token could not be removed, which the save replaces). A token that could not be cached over the
// login it belongs to is the result too, unless `cache_failed` takes it: the
// result is then true, and the token serves the command alone. An access
// token that cannot be sent in a header (any control character) is never
// cached: the result is then the Auth error "invalid token response: the
// access token holds a control character", after the login was stored when
// the change started from one (its refresh token has been rotated by the
// identity service already).
std::expected<bool, CliError> store_session(
    const TokenCacheLock& held, const SessionChange& change,
    const std::function<bool(StoreStep, const CliError&)>& store_failed = {},
    const std::function<void(const CliError&)>& cache_failed = {});

// The warning line (with its line break) for a token that could not be
// cached: the command goes on with it, and the next one obtains its own.
std::string cache_warning(const CliError& error);

// The line a renewal's or a switch's hold says (with its line break) where a
// held signal ends the command before the answer came: the refresh token
// sent may have been spent, and the user must hear it.
std::string login_not_stored(const std::string& profile);

// Before a renewal or a switch sends what it may have to store (a refresh
// token the identity service rotates): whether every file the storing
// writes, and the lock of credentials.toml, is one it can write. A file or
// folder that cannot be written at all (read-only, immutable, append-only)
// fails with what to do about it; else the failure is the error storing
// would give. Nothing is written but a missing lock file. Returns the mark of
// the request on credentials.toml (mark_credentials_for_request), which the
// caller holds until the answer is stored, and which its store takes down
// (SessionChange::mark). Where a save replaced credentials.toml since the
// session's lock was taken, that lock is taken again on the file there now:
// the caller reads the login after this. Its last look, after every wait,
// is for a mounted credentials.toml replaced where it is mounted from.
std::expected<platform::RequestMark, CliError> mark_rotation_request(TokenCacheLock& held);

// What a renewal or a switch that could not take the profile's session lock
// fails with: where the lock's file or folder cannot be written at all (a
// read-only home), the refusal names it, says that nothing was sent and what
// helps; any other failure (another command holds it) is `error` itself.
CliError session_lock_refusal(const std::string& profile, CliError error);

// A new browser sign-in: `login` replaces whatever the profile had, and
// `token` is cached over it. A token that could not be cached (the login is
// stored) is told to `warn` as a whole line, and the sign-in succeeds.
boost::asio::awaitable<std::expected<void, CliError>> sign_in(
    std::string profile, OauthCredential login, CachedToken token,
    std::function<void(std::string_view)> warn);

// Stores `login` as the profile's login (an API-key sign-in), in place of
// whatever it had; its cached token goes with the old login.
std::expected<void, CliError> store_credential(const std::string& profile, StoredCredential login);
// Logs the profile out: its login and cached token are removed. Returns
// whether it had a login.
std::expected<bool, CliError> remove_credential(const std::string& profile);

// The error an access token that cannot go into a header gives, or none.
std::optional<CliError> unusable_access_token(const std::string& access_token);

// ---- the cached token ------------------------------------------------------------

// Drops the profile's cached token, and this command's own, so that the next
// use obtains a new one.
std::expected<void, CliError> drop_cached_token(const TokenProvider& provider);

// After the platform refused `token` (401): drops it from the profile's cache
// when the cache still holds it, so that the next command obtains a new one
// instead of sending it again. A token another command cached since stays.
boost::asio::awaitable<std::expected<void, CliError>> drop_refused_token(
    const TokenProvider& provider, const std::string& token);

// ---- an organization switch --------------------------------------------------------

// What the identity service answers a switch: the new token, and the
// refresh token it rotated the login to, when it did.
struct SwitchAnswer {
  CachedToken token;
  std::optional<std::string> refresh_token;
};
// Sends the switch with the bearer token it is given, for the browser login
// the switch starts from.
using SwitchRequest = std::function<boost::asio::awaitable<std::expected<SwitchAnswer, CliError>>(
    std::string bearer, OauthCredential login)>;

// Runs a switch as one critical section of the profile's session: under the
// session lock it obtains the bearer token (as a renewal would; a switch that
// waited uses the token stored meanwhile), sends `request` with it, and stores
// the answer over the login it started from. A switch answers a new refresh
// token in place of the one it started from, so a renewal or another switch
// beside it would send a spent one. When the login is no longer a browser
// login, or changed while the request was out, nothing is stored and the
// result is "the login of profile '{}' changed while switching; nothing was
// stored". A token that could not be cached is told to the provider's `warn`,
// and the switch succeeds with it.
boost::asio::awaitable<std::expected<CachedToken, CliError>> switch_session(
    const TokenProvider& provider, SwitchRequest request);

// ---- renewals that failed --------------------------------------------------------

// The secret a renewal of `login` sends (its refresh token, or its API key),
// as a fingerprint that reveals nothing of it.
std::string login_fingerprint(const StoredCredential& login);

// A renewal that failed, and how long its failure stands for other commands.
struct FailedRenewal {
  CliError error;
  // The identity service refused the login's refresh token: asking again can
  // only be refused again (or revoke the login), so the failure stands as
  // long as the login and the token endpoint do.
  bool refused = false;
  // Else, when the service asked to wait: every command fails with it until
  // then (Unix milliseconds). Else it is shared only with the commands that
  // were waiting for this attempt; a command that starts later asks again.
  std::optional<std::int64_t> until_ms;
};

// The renewal a command is about to send: whose login, to which endpoint.
struct RenewalTarget {
  std::string fingerprint;
  std::string endpoint;
};

// How long a failure stands, from the exchange's own account of it: a
// refresh token refused with an OAuth error lasts; a Retry-After (capped at
// five minutes) holds every command off until then, counted from `arrived_ms`
// (Unix milliseconds), when the answer arrived; anything else, an API key's
// refusal included, passes.
FailedRenewal failed_renewal_of(const CliError& error, const ExchangeFailure& failure,
                                bool refresh_grant, std::int64_t arrived_ms);

// Records, beside the held lock, that a renewal of `target` failed.
void record_failed_renewal(const TokenCacheLock& held, const RenewalTarget& target,
                           const FailedRenewal& failure);

// The recorded failure of a renewal of `target` that this command must take
// as its own (see FailedRenewal), at `now_ms` (Unix milliseconds).
std::optional<CliError> recorded_failed_renewal(const TokenCacheLock& held,
                                                const RenewalTarget& target, std::int64_t now_ms);

// Forgets any recorded failure (a renewal succeeded, or the login changed).
void clear_failed_renewal(const TokenCacheLock& held);

}  // namespace quorvanta
