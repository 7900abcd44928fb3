#pragma once

// The access-token provider: a bearer token for the profile's stored login.
// The cached token is used while it stays valid for more than 60 seconds;
// otherwise the stored login runs its grant (refresh for a browser login,
// client credentials for an API key) and the answer is cached. A renewal
// holds the profile's session lock throughout, and a command that waited for
// it uses the token the holder cached while it has not expired, or fails at
// once with the holder's error: parallel commands make one grant. A token the
// command obtained, or found after waiting, serves the rest of the command
// while it has more than the smaller of a minute and half its lifetime left:
// a command renews once, however short-lived its tokens.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/claims.hpp"
#include "auth/token_exchange.hpp"
#include "config_files.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "token_cache.hpp"

namespace quorvanta {

// The token a command obtained, or found stored by another command after
// waiting for it, kept for the rest of the command.
class CommandToken {
 public:
  // The token while it has more than renewal_margin of its lifetime left.
  std::optional<std::string> usable(std::int64_t now) const;
  // Keeps `token`, whose lifetime counts from `now`.
  void keep(const std::string& token, std::int64_t expires_at, std::int64_t now);
  void forget();
  // Forgets the kept token only when it is `token`.
  void forget(const std::string& token);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> token_;
  std::int64_t expires_at_ = 0;
  std::int64_t renew_within_ = 0;
};

// The seconds before its expiry from which a token of `lifetime` seconds is
// renewed: a minute, or half its lifetime when that is shorter (a token that
// lives a minute or less is used for its first half, not renewed each time).
std::int64_t renewal_margin(std::int64_t lifetime);

// Shared by the Context and every ApiClient; holds no token of the profile's
// cache itself, only the one this command obtained.
struct TokenProvider {
  std::string profile;
  std::string identity_url;
  std::shared_ptr<http::HttpClient> http;
  // Shows a warning the user must hear even when quiet, handed over as a
  // whole line with its line break; the program writes it to standard error.
  std::function<void(std::string_view)> warn = {};
  // A token the command obtained under the profile's session lock, which it
  // still holds: handed out as is, never renewed or forgotten here.
  std::optional<std::string> bearer = {};
  // This command's own token; copies of the provider share it.
  std::shared_ptr<CommandToken> command_token = std::make_shared<CommandToken>();
};

// The UTC wall clock in whole Unix seconds.
using UnixClock = std::function<std::int64_t()>;
std::int64_t unix_now();
// The same in milliseconds: when a failed renewal was recorded, and when a
// command began to wait for the profile's session lock.
std::int64_t unix_now_ms();

// a + b in 64-bit two's complement: a sum beyond the signed range wraps
// around (into the past) instead of being undefined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b);

// The profile's bearer access token, or why there is none.
boost::asio::awaitable<std::expected<std::string, CliError>> ensure_access_token(
    const TokenProvider& provider);
boost::asio::awaitable<std::expected<std::string, CliError>> ensure_access_token(
    const TokenProvider& provider, UnixClock clock);

// The profile's session lock, waited for on the runtime for up to
// TOKEN_LOCK_WAIT (its holder may be in the middle of a token request); a wait
// longer than a second is told on standard error.
boost::asio::awaitable<std::expected<TokenCacheLock, CliError>> lock_token_cache(
    std::string profile);

// ensure_access_token for a caller that holds the profile's session lock.
// `seen` is the cached token the caller saw before it took the lock: when it
// waited, a different token stored meanwhile is used while it has not expired.
boost::asio::awaitable<std::expected<std::string, CliError>> ensure_access_token_locked(
    const TokenProvider& provider, TokenCacheLock& held, std::optional<CachedToken> seen,
    UnixClock clock);

// Runs the grant that fits the stored login and stores its answer (a rotated
// refresh token, then the token) through the session store; the caller holds
// the profile's session lock. When storing the rotated login fails the new
// access token is still used, and a warning goes to the provider's `warn`. A
// grant that fails is recorded beside the lock, and a recorded failure for the
// same login is the answer without a request.
boost::asio::awaitable<TokenResult> token_for_credential(const TokenProvider& provider,
                                                         TokenCacheLock& held,
                                                         const StoredCredential& credential,
                                                         UnixClock clock);

// The stored login as it stands after a grant's answer: a browser login with
// the answer's new refresh token and the new token's organisation, else `used`.
StoredCredential login_after(const StoredCredential& used, const TokenResponse& response);

// The cached record of an answer: expires_at is now + expires_in, else the
// token's integer "exp" claim, else now + 300.
CachedToken cached_token_for(const TokenResponse& response, std::int64_t now);

}  // namespace quorvanta
