/*
 * Turns HTTP statuses and error bodies into CliError values and gives each error its display text,
 * exit code and stable kind name. from_status picks a kind by status, with Api as the fallback
 * that keeps status and code; display and exit_code then switch on that kind. parse_api_error and
 * is_oauth_error_body read a body through the SAX handler ErrorFields, which keeps only three
 * top-level string members. KIND_NAMES is the one table behind both kind_name and kind_named.
 */
#include "error.hpp"

#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text.hpp"

namespace quorvanta {

CliError CliError::api(std::uint16_t status, std::string code, std::string message) {
  CliError e(Kind::Api, std::move(message));
  e.status_ = status;
  e.code_ = std::move(code);
  return e;
}

// Example: 429 becomes RateLimited and drops its code, 503 falls in the 5xx range and becomes
// Server, and 422 matches neither, so it becomes Api with its status and code kept.
CliError CliError::from_status(std::uint16_t status, std::string code, std::string message) {
  switch (status) {
    case 401:
      return auth(std::move(message));
    case 403:
      return forbidden(std::move(message));
    case 404:
      return not_found(std::move(message));
    case 409:
      return conflict(std::move(message));
    case 429:
      return rate_limited(std::move(message));
    default:
      break;
  }
  if (status >= 500 && status <= 599) return server(std::move(message));
  return api(status, std::move(code), std::move(message));
}

CliError CliError::from_io(const std::error_code& ec) {
  return other(ec.message());
}

std::string CliError::display() const {
  switch (kind_) {
    case Kind::Auth:
      return "authentication error: " + message_;
    case Kind::Forbidden:
      return "forbidden: " + message_;
    case Kind::NotFound:
      return "not found: " + message_;
    case Kind::Conflict:
      return "conflict: " + message_;
    case Kind::RateLimited:
      return "rate limited: " + message_;
    case Kind::Network:
      return "network error: " + message_;
    case Kind::Server:
      return "server error: " + message_;
    case Kind::Usage:
    case Kind::Api:
    case Kind::Other:
      break;
  }
  return message_;
}

int CliError::exit_code() const {
  switch (kind_) {
    case Kind::Usage:
      return 2;
    case Kind::Auth:
      return 3;
    case Kind::Forbidden:
      return 4;
    case Kind::NotFound:
      return 5;
    case Kind::Conflict:
      return 6;
    case Kind::RateLimited:
      return 7;
    case Kind::Network:
      return 8;
    case Kind::Server:
      return 9;
    // Statuses below 400 wrap around in unsigned 16-bit arithmetic and land on 9.
    case Kind::Api:
      // Example: 422 gives 22, under 100, so exit 1; 503 gives 103, so 9; 399 wraps to 65535, so
      // 9.
      return static_cast<std::uint16_t>(status_ - 400) < 100 ? 1 : 9;
    case Kind::Other:
      return 1;
  }
  return 1;
}

namespace {

constexpr std::pair<CliError::Kind, const char*> KIND_NAMES[] = {
    {CliError::Kind::Usage, "Usage"},
    {CliError::Kind::Auth, "Auth"},
    {CliError::Kind::Forbidden, "Forbidden"},
    {CliError::Kind::NotFound, "NotFound"},
    {CliError::Kind::Conflict, "Conflict"},
    {CliError::Kind::RateLimited, "RateLimited"},
    {CliError::Kind::Network, "Network"},
    {CliError::Kind::Server, "Server"},
    {CliError::Kind::Api, "Api"},
    {CliError::Kind::Other, "Other"},
};

}  // namespace

const char* CliError::kind_name(Kind kind) {
  for (const auto& [k, name] : KIND_NAMES) {
    if (k == kind) return name;
  }
  // Reached only by a value cast from outside the enumeration, since every listed kind returns in
  // the loop.
  return "Other";
}

std::optional<CliError::Kind> CliError::kind_named(std::string_view name) {
  for (const auto& [k, n] : KIND_NAMES) {
    if (name == n) return k;
  }
  return std::nullopt;
}

CliError CliError::of_kind(Kind kind, std::uint16_t status, std::string code, std::string message) {
  if (kind == Kind::Api) return api(status, std::move(code), std::move(message));
  // Every other kind keeps only its message: status stays 0 and code empty, as the factories leave
  // them.
  return {kind, std::move(message)};
}

std::string CliError::debug() const {
  const char* name = kind_name(kind_);
  // The message is dumped as a quoted JSON string; invalid UTF-8 is replaced instead of throwing,
  // so debug does not fail on a server's bytes.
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

// The string members of an error body's top-level object that name its code
// and message, read without building the body's value: an error body can be
// as large as any answer, and its message is all that is kept of it.
class ErrorFields {
 public:
  // A key's index here is its field's index: field(2) is "error", and parse_api_error takes the
  // first present one, in this order, as the message.
  static constexpr const char* KEYS[] = {"error_description", "message", "error"};

  bool is_object() const { return object_; }
  std::optional<std::string>& field(std::size_t i) { return fields_[i]; }

  bool null() { return other_value(); }
  bool boolean(bool) { return other_value(); }
  bool number_integer(std::int64_t) { return other_value(); }
  bool number_unsigned(std::uint64_t) { return other_value(); }
  bool number_float(double, const std::string&) { return other_value(); }
  bool binary(nlohmann::json::binary_t&) { return other_value(); }
  bool string(std::string& s) {
    // Of equal keys the last counts, whatever its type.
    if (depth_ == 1 && pending_ < std::size(KEYS)) fields_[pending_] = std::move(s);
    pending_ = NONE;
    return true;
  }
  // Every key first clears the pending slot, so a key not listed leaves the value after it
  // unrecorded; keys below depth 1 never select a field.
  bool key(std::string& k) {
    pending_ = NONE;
    if (depth_ != 1) return true;
    for (std::size_t i = 0; i < std::size(KEYS); ++i) {
      if (k == KEYS[i]) pending_ = i;
    }
    return true;
  }
  // Only an object at depth 0 marks the body as an object; a top-level array or scalar leaves
  // object_ false.
  bool start_object(std::size_t) {
    if (depth_ == 0) object_ = true;
    return open();
  }
  bool start_array(std::size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Returning false makes sax_parse stop and report failure, which both callers treat as a body
  // that is not JSON.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  static constexpr std::size_t NONE = static_cast<std::size_t>(-1);

  // A non-string value under a chosen key resets that field, so {"message": 5} leaves no message.
  bool other_value() {
    if (depth_ == 1 && pending_ < std::size(KEYS)) fields_[pending_].reset();
    pending_ = NONE;
    return true;
  }
  // An object or array given as a member's value counts as a non-string value for its key before
  // the depth grows.
  bool open() {
    other_value();
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::optional<std::string> fields_[std::size(KEYS)];
  std::size_t pending_ = NONE;
  std::size_t depth_ = 0;
  bool object_ = false;
};

}  // namespace

std::pair<std::string, std::string> error_body_too_large(std::size_t size) {
  return {"error", fmt::format("the error answer is too large to process: it holds {}, more "
                               "than the {} allowed",
                               mib_text_over(size, MAX_ERROR_BODY), mib_text(MAX_ERROR_BODY))};
}

bool is_oauth_error_body(std::string_view body) {
  // As parse_api_error: a byte-order mark or a NUL byte makes the body text, not JSON.
  if (body.size() > MAX_ERROR_BODY || body.starts_with("\xEF\xBB\xBF") ||
      body.find('\0') != std::string_view::npos) {
    return false;
  }
  ErrorFields fields;
  // A body that is not valid JSON, or is JSON but not an object, is not an OAuth error.
  if (!nlohmann::json::sax_parse(body, &fields) || !fields.is_object()) return false;
  const auto& error = fields.field(2);
  return error && !error->empty();
}

std::pair<std::string, std::string> parse_api_error(std::string body) {
  if (body.size() > MAX_ERROR_BODY) return error_body_too_large(body.size());
  // The JSON reader skips a leading byte-order mark and stops at a NUL byte,
  // but a body with either is not JSON: it is shown as text like any other.
  const bool not_json = body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string::npos;
  ErrorFields fields;
  if (not_json || !nlohmann::json::sax_parse(body, &fields)) {
    const std::string_view trimmed = trim_unicode_space(body);
    // A body of only whitespace gets the fixed message "request failed".
    if (trimmed.empty()) return {"error", "request failed"};
    // Cut in place: the text is not copied.
    const auto start = static_cast<std::size_t>(trimmed.data() - body.data());
    body.resize(start + trimmed.size());
    body.erase(0, start);
    return {"error", std::move(body)};
  }
  // Valid JSON that is not an object, such as an array or a number, is shown whole as its text.
  if (!fields.is_object()) return {"error", std::move(body)};
  std::string code = "error";
  if (auto& error = fields.field(2)) code = *error;
  // The message is the first present of error_description, message and error, so
  // {"error":"invalid_grant","error_description":"expired"} gives (invalid_grant, expired).
  for (std::size_t i = 0; i < std::size(ErrorFields::KEYS); ++i) {
    if (auto& message = fields.field(i)) return {std::move(code), std::move(*message)};
  }
  // An object with none of the three as strings shows the whole body as its message.
  return {std::move(code), std::move(body)};
}

}  // namespace quorvanta
