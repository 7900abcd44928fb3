#include "error.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvanta {

CliError CliError::api(std::uint16_t status, std::string code, std::string message) {
  CliError e(Kind::Api, std::move(message));
  e.status_ = status;
  e.code_ = std::move(code);
  return e;
}

CliError CliError::from_status(std::uint16_t status, std::string code, std::string message) {
  switch (status) {
    case 401: return auth(std::move(message));
    case 403: return forbidden(std::move(message));
    case 404: return not_found(std::move(message));
    case 409: return conflict(std::move(message));
    case 429: return rate_limited(std::move(message));
    default: break;
  }
  if (status >= 500 && status <= 599) return server(std::move(message));
  return api(status, std::move(code), std::move(message));
}

CliError CliError::from_io(const std::error_code& ec) { return other(ec.message()); }

std::string CliError::display() const {
  switch (kind_) {
    case Kind::Auth: return "authentication error: " + message_;
    case Kind::Forbidden: return "forbidden: " + message_;
    case Kind::NotFound: return "not found: " + message_;
    case Kind::Conflict: return "conflict: " + message_;
    case Kind::RateLimited: return "rate limited: " + message_;
    case Kind::Network: return "network error: " + message_;
    case Kind::Server: return "server error: " + message_;
    case Kind::Usage:
    case Kind::Api:
    case Kind::Other: break;
  }
  return message_;
}

int CliError::exit_code() const {
  switch (kind_) {
    case Kind::Usage: return 2;
    case Kind::Auth: return 3;
    case Kind::Forbidden: return 4;
    case Kind::NotFound: return 5;
    case Kind::Conflict: return 6;
    case Kind::RateLimited: return 7;
    case Kind::Network: return 8;
    case Kind::Server: return 9;
    // Statuses below 400 wrap around in unsigned 16-bit arithmetic and land on 9.
    case Kind::Api: return static_cast<std::uint16_t>(status_ - 400) < 100 ? 1 : 9;
    case Kind::Other: return 1;
  }
  return 1;
}

std::string CliError::debug() const {
  static constexpr const char* kNames[] = {"Usage",   "Auth",   "Forbidden", "NotFound",
                                           "Conflict", "RateLimited", "Network", "Server",
                                           "Api",     "Other"};
  const char* name = kNames[static_cast<int>(kind_)];
  nlohmann::json msg = message_;
  if (kind_ == Kind::Api) {
    nlohmann::json code = code_;
    return fmt::format("Api {{ status: {}, code: {}, message: {} }}", status_,
                       code.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                       msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return fmt::format("{}({})", name,
                     msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 character at s[i]; returns its length, or 0 when invalid.
std::size_t decode_utf8(const std::string& s, std::size_t i, char32_t& out) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  out = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 2) return 0;
    out = (out << 6) | (c & 0x3F);
  }
  return len;
}

std::string trim_unicode(const std::string& s) {
  std::size_t begin = 0, end = s.size();
  // Leading white space.
  while (begin < end) {
    char32_t c;
    std::size_t n = decode_utf8(s, begin, c);
    if (n == 0 || !is_unicode_space(c)) break;
    begin += n;
  }
  // Trailing white space: walk back to the start of the last character.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) >> 6) == 2) --start;
    char32_t c;
    std::size_t n = decode_utf8(s, start, c);
    if (n == 0 || start + n != end || !is_unicode_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::pair<std::string, std::string> parse_api_error(const std::string& body) {
  // The JSON reader skips a leading byte-order mark, but a body that starts
  // with one is not JSON: it is shown as text like any other non-JSON body.
  const bool has_bom = body.starts_with("\xEF\xBB\xBF");
  nlohmann::json value =
      has_bom ? nlohmann::json(nlohmann::json::value_t::discarded)
              : nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    std::string message = trim_unicode(body);
    if (message.empty()) message = "request failed";
    return {"error", message};
  }
  std::string code = "error";
  std::string message = body;
  if (value.is_object()) {
    if (auto it = value.find("error"); it != value.end() && it->is_string()) {
      code = it->get<std::string>();
    }
    for (const char* key : {"error_description", "message", "error"}) {
      if (auto it = value.find(key); it != value.end() && it->is_string()) {
        message = it->get<std::string>();
        break;
      }
    }
  }
  return {code, message};
}

}  // namespace quorvanta
