#pragma once

// The form POST to the identity service's token endpoint that every grant
// shares (refresh, client credentials, authorization code).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/token_response.hpp"
#include "error.hpp"
#include "http/client.hpp"

namespace quorvanta {

using TokenResult = std::expected<TokenResponse, CliError>;

// POSTs `form` to "{identity_url}/oauth/token", with `authorization` as the
// only added header when given. A transport failure, or a 2xx answer whose
// body was cut, is Network; another 2xx body that is not a token response is
// Other "invalid token response: {}"; a 2xx body over 1 MiB is Other "the
// answer from {url} is too large to process: it holds 1.5 MiB, more than the
// 1 MiB allowed" (mib_text_over), and is not read; any other status is the
// error of its kind with `error_prefix` before the server's message.
boost::asio::awaitable<TokenResult> exchange_token(const http::HttpClient& client,
                                                   std::string identity_url, http::Pairs form,
                                                   std::optional<http::Header> authorization,
                                                   std::string error_prefix);
// What a failed exchange says of itself beyond its error: whether asking
// again can succeed, and when.
struct ExchangeFailure {
  // The identity service refused the grant itself: a 400 or 401 answer with
  // an OAuth error body (a JSON object with a string "error").
  bool oauth_refusal = false;
  // The Retry-After of a 429 or 503 answer, as sent (retry_after_seconds
  // reads it).
  std::optional<std::string> retry_after;
};

// The same; a failed exchange describes itself in `failure`, which must
// outlive the exchange.
boost::asio::awaitable<TokenResult> exchange_token(const http::HttpClient& client,
                                                   std::string identity_url, http::Pairs form,
                                                   std::optional<http::Header> authorization,
                                                   std::string error_prefix,
                                                   ExchangeFailure* failure);

// The token endpoint of an identity service.
std::string token_endpoint(const std::string& identity_url);

// Retry-After's value as the moment it names (Unix milliseconds), counted
// from `arrived_ms`, when the answer that carried it arrived: a number of
// seconds (leading zeros allowed) or an HTTP date (IMF-fixdate, RFC 850 or
// asctime form, of a day and time that exist); none when it is neither, or
// names no moment after the arrival.
std::optional<std::int64_t> retry_after_deadline(std::string_view value, std::int64_t arrived_ms);

}  // namespace quorvanta
