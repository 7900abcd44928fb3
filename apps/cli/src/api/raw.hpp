#pragma once

// The raw passthrough behind `api`: any method, any service path or absolute
// URL, an optional JSON body, one authenticated request.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "api/request.hpp"
#include "auth/token_provider.hpp"
#include "error.hpp"
#include "resolve.hpp"

namespace quorvanta::http {

// (service name, path). An absolute "http://"/"https://" target gives an
// empty service; a target without ":" or whose first ":" starts "//" goes to
// identity whole; otherwise the text around the first ":".
std::pair<std::string, std::string> parse_api_target(std::string_view target);

// The method upper-cased (full Unicode mapping) when the result is an HTTP
// token; none otherwise.
std::optional<std::string> normalize_method(std::string_view method);

// The -f key=value texts as one JSON object (none for no fields). A value that
// is one JSON text becomes that value, anything else a string; the last of
// equal keys wins.
std::expected<std::optional<nlohmann::json>, CliError> fields_to_json(
    const std::vector<std::string>& fields);

// The text of an --input body as one JSON value of any kind; a text whose
// value would not fit in memory beside it is "the JSON body is too large to
// process: {reason}".
std::expected<nlohmann::json, CliError> read_body_file(std::string_view text);

// One request as the user spelled it. Checks, in order and before anything
// is sent: the method, the service name, the fields (only without `body`).
// An Api error comes back with the code "error" and the body's message.
boost::asio::awaitable<JsonResult> raw_request(
    const ServiceUrls& urls, std::shared_ptr<const TokenProvider> tokens,
    std::shared_ptr<HttpClient> http, std::optional<std::string> tenant_id, std::string method,
    std::string target, const std::vector<std::string>& fields, std::optional<nlohmann::json> body);

}  // namespace quorvanta::http
