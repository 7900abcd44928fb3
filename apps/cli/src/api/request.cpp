#include "api/request.hpp"

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "auth/session_store.hpp"
#include "auth/token_provider.hpp"
#include "strict_json.hpp"
#include "text.hpp"

namespace quorvanta::http {

namespace {

constexpr std::string_view SCOPE_HINT =
    "{} (the action may require a `:manage` scope — use an API key: `quorvanta auth login "
    "--with-token`)";

bool is_2xx(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

std::optional<boost::urls::url> normalized_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  boost::urls::url url(*parsed);
  url.normalize();
  return url;
}

std::uint16_t effective_port(const boost::urls::url& url) {
  if (url.has_port() && !url.port().empty()) return url.port_number();
  switch (url.scheme_id()) {
    case boost::urls::scheme::http:
    case boost::urls::scheme::ws:
      return 80;
    case boost::urls::scheme::https:
    case boost::urls::scheme::wss:
      return 443;
    default:
      return 0;
  }
}

// The profile's token goes to every URL a command names; whether the 401 came
// from the platform decides whether it says anything about that token.
bool from_the_platform(const ApiClient& client, std::string_view url) {
  if (!client.base_url.empty() && url_within(url, client.base_url)) return true;
  return std::any_of(client.service_urls.begin(), client.service_urls.end(),
                     [url](const std::string& base) { return url_within(url, base); });
}

}  // namespace

bool url_within(std::string_view url, std::string_view base) {
  const auto target = normalized_url(url);
  const auto service = normalized_url(base);
  if (!target || !service) return false;
  // A port spelled out of range reads as 0 and matches nothing.
  if (target->scheme() != service->scheme() || target->encoded_host() != service->encoded_host() ||
      effective_port(*target) != effective_port(*service) || effective_port(*target) == 0) {
    return false;
  }
  std::string_view prefix = service->encoded_path();
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  const std::string_view path = target->encoded_path();
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

std::string join_url(std::string_view base, std::string_view path) {
  if (path.starts_with("http://") || path.starts_with("https://")) return std::string(path);
  while (path.starts_with('/')) path.remove_prefix(1);
  return fmt::format("{}/{}", base, path);
}

namespace {

// What follows the "." or ".." that begins `segment` (a dot also written
// "%2e", which URL parsers that follow the WHATWG rules resolve as well), or
// nothing when the segment does not begin with one or two dots.
std::optional<std::string_view> after_dots(std::string_view segment) {
  std::size_t dots = 0;
  while (dots < 3) {
    if (segment.starts_with('.')) {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && segment.starts_with('%') && segment[1] == '2' &&
               (segment[2] == 'e' || segment[2] == 'E')) {
      segment.remove_prefix(3);
    } else {
      break;
    }
    ++dots;
  }
  if (dots == 0 || dots == 3) return std::nullopt;
  return segment;
}

// Why a value put into a path would name another resource, or nothing.
std::optional<std::string_view> path_change(std::string_view value) {
  if (value.empty()) return "an empty id";
  if (value.find('?') != std::string_view::npos) return "'?'";
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = value.find('/', start);
    const std::string_view segment = value.substr(start, slash - start);
    if (segment.empty()) return "a leading, trailing or doubled '/'";
    if (auto rest = after_dots(segment)) {
      if (rest->empty()) return "'.' and '..'";
      // Some servers drop what follows ";" in a segment and resolve the rest.
      if (rest->starts_with(';')) return "'.;' and '..;'";
    }
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

}  // namespace

std::optional<CliError> path_value_error(std::string_view value) {
  const auto why = path_change(value);
  if (!why) return std::nullopt;
  return CliError::usage(
      fmt::format("invalid id '{}': {} would change the request's path", value, *why));
}

CliError status_error(std::uint16_t status, std::string body) {
  auto [code, message] = parse_api_error_bytes(std::move(body));
  if (status == 403) {
    // No character outside ASCII lower-cases into one of "scope", so an ASCII
    // comparison finds exactly what a Unicode one would.
    if (!contains_ignoring_ascii_case(message, "scope")) {
      message = fmt::format(fmt::runtime(SCOPE_HINT), message);
    }
  }
  return CliError::from_status(status, std::move(code), std::move(message));
}

namespace {

// What every answer must pass before its body is read: a 2xx status and a
// body read in full.
std::optional<CliError> answer_error(Response& response) {
  if (!is_2xx(response.status)) {
    // A body that could not be read in full counts as no body at all.
    return status_error(response.status,
                        response.body_error ? std::string() : std::move(response.body));
  }
  // A cut body must not pass for an answer, least of all for an empty one.
  if (response.body_error) return CliError::from_http(*response.body_error);
  return std::nullopt;
}

CliError invalid_json(std::string_view url, const std::string& reason) {
  return CliError::other(
      fmt::format("invalid JSON from {}: {}", redact_url_credentials(std::string(url)), reason));
}

CliError too_large(std::string_view url, const std::string& reason) {
  return CliError::other(fmt::format("the answer from {} is too large to process: {}",
                                     redact_url_credentials(std::string(url)), reason));
}

// The body as UTF-8 text. Each invalid byte becomes a three-byte U+FFFD, so
// the decoded text is charged beside the body before it is made.
std::expected<std::string, CliError> take_text(std::string_view url, Response& response) {
  if (!is_valid_utf8(response.body)) {
    const std::size_t decoded = lossy_utf8_size(response.body);
    if (auto beyond = strict_json::beyond_memory_limit(response.body, decoded)) {
      return std::unexpected(too_large(url, *beyond));
    }
  }
  return take_lossy_text(response.body);
}

// The exchange request_json and get_text share: the token, the fixed headers,
// one transfer. Gives the URL sent to (for messages) with the response.
boost::asio::awaitable<std::expected<std::pair<std::string, Response>, CliError>> exchange(
    const ApiClient& client, std::string method, RequestPath path, Pairs query,
    std::optional<nlohmann::json> body) {
  // A refused path is the user's mistake: no token is fetched for it.
  if (!path.text()) co_return std::unexpected(path.text().error());
  auto token = co_await ensure_access_token(*client.tokens);
  if (!token) co_return std::unexpected(token.error());

  Request request;
  request.method = std::move(method);
  request.url = join_url(client.base_url, *path.text());
  request.query = std::move(query);
  request.headers.push_back(bearer_auth(*token));
  request.headers.push_back({"Accept", "application/json"});
  if (client.tenant_id) request.headers.push_back({"X-Tenant-Id", *client.tenant_id});
  if (body) {
    request.body = json_body(*body);
    body.reset();  // the value is not needed past its text, and may be large
  }
  std::string url = request.url;

  auto response = co_await client.http->send(std::move(request));
  if (!response) co_return std::unexpected(CliError::from_http(response.error().request_text()));
  if (response->status == 401 && from_the_platform(client, url)) {
    // The service refused the token (revoked, or cached with an expiry from a
    // clock that was wrong): this command fails all the same, but the next one
    // must obtain a new token instead of sending this one again. The refusal
    // is the error to report, not a failure to forget the token. A refusal
    // from a server outside the platform says nothing about the token.
    auto forget = drop_refused_token(*client.tokens, *token);
    (void)co_await std::move(forget);
  }
  co_return std::pair{std::move(url), std::move(*response)};
}

}  // namespace

JsonResult json_from_response(std::string_view url, Response&& response) {
  if (auto error = answer_error(response)) return std::unexpected(std::move(*error));
  // Freed when the value is built: the two are never held longer than that.
  auto taken = take_text(url, response);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const std::string text = std::move(*taken);
  if (is_blank(text)) return nlohmann::json(nullptr);
  const auto cost = strict_json::json_cost(text);
  if (auto beyond = strict_json::beyond_memory_limit(text, cost.value)) {
    return std::unexpected(too_large(url, *beyond));
  }
  auto value = strict_json::parse_json_text(text);
  if (!value) return std::unexpected(invalid_json(url, value.error()));
  return std::move(*value);
}

JsonTextResult json_text_from_response(std::string_view url, Response&& response) {
  if (auto error = answer_error(response)) return std::unexpected(std::move(*error));
  auto taken = take_text(url, response);
  if (!taken) return std::unexpected(std::move(taken.error()));
  std::string text = std::move(*taken);
  if (is_blank(text)) return JsonText{"null"};
  // An array is read one element at a time beside its text; anything else
  // whole. First: even the check's reading holds a long token several times.
  const auto cost = strict_json::json_cost(text);
  if (auto beyond = strict_json::beyond_memory_limit(
          text, cost.is_array ? cost.largest_element : cost.value)) {
    return std::unexpected(too_large(url, *beyond));
  }
  if (auto checked = strict_json::check_json_text(text); !checked) {
    return std::unexpected(invalid_json(url, checked.error()));
  }
  return JsonText{std::move(text)};
}

boost::asio::awaitable<JsonResult> request_json(const ApiClient& client, std::string method,
                                                RequestPath path, Pairs query,
                                                std::optional<nlohmann::json> body) {
  auto answer = co_await exchange(client, std::move(method), std::move(path), std::move(query),
                                  std::move(body));
  if (!answer) co_return std::unexpected(answer.error());
  co_return json_from_response(answer->first, std::move(answer->second));
}

boost::asio::awaitable<JsonTextResult> get_text(const ApiClient& client, RequestPath path,
                                                Pairs query) {
  std::string method = "GET";
  auto answer =
      co_await exchange(client, std::move(method), std::move(path), std::move(query), std::nullopt);
  if (!answer) co_return std::unexpected(answer.error());
  co_return json_text_from_response(answer->first, std::move(answer->second));
}

boost::asio::awaitable<JsonTextResult> get_text(const ApiClient& client, RequestPath path) {
  return get_text(client, std::move(path), Pairs{});
}

boost::asio::awaitable<JsonResult> get(const ApiClient& client, RequestPath path, Pairs query) {
  return request_json(client, "GET", std::move(path), std::move(query), std::nullopt);
}

boost::asio::awaitable<JsonResult> get(const ApiClient& client, RequestPath path) {
  return get(client, std::move(path), Pairs{});
}

boost::asio::awaitable<JsonResult> post(const ApiClient& client, RequestPath path,
                                        nlohmann::json body) {
  return request_json(client, "POST", std::move(path), {}, std::move(body));
}

boost::asio::awaitable<JsonResult> put(const ApiClient& client, RequestPath path,
                                       nlohmann::json body) {
  return request_json(client, "PUT", std::move(path), {}, std::move(body));
}

boost::asio::awaitable<JsonResult> delete_(const ApiClient& client, RequestPath path) {
  return request_json(client, "DELETE", std::move(path), {}, std::nullopt);
}

}  // namespace quorvanta::http
