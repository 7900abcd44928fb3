#include "auth/token_exchange.hpp"

#include <fmt/format.h>

namespace quorvanta {

boost::asio::awaitable<TokenResult> exchange_token(const http::HttpClient& client,
                                                   std::string identity_url, http::Pairs form,
                                                   std::optional<http::Header> authorization,
                                                   std::string error_prefix) {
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
  // A body that could not be read in full counts as no body at all.
  auto [code, message] = parse_api_error(response->body_error ? "" : response->text());
  co_return std::unexpected(
      CliError::from_status(response->status, std::move(code), error_prefix + message));
}

}  // namespace quorvanta
