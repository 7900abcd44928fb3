#include "auth/token_exchange.hpp"

#include <fmt/format.h>

#include "strict_json.hpp"
#include "text.hpp"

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

// A token answer holds a few tokens and short fields: a megabyte is generous,
// and a larger one is refused as received, before it is decoded or read.
constexpr std::size_t TOKEN_ANSWER_LIMIT = std::size_t{1024} * 1024;

std::optional<std::string> token_answer_too_large(std::string_view body) {
  if (body.size() > TOKEN_ANSWER_LIMIT) {
    return fmt::format("it holds {}, more than the {} allowed",
                       mib_text_over(body.size(), TOKEN_ANSWER_LIMIT),
                       mib_text(TOKEN_ANSWER_LIMIT));
  }
  return strict_json::beyond_memory_limit(
      body, http::lossy_utf8_size(body) + strict_json::json_cost(body).value);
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
  const std::string url = request.url;
  if (authorization) request.headers.push_back(std::move(*authorization));
  request.body = http::form_body(form);

  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(CliError::from_http(response.error().request_text()));

  if (response->status >= 200 && response->status <= 299) {
    // A cut body is a broken transfer, not a malformed answer.
    if (response->body_error) co_return std::unexpected(CliError::from_http(*response->body_error));
    if (auto beyond = token_answer_too_large(response->body)) {
      co_return std::unexpected(
          CliError::other(fmt::format("the answer from {} is too large to process: {}",
                                      http::redact_url_credentials(url), *beyond)));
    }
    auto token = parse_token_response(http::take_lossy_text(response->body));
    if (!token) {
      co_return std::unexpected(CliError::other("invalid token response: " + token.error()));
    }
    co_return std::move(*token);
  }
  if (retry_after != nullptr) *retry_after = retry_after_seconds(*response);
  // A body that could not be read in full counts as no body at all.
  auto [code, message] =
      http::parse_api_error_bytes(response->body_error ? std::string() : std::move(response->body));
  co_return std::unexpected(
      CliError::from_status(response->status, std::move(code), error_prefix + message));
}

}  // namespace quorvanta
