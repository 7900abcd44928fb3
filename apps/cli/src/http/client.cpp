#include "http/client.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "platform/env.hpp"
#include "platform/running_time.hpp"
#include "platform/runtime.hpp"
#include "text.hpp"

namespace quorvanta::http {

namespace {

constexpr std::string_view LOG_TARGET = "http";
constexpr std::string_view REDACTED = "[redacted]";

bool is_token_char(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// CR or LF would end the header early and let the rest pass as headers or
// as a request of its own; NUL ends it in libcurl's C strings; the other
// control characters (C0 and DEL) are refused as well, as servers and proxies
// treat them each in their own way.
bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

bool valid_header(const Header& h) {
  if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), [](char c) {
        return is_token_char(static_cast<unsigned char>(c));
      })) {
    return false;
  }
  return valid_header_value(h.value);
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_sensitive(std::string_view name, const std::vector<std::string>& extra) {
  // Cookies are sessions: as good as a bearer token to whoever reads the log.
  for (std::string_view always : {"authorization", "proxy-authorization", "set-cookie", "cookie"}) {
    if (equals_ignoring_ascii_case(name, always)) return true;
  }
  return std::any_of(extra.begin(), extra.end(),
                     [&](const std::string& s) { return equals_ignoring_ascii_case(name, s); });
}

// An absolute http or https URL with a host; anything else cannot become a request.
bool usable_url(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return false;
  std::string scheme = ascii_lower(parsed->scheme());
  return (scheme == "http" || scheme == "https") && parsed->has_authority() &&
         !parsed->host().empty();
}

// Which of the user-facing kinds a libcurl result that left no answer is.
FailureKind failure_kind(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_NOT_BUILT_IN:
      return FailureKind::Builder;
    case CURLE_TOO_MANY_REDIRECTS:
      return FailureKind::Redirect;
    case CURLE_READ_ERROR:
    case CURLE_WRITE_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
      return FailureKind::Body;
    default:
      return FailureKind::Request;
  }
}

// ---- one transfer's state, shared with libcurl's callbacks ----

// Why a callback stopped the transfer. Kept as a value, not a text: the
// failure path of a callback must not allocate.
enum class Abort : std::uint8_t { None, BodyLimit, OutOfMemory };

// No exception may unwind through libcurl's C frames: every callback catches
// its own, records why, and stops the transfer with an error.
struct Transfer {
  const platform::CancelFlag* cancel = nullptr;
  std::chrono::milliseconds finish_after_cancel{0};
  // The time run since the cancel flag was first seen raised: what a
  // cancelled transfer may still finish does not count a stop of the process
  // either, as an answer that came meanwhile must still be read.
  std::optional<platform::RunningTime> cancelled_for;
  // The request's time limit (none: no limit), counted by the transfer
  // itself rather than by libcurl: a stop of the process is not counted.
  std::optional<std::chrono::milliseconds> time_limit;
  platform::RunningTime run_time{std::chrono::steady_clock::now()};
  bool timed_out = false;
  // Of the body, as the last progress call reported them (0: not known).
  curl_off_t received = 0;
  curl_off_t expected = 0;
  std::vector<std::string> sensitive_names;
  std::size_t body_limit = 0;
  Pairs headers;
  std::string body;
  int head_status = 0;
  std::string head_reason;
  bool head_complete = false;
  Abort abort = Abort::None;
};

std::string byte_size_text(std::size_t bytes) {
  constexpr std::size_t KIB = 1024, MIB = 1024 * KIB;
  if (bytes >= MIB && bytes % MIB == 0) return fmt::format("{} MiB", bytes / MIB);
  if (bytes >= KIB && bytes % KIB == 0) return fmt::format("{} KiB", bytes / KIB);
  return fmt::format("{} bytes", bytes);
}

// Returning anything but `size * count` from a write or header callback makes
// libcurl end the transfer with CURLE_WRITE_ERROR.
std::size_t abort_transfer(Transfer* t, Abort why) noexcept {
  t->abort = why;
  return 0;
}

