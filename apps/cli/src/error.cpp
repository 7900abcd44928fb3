#include "error.hpp"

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
      return static_cast<std::uint16_t>(status_ - 400) < 100 ? 1 : 9;
    case Kind::Other:
      return 1;
  }
  return 1;
}

std::string CliError::debug() const {
  static constexpr const char* kNames[] = {"Usage",    "Auth",        "Forbidden", "NotFound",
                                           "Conflict", "RateLimited", "Network",   "Server",
                                           "Api",      "Other"};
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

std::pair<std::string, std::string> parse_api_error(const std::string& body) {
  // The JSON reader skips a leading byte-order mark and stops at a NUL byte,
  // but a body with either is not JSON: it is shown as text like any other.
  const bool not_json = body.starts_with("\xEF\xBB\xBF") || body.find('\0') != std::string::npos;
  nlohmann::json value = not_json ? nlohmann::json(nlohmann::json::value_t::discarded)
                                  : nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded()) {
    std::string message(trim_unicode_space(body));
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
