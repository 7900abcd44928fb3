#include "auth/token_exchange.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "strict_json.hpp"
#include "text.hpp"

namespace quorvanta {

namespace {

constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<int> month_index(const char* name) {
  for (int i = 0; i < 12; ++i) {
    if (MONTHS[i] == name) return i;
  }
  return std::nullopt;
}

// An HTTP date (RFC 9110: IMF-fixdate, and the obsolete RFC 850 and asctime
// forms a recipient must still accept) as Unix seconds.
std::optional<std::int64_t> http_date(std::string_view value) {
  if (value.size() > 40) return std::nullopt;
  const std::string text(value);  // sscanf needs its terminating NUL
  char weekday[16] = {};
  char month[4] = {};
  char zone[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, end = 0;
  const char* s = text.c_str();
  const auto whole = [&](int fields, int wanted) {
    return fields == wanted && end == static_cast<int>(text.size());
  };
  bool parsed = whole(std::sscanf(s, "%15[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n",
                                  weekday, &day, month, &year, &hour, &minute, &second, zone, &end),
                      8);
  if (!parsed) {
    end = 0;
    parsed = whole(std::sscanf(s, "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", weekday,
                               &day, month, &year, &hour, &minute, &second, zone, &end),
                   8);
    if (parsed) year += year < 70 ? 2000 : 1900;
  }
  if (!parsed) {
    end = 0;
    parsed = whole(std::sscanf(s, "%15[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", weekday, month,
                               &day, &hour, &minute, &second, &year, &end),
                   7);
    if (parsed) std::snprintf(zone, sizeof zone, "GMT");
  }
  const auto month_number = month_index(month);
  if (!parsed || std::string_view(zone) != "GMT" || !month_number || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 60 || year < 1970) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = *month_number;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<std::int64_t>(::timegm(&tm));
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

std::string token_endpoint(const std::string& identity_url) {
  return fmt::format("{}/oauth/token", identity_url);
}

std::optional<std::int64_t> retry_after_seconds(std::string_view value, std::int64_t now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // More digits than any sensible wait: read as "very long", not overflowed.
    if (value.size() > 9) return std::int64_t{999'999'999};
    std::int64_t seconds = 0;
    for (char c : value) seconds = seconds * 10 + (c - '0');
    if (seconds == 0) return std::nullopt;
    return seconds;
  }
  auto date = http_date(value);
  if (!date || *date <= now) return std::nullopt;
  return *date - now;
}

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
                                                   ExchangeFailure* failure) {
  http::Request request;
  request.method = "POST";
  request.url = token_endpoint(identity_url);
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
  if (failure != nullptr) {
    const bool refusal = response->status == 400 || response->status == 401;
    failure->oauth_refusal =
        refusal && !response->body_error && is_oauth_error_body(response->body);
    if (response->status == 429 || response->status == 503) {
      failure->retry_after = response->header("Retry-After");
    }
  }
  // A body that could not be read in full counts as no body at all.
  auto [code, message] =
      http::parse_api_error_bytes(response->body_error ? std::string() : std::move(response->body));
  co_return std::unexpected(
      CliError::from_status(response->status, std::move(code), error_prefix + message));
}

}  // namespace quorvanta