// Room for the whole body at once when the head announces its length (within
// the limit): a large answer then never lies in memory twice while its buffer
// grows. A length that turns out wrong only costs a later growth.
void reserve_announced(Transfer& t) {
  for (const auto& [name, value] : t.headers) {
    if (!equals_ignoring_ascii_case(name, "Content-Length")) continue;
    std::size_t length = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc() && end == value.data() + value.size() && length <= t.body_limit) {
      t.body.reserve(length);
    }
    return;
  }
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (n > t->body_limit - t->body.size()) return abort_transfer(t, Abort::BodyLimit);
  try {
    if (t->body.empty()) reserve_announced(*t);
    t->body.append(data, n);
  } catch (...) {
    return abort_transfer(t, Abort::OutOfMemory);
  }
  return n;
}

void record_header_line(Transfer& t, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new response head: an interim 1xx answer's headers do not count.
    t.headers.clear();
    t.head_complete = false;
    // "HTTP/1.1 200 OK" or "HTTP/2 200": the status is the second word.
    auto space = line.find(' ');
    std::string_view code = space == std::string_view::npos ? "" : line.substr(space + 1, 3);
    t.head_status = 0;
    for (char c : code) {
      if (c < '0' || c > '9') break;
      t.head_status = t.head_status * 10 + (c - '0');
    }
    // "HTTP/1.1 404 Not Found": the phrase is whatever follows the code.
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    t.head_reason = rest.size() > 4 ? std::string(trim_ascii(rest.substr(4))) : std::string();
  } else if (trim_ascii(line).empty()) {
    if (t.head_status >= 200) t.head_complete = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t.headers.emplace_back(std::string(trim_ascii(line.substr(0, colon))),
                           std::string(trim_ascii(line.substr(colon + 1))));
  }
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto* t = static_cast<Transfer*>(user);
  try {
    record_header_line(*t, std::string_view(data, size * count));
  } catch (...) {
    return abort_transfer(t, Abort::OutOfMemory);
  }
  return size * count;
}

// Whether the request has used up its time. The transfer is looked at every
// few tens of milliseconds while it runs (see perform), so a gap of
// NOT_RUNNING_GAP is time the process did not run: that time is not the
// server's, and an answer that came meanwhile waits in the socket.
bool out_of_time(Transfer& t, std::chrono::steady_clock::time_point now) noexcept {
  return t.time_limit && t.run_time.look(now) >= *t.time_limit;
}

// Whether the transfer is to stop now: it ran out of time, or it was
// cancelled and what it may finish after that has had its time.
bool stops(Transfer& t) noexcept {
  const auto now = std::chrono::steady_clock::now();
  if (out_of_time(t, now)) {
    t.timed_out = true;
    return true;
  }
  if (!t.cancel->load()) return false;
  if (!t.cancelled_for) t.cancelled_for.emplace(now);
  return t.cancelled_for->look(now) >= t.finish_after_cancel;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<Transfer*>(user);
  t->received = dlnow;
  t->expected = dltotal;
  return stops(*t) ? 1 : 0;
}

void log_curl_debug(curl_infotype type, std::string_view data, const Transfer& t) {
  DebugKind kind;
  switch (type) {
    case CURLINFO_TEXT:
      kind = DebugKind::Text;
      break;
    case CURLINFO_HEADER_OUT:
      kind = DebugKind::HeaderOut;
      break;
    case CURLINFO_HEADER_IN:
      kind = DebugKind::HeaderIn;
      break;
    default:
      return;  // bodies and TLS records are never logged
  }
  for (const auto& line : debug_log_lines(kind, data, t.sensitive_names)) {
    log_event(LogLevel::Debug, LOG_TARGET, line);
  }
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) noexcept {
  try {
    log_curl_debug(type, std::string_view(data, size), *static_cast<Transfer*>(user));
  } catch (...) {
    // A log line that cannot be built is dropped; the transfer goes on.
  }
  return 0;
}

