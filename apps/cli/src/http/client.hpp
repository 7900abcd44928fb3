#pragma once

// The HTTP client: libcurl's easy interface behind a small request/response
// record. The configured client of a run carries the program's user agent, a
// 60-second total timeout and the trust roots of the environment; redirects
// are never followed, so a bearer token never travels to another host.
// Proxies come from the environment, as libcurl reads them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "http/encoding.hpp"
#include "platform/cancel_flag.hpp"

namespace quorvanta::http {

inline constexpr const char* USER_AGENT = "quorvanta-cli/" QUORVANTA_VERSION;
// The total time the configured client allows one request. Like every
// timeout of a request, it does not count a stop of the process of
// platform::NOT_RUNNING_GAP (3 s) or more (Ctrl-Z, a paused container): an
// answer that arrived meanwhile is still read when it resumes. A shorter
// stop counts as time run.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT{60};

// The most of a response body that is kept; a larger one fails the transfer
// instead of exhausting memory.
inline constexpr std::size_t RESPONSE_BODY_LIMIT = std::size_t{256} * 1024 * 1024;

struct ClientSettings {
  std::optional<std::string> user_agent;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::string> ca_file;  // SSL_CERT_FILE
  std::optional<std::string> ca_path;  // SSL_CERT_DIR
  std::size_t max_body_bytes = RESPONSE_BODY_LIMIT;
};

// No user agent and no total timeout; the environment's trust roots, as
// every client of ours honours them.
ClientSettings plain_settings();

struct Header {
  std::string name;
  std::string value;
  // A sensitive value never reaches a log line. Authorization is always
  // treated as sensitive, whether marked or not.
  bool sensitive = false;
};

struct Body {
  std::string content_type;  // empty: no Content-Type header at all
  std::string bytes;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Pairs query;  // appended to the URL's query in order, form-encoded
  std::vector<Header> headers;
  std::optional<Body> body;
  // A limit for this transfer alone; the shorter of it and the client's wins.
  std::optional<std::chrono::milliseconds> timeout;
  // How long the transfer goes on once cancelled, for its answer: a request
  // that spends what only its answer replaces (a refresh token the identity
  // service rotates) must not lose that answer to a Ctrl-C. Counted as the
  // timeout is: a stop of the process of 3 s or more is not. Zero: it stops
  // at once.
  std::chrono::milliseconds finish_after_cancel{0};
};

struct Response {
  std::uint16_t status = 0;
  std::string reason;  // the status line's phrase as the server sent it; may be empty
  Pairs headers;       // of the final response, in the order received
  std::string body;    // the bytes as received
  // Set when the head arrived but the body could not be read in full (the
  // connection was cut, the timeout struck): `body` then holds only a part.
  std::optional<std::string> body_error;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8 text, invalid sequences replaced by U+FFFD.
  std::string text() const { return decode_utf8_lossy(body); }
};

// The kinds of failure a user is told about, one fixed phrase each.
enum class FailureKind : std::uint8_t {
  Builder,   // the request could not be built (an unusable URL, a bad header)
  Request,   // no answer: no connection, TLS failure, time-out
  Redirect,  // a redirect could not be followed
  Body,      // the answer's body could not be read in full
  Decode,    // the body is not what was expected (e.g. not JSON)
  Upgrade,   // a protocol upgrade was refused
  Status,    // an error status, 400 to 599
};

// Why one exchange failed. text() is what a user sees: the kind's phrase,
// the status for Status, and the URL where known; libcurl's own wording of
// the cause stays in `detail`.
struct HttpFailure {
  FailureKind kind = FailureKind::Request;
  std::string url;  // empty: not known (never shown for Decode)
  std::uint16_t status = 0;
  std::string reason;  // Status: the server's phrase, empty when it sent none
  std::string detail;
  // A failed transfer's URL and query as the caller gave them, before encoding.
  std::string requested_url = {};

  std::string text() const;
  // A failed transfer in the words of a command's error: "request to {url}
  // failed: {detail}" (e.g. "the response body exceeds the limit of 256 MiB"),
  // with the URL as requested and its password redacted.
  std::string request_text() const;
};

using ExchangeResult = std::expected<Response, HttpFailure>;

// The standard reason phrase of a status code; empty when it has none.
std::string_view standard_reason(std::uint16_t status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_with_reason(std::uint16_t status);
// A Status failure for an answer with a status from 400 to 599; none otherwise.
std::optional<HttpFailure> status_failure(const Response& response, std::string url);
// A Body failure when the answer's body was cut; none otherwise.
std::optional<HttpFailure> body_failure(const Response& response, std::string url);
// The failure of a body that did not decode (the decoder's words in `detail`).
HttpFailure decode_failure(std::string detail);

class HttpClient {
 public:
  // The program's configured client; the error is libcurl's text.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create();
  // A client with other settings (e.g. no user agent and no total timeout).
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(ClientSettings settings);

  const ClientSettings& settings() const { return settings_; }

  // One transfer on the calling thread; it stops early once `cancel` is
  // raised (after the request's finish_after_cancel).
  // A body longer than `max_body_bytes` fails it, whatever the status.
  ExchangeResult exchange(const Request& request, const platform::CancelFlag& cancel) const;
  // One transfer on the runtime's blocking threads. Cancelling the awaiting
  // operation stops the transfer within a few tens of milliseconds (after
  // the request's finish_after_cancel); the awaiting coroutine resumes with
  // the answer or the failure once the transfer has ended.
  boost::asio::awaitable<ExchangeResult> send(Request request) const;

 private:
  explicit HttpClient(ClientSettings settings) : settings_(std::move(settings)) {}
  ClientSettings settings_;
};

// Initialises libcurl once per process; the error is libcurl's text.
std::expected<void, std::string> global_init();

// Called, before the first transfer, when libcurl itself cannot be loaded
// (the library's name, why): nothing can be sent then. Set once, at start.
using LoadFailureHandler = void (*)(const char* library, const std::string& reason);
void on_libcurl_load_failure(LoadFailureHandler handler);

// ---- building requests ---------------------------------------------------------

// "Authorization: Bearer {token}".
Header bearer_auth(std::string_view token);
// "Authorization: Basic {base64(id:secret)}", id and secret joined as given.
Header basic_auth(std::string_view id, std::string_view secret);
// An application/x-www-form-urlencoded body of the pairs in order.
Body form_body(const Pairs& pairs);
// A compact JSON body (keys in the value's ascending order).
Body json_body(const nlohmann::json& value);
// Raw bytes with their content type.
Body bytes_body(std::string content_type, std::string bytes);

// `url` with the pairs appended to its query (after any query it has).
std::string append_query(std::string_view url, const Pairs& query);

// ---- diagnostics ------------------------------------------------------------------

enum class DebugKind : std::uint8_t { Text, HeaderOut, HeaderIn };

// The log lines for one chunk of libcurl's debug output: split into lines,
// prefixed "* ", "> " or "< ", with the value of every Authorization,
// Proxy-Authorization, Cookie and Set-Cookie header, and of every header named
// in `sensitive_names`, replaced by "[redacted]", and URL passwords in
// libcurl's own notes redacted.
std::vector<std::string> debug_log_lines(DebugKind kind, std::string_view data,
                                         const std::vector<std::string>& sensitive_names = {});

}  // namespace quorvanta::http
