#pragma once

// The profile's session store: the one place where a new login and its token
// are written. Every change runs under the profile's session lock, and in one
// order: the login first (storing a login removes the cached token), then the
// token, and the token only over the login the change started from, so that a
// logout or another login that came first is never undone.
//
// It also keeps, beside the lock, the outcome of a refused or failed renewal:
// the commands that wait for the lock would otherwise send the same spent
// refresh token again, one after the other.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "auth/token_response.hpp"
#include "config_files.hpp"
#include "error.hpp"
#include "token_cache.hpp"

namespace quorvanta {

// A change of the profile's session.
struct SessionChange {
  // The login the change started from; none for a new sign-in, which
  // replaces whatever is stored.
  std::optional<StoredCredential> from;
  // The login to store in its place; none keeps the stored one.
  std::optional<StoredCredential> login;
  // The token to cache over the resulting login.
  CachedToken token;
};

// Stores the change under the held lock. Returns false, with nothing written,
// when the stored login is no longer `from` (nor `login`). A failure to store
// the login is the result, unless `store_failed` takes it: the token is then
// still cached over `from`. An access token that cannot be sent in a header
// (any control character) is never cached: the result is then the Auth error
// "invalid token response: the access token holds a control character",
// after the login was stored when the change started from one (its refresh
// token has been rotated by the identity service already).
std::expected<bool, CliError> store_session(
    const TokenCacheLock& held, const SessionChange& change,
    const std::function<void(const CliError&)>& store_failed = {});

// The error an access token that cannot go into a header gives, or none.
std::optional<CliError> unusable_access_token(const std::string& access_token);

// ---- renewals that failed --------------------------------------------------------

// The secret a renewal of `login` sends (its refresh token, or its API key),
// as a fingerprint that reveals nothing of it.
std::string login_fingerprint(const StoredCredential& login);

// Records, beside the held lock, that a renewal of the login with
// `fingerprint` failed with `error`. A refusal stands as long as the login
// does; a transient failure (rate limited, server or network) for
// `retry_after` seconds.
void record_failed_renewal(const TokenCacheLock& held, const std::string& fingerprint,
                           const CliError& error, std::int64_t now,
                           std::optional<std::int64_t> retry_after);

// The recorded failure of a renewal of the login with `fingerprint`, while it stands.
std::optional<CliError> failed_renewal(const TokenCacheLock& held, const std::string& fingerprint,
                                       std::int64_t now);

// Forgets any recorded failure (a renewal succeeded).
void clear_failed_renewal(const TokenCacheLock& held);

}  // namespace quorvanta