// libcurl's entry points, loaded at the first transfer: libcurl and the thirty
// libraries it brings (TLS, LDAP, SSH, IDN, …) then cost nothing to the many
// commands that send no request (help, version, completion, config).
struct Curl {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

Curl CURL_API{};

template <class F>
bool bind(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(library, name));
  return slot != nullptr;
}

constexpr const char* LIBCURL = "libcurl.so.4";

// Why libcurl could not be loaded, once that has been tried and failed: the
// program cannot send anything then, which no retry or setting changes.
std::optional<std::string> load_failure;
// Who is told of it: set once by main, before any request.
LoadFailureHandler load_failure_handler = nullptr;

// Loads libcurl (never unloaded: its global state lives to the end) and
// initialises it; the error says what failed.
std::expected<void, std::string> load_libcurl() {
  void* library = ::dlopen(LIBCURL, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    load_failure = why != nullptr ? why : "unknown error";
    return std::unexpected("cannot load libcurl: " + *load_failure);
  }
  Curl c{};
  const char* missing = nullptr;
  auto need = [&](const char* name, auto& slot) {
    if (missing == nullptr && !bind(library, name, slot)) missing = name;
  };
  need("curl_global_init", c.global_init);
  need("curl_easy_init", c.easy_init);
  need("curl_easy_setopt", c.easy_setopt);
  need("curl_easy_getinfo", c.easy_getinfo);
  need("curl_easy_cleanup", c.easy_cleanup);
  need("curl_easy_strerror", c.easy_strerror);
  need("curl_slist_append", c.slist_append);
  need("curl_slist_free_all", c.slist_free_all);
  need("curl_multi_init", c.multi_init);
  need("curl_multi_add_handle", c.multi_add_handle);
  need("curl_multi_remove_handle", c.multi_remove_handle);
  need("curl_multi_perform", c.multi_perform);
  need("curl_multi_poll", c.multi_poll);
  need("curl_multi_info_read", c.multi_info_read);
  need("curl_multi_cleanup", c.multi_cleanup);
  if (missing != nullptr) {
    load_failure = fmt::format("it has no entry point {}", missing);
    return std::unexpected("cannot load libcurl: " + *load_failure);
  }
  CURLcode result = c.global_init(CURL_GLOBAL_DEFAULT);
  if (result != CURLE_OK) return std::unexpected(std::string(c.easy_strerror(result)));
  CURL_API = c;
  return {};
}

