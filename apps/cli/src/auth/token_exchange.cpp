#include "auth/token_exchange.hpp"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "platform/ending_hold.hpp"
#include "strict_json.hpp"
#include "text.hpp"

namespace quorvanta {

namespace {

constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<int> month_index(std::string_view name) {
  for (int i = 0; i < 12; ++i) {
    if (MONTHS[i] == name) return i;
  }
  return std::nullopt;
}

bool is_ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Whether `text` has the shape of `pattern`: 'D' stands for a digit, 'd' for
// a digit or a space, 'A' for a letter; any other character for itself.
bool has_shape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool fits = pattern[i] == 'D'   ? is_ascii_digit(c)
                      : pattern[i] == 'd' ? is_ascii_digit(c) || c == ' '
                      : pattern[i] == 'A' ? is_ascii_letter(c)
                                          : c == pattern[i];
    if (!fits) return false;
  }
  return true;
}

// The number written by digits (a space counts as a leading zero).
int number_of(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c == ' ' ? 0 : c - '0');
  return n;
}

int days_in_month(int year, int month) {
  constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 1 && leap ? 29 : DAYS[month];
}

// An HTTP date (RFC 9110: IMF-fixdate, and the obsolete RFC 850 and asctime
// forms a recipient must still accept) as Unix seconds; none for text of
// another shape, or for a date or time of day that does not exist.
std::optional<std::int64_t> http_date(std::string_view value) {
  std::string_view month_name, day, year, time;
  bool two_digit_year = false;
  const auto comma = value.find(", ");
  if (has_shape(value, "AAA, DD AAA DDDD DD:DD:DD GMT")) {
    day = value.substr(5, 2);
    month_name = value.substr(8, 3);
    year = value.substr(12, 4);
    time = value.substr(17, 8);
  } else if (comma != std::string_view::npos && comma > 0 && comma <= 9 &&
             std::all_of(value.begin(), value.begin() + comma, is_ascii_letter) &&
             has_shape(value.substr(comma + 2), "DD-AAA-DD DD:DD:DD GMT")) {
    const auto rest = value.substr(comma + 2);
    day = rest.substr(0, 2);
    month_name = rest.substr(3, 3);
    year = rest.substr(7, 2);
    two_digit_year = true;
    time = rest.substr(10, 8);
  } else if (has_shape(value, "AAA AAA dD DD:DD:DD DDDD")) {
    month_name = value.substr(4, 3);
    day = value.substr(8, 2);
    time = value.substr(11, 8);
    year = value.substr(20, 4);
  } else {
    return std::nullopt;
  }
  const auto month = month_index(month_name);
  int full_year = number_of(year);
  if (two_digit_year) full_year += full_year < 70 ? 2000 : 1900;
  const int day_of_month = number_of(day);
  const int hour = number_of(time.substr(0, 2));
  const int minute = number_of(time.substr(3, 2));
  const int second = number_of(time.substr(6, 2));
  if (!month || full_year < 1970 || day_of_month < 1 ||
      day_of_month > days_in_month(full_year, *month) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::tm tm{};
  tm.tm_year = full_year - 1900;
  tm.tm_mon = *month;
  tm.tm_mday = day_of_month;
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

std::optional<std::int64_t> retry_after_deadline(std::string_view value, std::int64_t arrived_ms) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), is_ascii_digit)) {
    // Leading zeros say nothing: "0000000005" is five seconds.
    value.remove_prefix(std::min(value.find_first_not_of('0'), value.size()));
    if (value.empty()) return std::nullopt;
    // More digits than any sensible wait: read as "very long", not overflowed.
    const std::int64_t seconds = value.size() > 9 ? 999'999'999 : number_of(value);
    return arrived_ms + seconds * 1000;
  }
  auto date = http_date(value);
  if (!date || *date * 1000 <= arrived_ms) return std::nullopt;
  return *date * 1000;
}

namespace {

// A refresh grant spends the refresh token it sends, which the identity
// service may rotate: once it is sent, its answer is awaited even when the
// command is cancelled (Ctrl-C in the proxy), as long as an ending signal
// would be held, so that the store that follows keeps the login.
bool spends_refresh_token(const http::Pairs& form) {
  return std::any_of(form.begin(), form.end(), [](const auto& field) {
    return field.first == "grant_type" && field.second == "refresh_token";
  });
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
                                                   ExchangeFailure* failure) {
  http::Request request;
  request.method = "POST";
  request.url = token_endpoint(identity_url);
  const std::string url = request.url;
  if (authorization) request.headers.push_back(std::move(*authorization));
  request.body = http::form_body(form);
  if (spends_refresh_token(form)) request.finish_after_cancel = platform::ENDING_HOLD;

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
