/*
 * Turns a request the user spells out on the command line into one authenticated JSON call. It
 * upper-cases and checks the method, splits the target into a service name and a path, and looks
 * up that service's base URL. When no body is given, it builds one from the key=value fields. It
 * then hands everything to request_json. Api errors that come back are rebuilt with the code
 * "error" and the message parsed from the body.
 */
#include "api/raw.hpp"

#include <array>

#include <fmt/format.h>

#include "strict_json.hpp"
#include "text.hpp"

namespace quorvanta::http {

namespace {

using nlohmann::json;

// Letters, digits and these symbols are the only characters an HTTP method token may hold.
bool is_token_char(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The characters outside ASCII whose upper case is plain ASCII (dotless i,
// long s, sharp s and the Latin ligatures); every other one stays outside
// ASCII and so can never be part of a method token.
std::optional<std::string_view> ascii_upper_of(char32_t c) {
  // Searched in order; a single character can map to several letters, e.g. U+FB03 gives "FFI".
  static constexpr std::array<std::pair<char32_t, std::string_view>, 10> kTable = {{
      {U'\u00DF', "SS"},
      {U'\u0131', "I"},
      {U'\u017F', "S"},
      {U'\uFB00', "FF"},
      {U'\uFB01', "FI"},
      {U'\uFB02', "FL"},
      {U'\uFB03', "FFI"},
      {U'\uFB04', "FFL"},
      {U'\uFB05', "ST"},
      {U'\uFB06', "ST"},
  }};
  for (const auto& [from, to] : kTable) {
    if (from == c) return to;
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::string> parse_api_target(std::string_view target) {
  if (target.starts_with("http://") || target.starts_with("https://")) {
    return {"", std::string(target)};
  }
  const auto colon = target.find(':');
  if (colon == std::string_view::npos) return {"identity", std::string(target)};
  const std::string_view rest = target.substr(colon + 1);
  if (rest.starts_with("//")) return {"identity", std::string(target)};
  return {std::string(target.substr(0, colon)), std::string(rest)};
}

std::optional<std::string> normalize_method(std::string_view method) {
  std::string upper;
  // Walks code points rather than bytes, so an invalid UTF-8 sequence rejects the whole method
  // instead of being split.
  for (std::size_t i = 0; i < method.size();) {
    const Utf8Char ch = next_utf8_char(method, i);
    if (!ch.valid) return std::nullopt;
    i += ch.len;
    if (ch.cp < 0x80) {
      char c = static_cast<char>(ch.cp);
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      upper += c;
    } else if (auto mapped = ascii_upper_of(ch.cp)) {
      upper += *mapped;
    } else {
      return std::nullopt;
    }
  }
  // An empty method is refused here. The token check runs after mapping, so "get" becomes "GET"
  // and passes, while "GE T" fails on the space.
  if (upper.empty()) return std::nullopt;
  for (char c : upper) {
    if (!is_token_char(c)) return std::nullopt;
  }
  return upper;
}

std::expected<std::optional<json>, CliError> fields_to_json(
    const std::vector<std::string>& fields) {
  if (fields.empty()) return std::optional<json>();
  json object = json::object();
  for (const auto& field : fields) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) {
      return std::unexpected(
          CliError::usage(fmt::format("invalid -f field '{}', expected key=value", field)));
    }
    const std::string value_text = field.substr(eq + 1);
    auto parsed = strict_json::parse_json_text(value_text);
    // "n=3" stores the number 3, while "name=abc" is not JSON and stores the string "abc". A later
    // field with the same key overwrites the earlier one.
    object[field.substr(0, eq)] = parsed ? std::move(*parsed) : json(value_text);
  }
  return std::optional<json>(std::move(object));
}

std::expected<json, CliError> read_body_file(std::string_view text) {
  // The cost is checked before parsing, so an oversized body is refused without ever building its
  // value.
  if (auto beyond = strict_json::beyond_memory_limit(text, strict_json::json_cost(text).value)) {
    return std::unexpected(CliError::usage("the JSON body is too large to process: " + *beyond));
  }
  auto parsed = strict_json::parse_json_text(text);
  if (!parsed) return std::unexpected(CliError::usage("invalid JSON body: " + parsed.error()));
  return std::move(*parsed);
}

boost::asio::awaitable<JsonResult> raw_request(
    const ServiceUrls& urls, std::shared_ptr<const TokenProvider> tokens,
    std::shared_ptr<HttpClient> http, std::optional<std::string> tenant_id, std::string method,
    std::string target, const std::vector<std::string>& fields, std::optional<json> body) {
  auto upper = normalize_method(method);
  if (!upper)
    co_return std::unexpected(CliError::usage(fmt::format("invalid HTTP method '{}'", method)));

  auto [service, path] = parse_api_target(target);
  std::string base_url;
  // An empty service means an absolute URL; base_url stays empty and join_url passes the absolute
  // target through unchanged.
  if (!service.empty()) {
    auto found = urls.by_name(service);
    if (!found) {
      co_return std::unexpected(CliError::usage(fmt::format(
          "unknown service '{}'. Use one of: identity, registry, build, storage, billing, "
          "monitor, audit",
          service)));
    }
    base_url = std::move(*found);
  }

  // An explicit body takes precedence, and the fields are then neither checked nor used.
  if (!body) {
    auto from_fields = fields_to_json(fields);
    if (!from_fields) co_return std::unexpected(from_fields.error());
    body = std::move(*from_fields);
  }

  // All service URLs are passed so that a 401 from any of the profile's services drops the cached
  // token, even when the target was an absolute URL.
  const ApiClient client{std::move(base_url), std::move(tenant_id), std::move(tokens),
                         std::move(http), urls.all()};
  auto request = request_json(client, std::move(*upper), RequestPath::verbatim(std::move(path)), {},
                              std::move(body));
  auto answer = co_await std::move(request);
  // Only Api errors are rebuilt; usage, network and other kinds pass through unchanged.
  if (!answer && answer.error().kind() == CliError::Kind::Api) {
    const CliError& error = answer.error();
    co_return std::unexpected(
        CliError::api(error.status(), "error", parse_api_error(error.message()).second));
  }
  co_return answer;
}

}  // namespace quorvanta::http
