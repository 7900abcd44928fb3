#include "auth/token_exchange.hpp"

#include <fmt/format.h>

namespace quorvanta {

namespace {

// Retry-After as a number of seconds; an HTTP date or anything else is none.
std::optional<std::int64_t> retry_after_seconds(const http::Response& response) {
  auto value = response.header("Retry-After");
  if (!value || value->empty() || value->size() > 9) return std::nullopt;
  std::int64_t seconds = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

}  // namespace

boost::asio::awaitable<TokenResult> exchange_token(const http::HttpClient& client,
                                                   std::string identity_url, http::Pairs form,
                                                   std::optional<http::Header> authorization,
                                                   std::string error_prefix) {
  return exchange_token(client, std::move(identity_url), std::move(form), std::move(authorization),
                        std::move(error_prefix), nullptr);
}

boost::asio::awaitable<TokenResult> exchange_token(const http::HttpClient& client,
                                                   std::string identity_url, http::Pairs form,
                                                   std::optional<http::Header> authorization,
                                                   std::string error_prefix,
                                                   std::optional<std::int64_t>* retry_after) {
  http::Request request;
  request.method = "POST";
  request.url = fmt::format("{}/oauth/token", identity_url);
  if (authorization) request.headers.push_back(std::move(*authorization));
  request.body = http::form_body(form);

  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(CliError::from_http(response.error().request_text()));

  if (response->status >= 200 && response->status <= 299) {
    // A cut body is a broken transfer, not a malformed answer.
    if (response->body_error) co_return std::unexpected(CliError::from_http(*response->body_error));
    auto token = parse_token_response(response->text());
    if (!token) {
      co_return std::unexpected(CliError::other("invalid token response: " + token.error()));
    }
    co_return std::move(*token);
  }
  if (retry_after != nullptr) *retry_after = retry_after_seconds(*response);
  // A body that could not be read in full counts as no body at all.
  auto [code, message] = parse_api_error(response->body_error ? "" : response->text());
  co_return std::unexpected(
      CliError::from_status(response->status, std::move(code), error_prefix + message));
}

}  // namespace quorvanta
