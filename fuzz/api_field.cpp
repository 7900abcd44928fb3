// What `api` reads from its command line before sending anything: the
// target (a service and path, or a URL), the method, and the -f key=value
// fields that become the JSON body. The input is cut at NUL bytes, as
// arguments arrive: the first piece is the target and the method, the rest
// are fields.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/raw.hpp"
#include "check.hpp"
#include "http/client.hpp"

namespace {

using nlohmann::json;
using quorvanta::fuzz::check;

void check_target(std::string_view target) {
  auto [service, path] = quorvanta::http::parse_api_target(target);
  if (target.starts_with("http://") || target.starts_with("https://")) {
    check(service.empty() && path == target, "a URL is sent as it is");
    return;
  }
  // An empty service that is not a URL's: the target began with ':' and has
  // no base URL to go below (the request then fails unless the path is a URL).
  check(!service.empty() || target.starts_with(':'), "only a leading ':' names no service");
  if (path == target) {
    // Sent whole to identity: no service prefix, or a colon that begins "://".
    const auto colon = target.find(':');
    check(service == "identity", "a whole target goes to identity");
    check(colon == std::string_view::npos || target.substr(colon + 1).starts_with("//"),
          "only a target without a service prefix goes whole");
  } else {
    check(service.find(':') == std::string::npos, "the service ends at the first ':'");
    check(service + ":" + path == target, "service and path make the target");
    check(!path.starts_with("//"), "a path after the service is not a URL's authority");
  }
}

void check_method(std::string_view method) {
  auto upper = quorvanta::http::normalize_method(method);
  if (!upper) return;
  check(!upper->empty(), "a method is never empty");
  for (char c : *upper) {
    const bool token = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    check(token, "a method is an upper-case HTTP token");
  }
  bool ascii = true;
  for (unsigned char c : method) ascii = ascii && c < 0x80;
  if (ascii) {
    check(upper->size() == method.size(), "an ASCII method keeps its length");
    for (std::size_t i = 0; i < method.size(); ++i) {
      char c = method[i];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      check((*upper)[i] == c, "an ASCII method is only upper-cased");
    }
  }
}

void check_fields(const std::vector<std::string>& fields) {
  auto body = quorvanta::http::fields_to_json(fields);
  for (const auto& field : fields) {
    if (field.find('=') != std::string::npos) continue;
    // The first field without '=' is the one named.
    check(!body.has_value(), "a field without '=' is refused");
    check(body.error() == quorvanta::CliError::usage(
                              fmt::format("invalid -f field '{}', expected key=value", field)),
          "the refusal names the field");
    return;
  }
  check(body.has_value(), "key=value fields are accepted");
  if (fields.empty()) {
    check(!body->has_value(), "no fields, no body");
    return;
  }
  check(body->has_value() && (*body)->is_object(), "fields make one JSON object");
  const json& object = **body;

  std::map<std::string, std::string> last;  // key -> the value text that wins
  for (const auto& field : fields) {
    const auto eq = field.find('=');
    last[field.substr(0, eq)] = field.substr(eq + 1);
  }
  check(object.size() == last.size(), "one member per field name");
  for (const auto& [key, text] : last) {
    check(object.contains(key), "every field name is a key");
    const json& value = object.at(key);
    if (value.is_string() && value.get_ref<const std::string&>() == text) continue;
    // Otherwise the text was one JSON value, and the member is that value.
    json parsed = json::parse(text, nullptr, false);
    check(!parsed.is_discarded() && parsed == value, "a typed value is the text's JSON");
  }

  // What goes on the wire reads back as JSON, whatever bytes the fields held.
  auto sent = quorvanta::http::json_body(object);
  check(quorvanta::fuzz::is_well_formed_utf8(sent.bytes), "the body is UTF-8");
  json again = json::parse(sent.bytes, nullptr, false);
  check(again.is_object(), "the body reads back as an object");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pieces = quorvanta::fuzz::split_at_nul(quorvanta::fuzz::as_text(data, size));
  check_target(pieces.front());
  check_method(pieces.front());
  check_fields({pieces.begin() + 1, pieces.end()});
  return 0;
}
