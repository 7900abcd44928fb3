#pragma once

// The form POST to the identity service's token endpoint that every grant
// shares (refresh, client credentials, authorization code).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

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
// The same; a refusal's Retry-After in seconds, when it states one, goes to
// `retry_after`, which must outlive the exchange.
boost::asio::awaitable<TokenResult> exchange_token(const http::HttpClient& client,
                                                   std::string identity_url, http::Pairs form,
                                                   std::optional<http::Header> authorization,
                                                   std::string error_prefix,
                                                   std::optional<std::int64_t>* retry_after);

}  // namespace quorvanta