struct EasyDeleter {
  void operator()(CURL* h) const { CURL_API.easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { CURL_API.slist_free_all(l); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { CURL_API.multi_cleanup(m); }
};

// For the end-to-end tests alone, which cannot wait a minute for a time-out:
// a shorter total timeout of the configured client, in milliseconds. Not a
// user setting: it never lengthens the 60 s (test_time_limit).
constexpr const char* TEST_REQUEST_TIMEOUT_VAR = "QUORVANTA_TEST_REQUEST_TIMEOUT_MS";

std::chrono::milliseconds request_timeout() {
  return platform::test_time_limit(TEST_REQUEST_TIMEOUT_VAR, REQUEST_TIMEOUT);
}

}  // namespace

// ---- client -------------------------------------------------------------------------

void on_libcurl_load_failure(LoadFailureHandler handler) {
  load_failure_handler = handler;
}

std::expected<void, std::string> global_init() {
  static std::once_flag once;
  static std::expected<void, std::string> result;
  std::call_once(once, [] { result = load_libcurl(); });
  return result;
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create() {
  ClientSettings settings;
  settings.user_agent = USER_AGENT;
  settings.total_timeout = request_timeout();
  // libcurl does not read these itself; users behind a corporate CA rely on them.
  auto roots = platform::trust_roots_from_env();
  settings.ca_file = std::move(roots.ca_file);
  settings.ca_path = std::move(roots.ca_path);
  return create(std::move(settings));
}

ClientSettings plain_settings() {
  ClientSettings settings;
  auto roots = platform::trust_roots_from_env();
  settings.ca_file = std::move(roots.ca_file);
  settings.ca_path = std::move(roots.ca_path);
  return settings;
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(
    ClientSettings settings) {
  // libcurl and its TLS library are set up by the first transfer, not here:
  // every command builds a client, and most of those that send nothing
  // would pay for it at each start.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings)));
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// A request that ended without an answer. The URL is not shown for one that
// could not be built; the caller's own URL and query are kept for its errors.
std::unexpected<HttpFailure> failure(const Request& request, const std::string& url,
                                     std::string_view detail,
                                     FailureKind kind = FailureKind::Request) {
  HttpFailure out{kind, kind == FailureKind::Builder ? std::string() : url, 0, "",
                  std::string(detail)};
  out.requested_url = append_query(request.url, request.query);
  return std::unexpected(std::move(out));
}

// The request's header lines as libcurl takes them, each checked before
// anything is sent. The names of sensitive ones go to the transfer, which
// keeps their values out of the log.
std::expected<HeaderList, HttpFailure> header_list(const Request& request,
                                                   const ClientSettings& settings,
                                                   const std::string& url, Transfer& t) {
  auto failed = [&](std::string_view detail, FailureKind kind = FailureKind::Request) {
    return failure(request, url, detail, kind);
  };
  bool has_content_type = false;
  HeaderList list;
  auto add_line = [&](const std::string& line) {
    curl_slist* next = CURL_API.slist_append(list.get(), line.c_str());
    if (next == nullptr) return false;
    list.release();
    list.reset(next);
    return true;
  };
  if (settings.user_agent && !valid_header_value(*settings.user_agent)) {
    return failed("invalid HTTP header `User-Agent`", FailureKind::Builder);
  }
  for (const auto& h : request.headers) {
    if (!valid_header(h)) {
      return failed(fmt::format("invalid HTTP header `{}`", h.name), FailureKind::Builder);
    }
    if (h.sensitive) t.sensitive_names.push_back(ascii_lower(h.name));
    if (equals_ignoring_ascii_case(h.name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!add_line(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return failed("out of memory");
    }
  }
  if (request.body && !request.body->content_type.empty() && !has_content_type) {
    // The type often comes from a server (an attachment's), so it is checked
    // like every other header value.
    if (!valid_header_value(request.body->content_type)) {
      return failed("invalid HTTP header `Content-Type`", FailureKind::Builder);
    }
    if (!add_line("Content-Type: " + request.body->content_type)) return failed("out of memory");
    has_content_type = true;
  }
  // libcurl would otherwise label every POST as a form.
  if (!has_content_type && !add_line("Content-Type:")) return failed("out of memory");
  // No "Expect: 100-continue" round trip for larger bodies.
  if (!add_line("Expect:")) return failed("out of memory");
  return list;
}

// The transfer's options: the URL, the client's settings (user agent,
// timeout, trust roots, body limit), the header lines and the callbacks that
// fill `t`. The method and body are set_method_and_body's.
std::expected<void, HttpFailure> configure_transfer(CURL* h, const Request& request,
                                                    const ClientSettings& settings,
                                                    const std::string& url, curl_slist* headers,
                                                    Transfer& t, char* errbuf) {
  CURL_API.easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  CURL_API.easy_setopt(h, CURLOPT_URL, url.c_str());
  CURL_API.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  CURL_API.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  CURL_API.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  CURL_API.easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (settings.user_agent) CURL_API.easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent->c_str());
  std::optional<std::chrono::milliseconds> timeout = settings.total_timeout;
  if (request.timeout && (!timeout || *request.timeout < *timeout)) timeout = request.timeout;
  // To libcurl a zero timeout means none at all; to our callers it means no time.
  if (timeout && timeout->count() <= 0) {
    return failure(request, url, "Operation timed out after 0 milliseconds");
  }
  // Not libcurl's CURLOPT_TIMEOUT_MS, which counts the time the process was
  // stopped too: the transfer keeps the time itself (stops).
  t.time_limit = timeout;
  // An announced length beyond the limit fails before any of the body is read.
  CURL_API.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.body_limit));
  if (settings.ca_file) CURL_API.easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str());
  if (settings.ca_path) CURL_API.easy_setopt(h, CURLOPT_CAPATH, settings.ca_path->c_str());
  CURL_API.easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  CURL_API.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  CURL_API.easy_setopt(h, CURLOPT_WRITEDATA, &t);
  CURL_API.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  CURL_API.easy_setopt(h, CURLOPT_HEADERDATA, &t);
  CURL_API.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  CURL_API.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  CURL_API.easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (log_enabled(LogLevel::Debug, LOG_TARGET)) {
    CURL_API.easy_setopt(h, CURLOPT_VERBOSE, 1L);
    CURL_API.easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    CURL_API.easy_setopt(h, CURLOPT_DEBUGDATA, &t);
  }
  return {};
}

void set_method_and_body(CURL* h, const Request& request) {
  if (request.body) {
    CURL_API.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->bytes.size()));
    CURL_API.easy_setopt(h, CURLOPT_POSTFIELDS, request.body->bytes.data());
    if (request.method != "POST")
      CURL_API.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    CURL_API.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    CURL_API.easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "POST") {
    CURL_API.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    CURL_API.easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else {
    CURL_API.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

// A time-out in libcurl's words, with the time the transfer ran.
std::string timed_out_text(CURL* h, const Transfer& t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.run_time.ran()).count();
  curl_off_t connected = 0;
  CURL_API.easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
  if (connected == 0) return fmt::format("Connection timed out after {} milliseconds", ms);
  if (t.expected > 0) {
    return fmt::format("Operation timed out after {} milliseconds with {} out of {} bytes received",
                       ms, t.received, t.expected);
  }
  return fmt::format("Operation timed out after {} milliseconds with {} bytes received", ms,
                     t.received);
}

// What the finished transfer left: the answer (noting a body cut after the
// head), or why there is none.
ExchangeResult collect_response(CURL* h, CURLcode code, Transfer& t, const char* errbuf,
                                const Request& request, const std::string& url) {
  if (t.abort != Abort::None || code == CURLE_FILESIZE_EXCEEDED) {
    std::string().swap(t.body);  // give the memory back before anything else
    if (t.abort == Abort::OutOfMemory) {
      return failure(request, url, "out of memory while reading the response", FailureKind::Body);
    }
    return failure(
        request, url,
        fmt::format("the response body exceeds the limit of {}", byte_size_text(t.body_limit)),
        FailureKind::Body);
  }
  if (t.timed_out) code = CURLE_OPERATION_TIMEDOUT;
  std::string detail = t.timed_out                         ? timed_out_text(h, t)
                       : code == CURLE_ABORTED_BY_CALLBACK ? "operation cancelled"
                       : errbuf[0] != '\0'                 ? std::string(errbuf)
                                                           : CURL_API.easy_strerror(code);
  if (code != CURLE_OK && !t.head_complete)
    return failure(request, url, detail, failure_kind(code));

  long status = 0;
  CURL_API.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  Response response;
  response.status = static_cast<std::uint16_t>(status);
  response.reason = std::move(t.head_reason);
  response.headers = std::move(t.headers);
  response.body = std::move(t.body);
  if (code != CURLE_OK) {
    response.body_error = redact_url_credentials(
        fmt::format("error reading the response body from {}: {}", url, detail));
  }
  return response;
}

// The longest a transfer waits on the network before it looks at its cancel
// flag again. libcurl's own loop calls the progress callback only about once
// a second while nothing arrives, which is too slow for Ctrl-C.
constexpr int CANCEL_POLL_MS = 20;

// Runs the transfer as curl_easy_perform would, but in a loop of our own that
// stops within CANCEL_POLL_MS of the flag being raised (and the request's
// finish_after_cancel having passed) or of the request's time running out.
CURLcode perform(CURL* h, Transfer& t) {
  t.run_time = platform::RunningTime(std::chrono::steady_clock::now());
  std::unique_ptr<CURLM, MultiDeleter> multi(CURL_API.multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (CURL_API.multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    CURLMcode step = CURL_API.multi_perform(multi.get(), &running);
    if (step == CURLM_OK && running == 0) {
      int left = 0;
      while (CURLMsg* msg = CURL_API.multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
      }
      break;
    }
    if (step == CURLM_OK && stops(t)) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (step == CURLM_OK)
      step = CURL_API.multi_poll(multi.get(), nullptr, 0, CANCEL_POLL_MS, nullptr);
    if (step != CURLM_OK) {
      result = step == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
      break;
    }
  }
  CURL_API.multi_remove_handle(multi.get(), h);
  return result;
}

}  // namespace

ExchangeResult HttpClient::exchange(const Request& request,
                                    const platform::CancelFlag& cancel) const {
  // Values go into paths as typed; the URL carries them encoded.
  const std::string url = append_query(encode_url(request.url), request.query);
  if (!usable_url(url)) return failure(request, url, "invalid URL", FailureKind::Builder);

  Transfer t;
  t.cancel = &cancel;
  t.finish_after_cancel = request.finish_after_cancel;
  t.body_limit = settings_.max_body_bytes;
  // Before anything of libcurl's is used, its own header list included.
  if (auto init = global_init(); !init) return failure(request, url, init.error());
  auto headers = header_list(request, settings_, url, t);
  if (!headers) return std::unexpected(std::move(headers.error()));

  std::unique_ptr<CURL, EasyDeleter> easy(CURL_API.easy_init());
  if (!easy) return failure(request, url, "failed to initialise libcurl");
  CURL* h = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {};
  if (auto configured = configure_transfer(h, request, settings_, url, headers->get(), t, errbuf);
      !configured) {
    return std::unexpected(std::move(configured.error()));
  }
  set_method_and_body(h, request);

  CURLcode code = perform(h, t);
  return collect_response(h, code, t, errbuf, request, url);
}

namespace {

// libcurl (and OpenSSL beneath it) is set up on the calling thread, before the
// first blocking thread starts: OpenSSL's exit-time cleanup then comes after
// those threads are joined, so their per-thread state is freed, not leaked.
// A libcurl that cannot be loaded is a broken installation, not a network
// error: the handler main sets ends the program as when it cannot start.
// Without a handler, and for any other failure, it shows in the transfer,
// which checks again.
void start_libcurl() {
  if (global_init() || !load_failure || load_failure_handler == nullptr) return;
  load_failure_handler(LIBCURL, *load_failure);
}

}  // namespace

// Not a coroutine itself: the closure is built in an ordinary frame and
// moved into the blocking work (g++ 12 mishandles init-captures of closures
// created inside a co_await expression).
boost::asio::awaitable<ExchangeResult> HttpClient::send(Request request) const {
  start_libcurl();
  return platform::run_blocking(
      [this, request = std::move(request)](const platform::CancelFlag& cancel) {
        return exchange(request, cancel);
      });
}

// ---- failures ---------------------------------------------------------------------

std::string HttpFailure::text() const {
  std::string out;
  switch (kind) {
    case FailureKind::Builder:
      out = "builder error";
      break;
    case FailureKind::Request:
      out = "error sending request";
      break;
    case FailureKind::Redirect:
      out = "error following redirect";
      break;
    case FailureKind::Body:
      out = "request or response body error";
      break;
    case FailureKind::Decode:
      return "error decoding response body";
    case FailureKind::Upgrade:
      out = "error upgrading connection";
      break;
    case FailureKind::Status:
      out =
          fmt::format("HTTP status {} error ({} {})", status < 500 ? "client" : "server", status,
                      !reason.empty()                   ? reason
                      : standard_reason(status).empty() ? std::string_view("<unknown status code>")
                                                        : standard_reason(status));
      break;
  }
  if (!url.empty()) out += redact_url_credentials(fmt::format(" for url ({})", url));
  return out;
}

std::string HttpFailure::request_text() const {
  // The URL may carry a password; an error is shown and may be pasted anywhere.
  return redact_url_credentials(fmt::format("request to {} failed: {}", requested_url, detail));
}

std::string status_with_reason(std::uint16_t status) {
  std::string_view reason = standard_reason(status);
  return fmt::format("{} {}", status,
                     reason.empty() ? std::string_view("<unknown status code>") : reason);
}

std::optional<HttpFailure> status_failure(const Response& response, std::string url) {
  if (response.status < 400 || response.status > 599) return std::nullopt;
  return HttpFailure{FailureKind::Status, std::move(url), response.status, response.reason, ""};
}

std::optional<HttpFailure> body_failure(const Response& response, std::string url) {
  if (!response.body_error) return std::nullopt;
  return HttpFailure{FailureKind::Body, std::move(url), 0, "", *response.body_error};
}

HttpFailure decode_failure(std::string detail) {
  return HttpFailure{FailureKind::Decode, "", 0, "", std::move(detail)};
}

std::string_view standard_reason(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> REASONS[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : REASONS) {
    if (code == status) return reason;
  }
  return {};
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (equals_ignoring_ascii_case(k, name)) return v;
  }
  return std::nullopt;
}

// ---- building requests ------------------------------------------------------------

Header bearer_auth(std::string_view token) {
  return {"Authorization", fmt::format("Bearer {}", token), true};
}

Header basic_auth(std::string_view id, std::string_view secret) {
  std::string joined;
  joined.reserve(id.size() + 1 + secret.size());
  joined.append(id).append(":").append(secret);
  return {"Authorization", "Basic " + base64_encode(joined), true};
}

Body form_body(const Pairs& pairs) {
  return {"application/x-www-form-urlencoded", form_encode_pairs(pairs)};
}

Body json_body(const nlohmann::json& value) {
  return {"application/json", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Body bytes_body(std::string content_type, std::string bytes) {
  return {std::move(content_type), std::move(bytes)};
}

std::string append_query(std::string_view url, const Pairs& query) {
  if (query.empty()) return std::string(url);
  // The query goes before a fragment, which is never sent anyway.
  std::string_view fragment;
  if (auto hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash);
    url = url.substr(0, hash);
  }
  std::string out(url);
  auto qmark = url.find('?');
  if (qmark == std::string_view::npos) {
    out += '?';
  } else if (qmark + 1 < url.size() && url.back() != '&') {
    out += '&';
  }
  out += form_encode_pairs(query);
  out += fragment;
  return out;
}

// ---- diagnostics ------------------------------------------------------------------

std::vector<std::string> debug_log_lines(DebugKind kind, std::string_view data,
                                         const std::vector<std::string>& sensitive_names) {
  const char* prefix = kind == DebugKind::Text ? "* " : kind == DebugKind::HeaderOut ? "> " : "< ";
  std::vector<std::string> lines;
  while (!data.empty()) {
    auto nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    std::string out = prefix;
    auto colon = line.find(':');
    if (kind != DebugKind::Text && colon != std::string_view::npos &&
        is_sensitive(trim_ascii(line.substr(0, colon)), sensitive_names)) {
      out.append(line.substr(0, colon + 1)).append(" ").append(REDACTED);
    } else {
      // A server's header must not drive the terminal the log goes to.
      out.append(strip_controls(decode_utf8_lossy(line)));
    }
    // libcurl's own notes quote proxy URLs from the environment.
    if (kind == DebugKind::Text) out = redact_url_credentials(std::move(out));
    lines.push_back(std::move(out));
  }
  return lines;
}

}  // namespace quorvanta::http
