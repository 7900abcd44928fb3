#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace quorvanta {

// The one error type of the program. Every fallible operation returns it inside
// std::expected; only the top of the program prints it.
class CliError {
 public:
  enum class Kind : std::uint8_t {
    Usage,
    Auth,
    Forbidden,
    NotFound,
    Conflict,
    RateLimited,
    Network,
    Server,
    Api,
    Other,
  };

  static CliError usage(std::string message) { return {Kind::Usage, std::move(message)}; }
  static CliError auth(std::string message) { return {Kind::Auth, std::move(message)}; }
  static CliError forbidden(std::string message) { return {Kind::Forbidden, std::move(message)}; }
  static CliError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static CliError conflict(std::string message) { return {Kind::Conflict, std::move(message)}; }
  static CliError rate_limited(std::string message) {
    return {Kind::RateLimited, std::move(message)};
  }
  static CliError network(std::string message) { return {Kind::Network, std::move(message)}; }
  static CliError server(std::string message) { return {Kind::Server, std::move(message)}; }
  static CliError api(std::uint16_t status, std::string code, std::string message);
  static CliError other(std::string message) { return {Kind::Other, std::move(message)}; }
  // Other, with a message the program lays out on lines of its own (a parse
  // error that shows the offending line under its position). Any other
  // message is shown on one line, whatever line breaks the text it quotes holds.
  static CliError other_multiline(std::string message) {
    CliError error{Kind::Other, std::move(message)};
    error.multiline_ = true;
    return error;
  }

  // 401/403/404/409/429/5xx map to their kinds (the code is dropped); every
  // other status becomes Api.
  static CliError from_status(std::uint16_t status, std::string code, std::string message);
  // A file-system failure: Other with the operating system's text alone.
  static CliError from_io(const std::error_code& ec);
  // A transport failure of the HTTP client.
  static CliError from_http(std::string transport_error) {
    return network(std::move(transport_error));
  }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  std::uint16_t status() const { return status_; }
  const std::string& code() const { return code_; }
  bool multiline() const { return multiline_; }

  // What the human error line shows after "error: ".
  std::string display() const;
  int exit_code() const;
  // Developer representation, e.g. Api { status: 422, code: "x", message: "y" }.
  std::string debug() const;

  // The kind's stable name ("Auth", "RateLimited", ...), for records kept in
  // files: a name still means the same kind when the enumeration changes.
  static const char* kind_name(Kind kind);
  static std::optional<Kind> kind_named(std::string_view name);
  // The error of a kind read back from such a record, as its factory builds
  // it: only Api keeps a status and a code.
  static CliError of_kind(Kind kind, std::uint16_t status, std::string code, std::string message);

  friend bool operator==(const CliError&, const CliError&) = default;

 private:
  CliError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::uint16_t status_ = 0;
  std::string code_;
  bool multiline_ = false;
};

// The largest error body that is read for its message. Showing a message
// takes several times its size (its display form, its escaped form: a DEL
// byte is shown as four characters), and no real error message comes near it.
inline constexpr std::size_t MAX_ERROR_BODY = std::size_t{16} * 1024 * 1024;

// Reads an HTTP error body into (code, message); never fails. The body is
// taken by value: a message that is the whole body is the body moved, not a
// copy of it. A body over MAX_ERROR_BODY is not read: its message is "the
// error answer is too large to process: it holds 20 MiB, more than the 16 MiB
// allowed" (the sizes as mib_text_over and mib_text give them).
std::pair<std::string, std::string> parse_api_error(std::string body);
// Whether an error body is an OAuth error (RFC 6749, 5.2): a JSON object
// whose "error" is a non-empty string. Read as parse_api_error reads, without
// building the body's value.
bool is_oauth_error_body(std::string_view body);
// That message for a body of `size` bytes.
std::pair<std::string, std::string> error_body_too_large(std::size_t size);

}  // namespace quorvanta
