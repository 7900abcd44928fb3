#pragma once

// The one JSON request function through which every authenticated service
// call goes: bearer token, fixed headers, one exchange, and the answer turned
// into one JSON value or one CliError.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/token_provider.hpp"
#include "error.hpp"
#include "http/client.hpp"

namespace quorvanta {

// One service's base URL with what a request to it needs.
struct ApiClient {
  std::string base_url;
  std::optional<std::string> tenant_id;
  std::shared_ptr<const TokenProvider> tokens;
  std::shared_ptr<http::HttpClient> http;
  // Every service URL of the profile. A path may be a whole URL that leads
  // anywhere: only a 401 from base_url or one of these refuses the
  // platform's token, so only then is the cached token dropped.
  std::vector<std::string> service_urls = {};
};

}  // namespace quorvanta

namespace quorvanta::http {

using JsonResult = std::expected<nlohmann::json, CliError>;

// The path of one request: the program's own (a string literal), one with
// values put into it (path_with), or the `api` command's target, the user's
// own path taken as it is. A value that would move the request to another
// resource makes the path refused, and the request fails before its token is
// fetched or anything is sent.
class RequestPath {
 public:
  // A fixed path of the program's own.
  RequestPath(const char* fixed) : text_(fixed) {}  // NOLINT(google-explicit-constructor)

  // A path taken as it is.
  static RequestPath verbatim(std::string path) { return RequestPath(std::move(path)); }
  static RequestPath refused(CliError why) { return RequestPath(std::unexpected(std::move(why))); }

  // The path, or why it was refused.
  const std::expected<std::string, CliError>& text() const { return text_; }

 private:
  explicit RequestPath(std::expected<std::string, CliError> text) : text_(std::move(text)) {}
  std::expected<std::string, CliError> text_;
};

// The Usage error for a value put into a path that would move the request
// to another resource (DELETE of a collection, a parent's action): an empty
// value; one holding "?", which begins the query; one with an empty segment
// (a leading, trailing or doubled "/"), which servers that merge slashes
// read as another path; and a segment "." or "..", spelled with "%2e" too,
// alone or followed by ";", which the URL or the server resolves. Nothing
// when the value is safe there: "/" between other segments, and dots inside
// a segment, are ordinary.
std::optional<CliError> path_value_error(std::string_view value);

// `pattern` with each "{}" replaced by a value, inserted as typed (no
// encoding, "/" keeps its meaning), unless path_value_error refuses one of
// them.
template <typename... Values>
RequestPath path_with(fmt::format_string<const Values&...> pattern, const Values&... values) {
  for (std::string_view value : {std::string_view(values)...}) {
    if (auto refused = path_value_error(value)) return RequestPath::refused(std::move(*refused));
  }
  return RequestPath::verbatim(fmt::format(pattern, values...));
}

// Whether a request to `url` goes to the service at `base`: the same scheme,
// host and port (a missing port is the scheme's default), and a path that is
// the base's path or lies below it, compared after normalization (case of
// scheme and host, escapes of unreserved characters, dot segments). A URL
// that cannot be read is outside.
bool url_within(std::string_view url, std::string_view base);

// `path` unchanged when it starts with "http://" or "https://" (lower case);
// otherwise `base`, one "/" and `path` without its leading slashes.
std::string join_url(std::string_view base, std::string_view path);

// One authenticated exchange with a service. `query` is appended to the URL
// (form-encoded, in order); `body`, when given, goes as compact JSON.
boost::asio::awaitable<JsonResult> request_json(const ApiClient& client, std::string method,
                                                RequestPath path, Pairs query,
                                                std::optional<nlohmann::json> body);

// An answer kept as its text, checked to be one JSON value (strict_json::
// check_json_text), for answers that can be too large to hold parsed: a
// list is rendered from it element by element (render_json_text). A blank
// body is the text "null".
struct JsonText {
  std::string text;
};
using JsonTextResult = std::expected<JsonText, CliError>;

// request_json's GET, with the answer kept as checked text. Every error is
// the one request_json gives.
boost::asio::awaitable<JsonTextResult> get_text(const ApiClient& client, RequestPath path,
                                                Pairs query);
boost::asio::awaitable<JsonTextResult> get_text(const ApiClient& client, RequestPath path);

// The shorthands every command uses. None is a coroutine: each takes its
// arguments and hands them, moved, to the one that awaits the answer; and
// none has a default argument, which would be a temporary the caller's
// co_await expression builds without showing it.
boost::asio::awaitable<JsonResult> get(const ApiClient& client, RequestPath path, Pairs query);
boost::asio::awaitable<JsonResult> get(const ApiClient& client, RequestPath path);
boost::asio::awaitable<JsonResult> post(const ApiClient& client, RequestPath path,
                                        nlohmann::json body);
boost::asio::awaitable<JsonResult> put(const ApiClient& client, RequestPath path,
                                       nlohmann::json body);
boost::asio::awaitable<JsonResult> delete_(const ApiClient& client, RequestPath path);

// How a service's answer becomes a result: 2xx gives the body's JSON value
// (null for a blank body; "invalid JSON from {url}: {reason}" otherwise, the
// URL's password redacted), a
// 2xx whose body was cut is a Network error, any other status its error. An
// answer whose value would not fit in memory beside its text
// (strict_json::beyond_memory_limit) is refused before it is read: "the
// answer from {url} is too large to process: {reason}". The body is moved out
// of `response` when it is well-formed UTF-8.
JsonResult json_from_response(std::string_view url, Response&& response);

// json_from_response's checks, with the body kept as text; the memory check
// of an array takes its largest element, as it is read one at a time.
JsonTextResult json_text_from_response(std::string_view url, Response&& response);

// The error of a non-2xx answer: kind by status, code and message from the
// body as received, and the scope hint on a 403 that does not mention scopes.
CliError status_error(std::uint16_t status, std::string body);

}  // namespace quorvanta::http
