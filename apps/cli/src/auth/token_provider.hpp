#pragma once

// The access-token provider: a bearer token for the profile's stored login.
// The cached token is used while it stays valid for more than 60 seconds;
// otherwise the stored login runs its grant (refresh for a browser login,
// client credentials for an API key) and the answer is cached. A renewal
// holds the profile's token-cache lock throughout, and a command that waited
// for it uses the token the holder cached: parallel commands make one grant.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/claims.hpp"
#include "auth/token_exchange.hpp"
#include "config.hpp"
#include "error.hpp"
#include "http/client.hpp"

namespace quorvanta {

// Shared by the Context and every ApiClient; holds no token itself.
struct TokenProvider {
  std::string profile;
  std::string identity_url;
  std::shared_ptr<http::HttpClient> http;
  // Shows a warning the user must hear even when quiet, handed over as a
  // whole line with its line break; the program writes it to standard error.
  std::function<void(std::string_view)> warn = {};
};

// The UTC wall clock in whole Unix seconds.
using UnixClock = std::function<std::int64_t()>;
std::int64_t unix_now();

// a + b in 64-bit two's complement: a sum beyond the signed range wraps
// around (into the past) instead of being undefined.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b);

// The profile's bearer access token, or why there is none.
boost::asio::awaitable<std::expected<std::string, CliError>> ensure_access_token(
    const TokenProvider& provider);
boost::asio::awaitable<std::expected<std::string, CliError>> ensure_access_token(
    const TokenProvider& provider, UnixClock clock);

// The profile's token-cache lock, waited for on the runtime for up to
// TOKEN_LOCK_WAIT (its holder may be in the middle of a token request).
boost::asio::awaitable<std::expected<TokenCacheLock, CliError>> lock_token_cache(
    std::string profile);

// After the service refused `token` (401): deletes it from the profile's
// cache when the cache still holds it, so that the next command obtains a new
// one instead of sending it again. A token another command cached since stays.
boost::asio::awaitable<std::expected<void, CliError>> forget_access_token(
    const TokenProvider& provider, const std::string& token);

// Runs the grant that fits the stored login; the caller holds the profile's
// token-cache lock. A browser login whose answer carries a new refresh token
// stores it; when that store fails the new access token is still used, and a
// warning goes to the provider's `warn`.
boost::asio::awaitable<TokenResult> token_for_credential(const TokenProvider& provider,
                                                         const TokenCacheLock& held,
                                                         const StoredCredential& credential);

// The stored login as it stands after a grant's answer: a browser login with
// the answer's new refresh token and the new token's organisation, else `used`.
StoredCredential login_after(const StoredCredential& used, const TokenResponse& response);

// The cached record of an answer: expires_at is now + expires_in, else the
// token's integer "exp" claim, else now + 300.
CachedToken cached_token_for(const TokenResponse& response, std::int64_t now);

// Saves the answer as the profile's cached token while the profile's stored
// login is one it `belongs` to; otherwise saves nothing. The caller holds the
// profile's token-cache lock.
std::expected<void, CliError> cache_token_response(
    const TokenCacheLock& held, const std::function<bool(const StoredCredential&)>& belongs,
    const TokenResponse& response, std::int64_t now);

}  // namespace quorvanta
