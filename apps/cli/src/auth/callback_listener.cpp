#include "auth/callback_listener.hpp"

#include <memory>
#include <optional>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/encoding.hpp"
#include "text.hpp"

namespace quorvanta {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Reads until the request line is complete (a line feed arrived), the limit
// is reached, the peer stops sending, or the read timeout strikes; a request
// split across several packets is therefore never judged by its first part,
// and an idle connection gives its place back.
asio::awaitable<std::string> read_request_head(tcp::socket& stream,
                                               std::chrono::steady_clock::duration timeout) {
  asio::steady_timer timer(stream.get_executor(), timeout);
  std::string data;
  while (data.size() < CALLBACK_REQUEST_LIMIT && data.find('\n') == std::string::npos) {
    const std::size_t have = data.size();
    data.resize(CALLBACK_REQUEST_LIMIT);
    auto result =
        co_await (stream.async_read_some(
                      asio::buffer(data.data() + have, CALLBACK_REQUEST_LIMIT - have), use_tuple) ||
                  timer.async_wait(use_tuple));
    if (result.index() == 1) {
      data.resize(have);
      break;
    }
    auto [ec, n] = std::get<0>(result);
    data.resize(have + n);
    if (ec || n == 0) break;
  }
  co_return data;
}

// Discards what the peer has already sent beyond what was read, so that
// closing the connection does not reset it before the browser reads the page.
void drain_available(tcp::socket& stream) {
  boost::system::error_code ec;
  char scratch[4096];
  for (int rounds = 0; rounds < 16; ++rounds) {
    std::size_t ready = stream.available(ec);
    if (ec || ready == 0) return;
    stream.read_some(asio::buffer(scratch, std::min(ready, sizeof scratch)), ec);
    if (ec) return;
  }
}

std::string_view first_line(std::string_view text) {
  auto nl = text.find('\n');
  if (nl != std::string_view::npos) {
    text = text.substr(0, nl);
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  return text;
}

const std::string* first_value(const std::vector<QueryPair>& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace

std::expected<tcp::acceptor, CliError> open_callback_listener(
    const asio::any_io_executor& executor) {
  for (std::uint16_t port : CALLBACK_PORTS) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return acceptor;
  }
  return std::unexpected(CliError::other(fmt::format(
      "could not bind any CLI callback port ([{}, {}, {}]); close whatever is using them and retry",
      CALLBACK_PORTS[0], CALLBACK_PORTS[1], CALLBACK_PORTS[2])));
}

std::expected<Callback, std::string_view> judge_request_line(std::string_view request_line) {
  auto words = http::split_unicode_words(request_line);
  if (words.size() < 2) return std::unexpected(PAGE_BAD_REQUEST);
  std::string_view target = words[1];
  if (!target.starts_with("/callback")) return std::unexpected(PAGE_WAITING);

  auto pairs = parse_callback_query(target);
  const std::string* state = first_value(pairs, "state");
  Callback callback;
  if (state != nullptr) callback.state = *state;
  if (const std::string* error = first_value(pairs, "error")) {
    callback.error = *error;
    return callback;
  }
  const std::string* code = first_value(pairs, "code");
  if (code == nullptr || state == nullptr) return std::unexpected(PAGE_MISSING_CODE);
  callback.code = *code;
  return callback;
}

std::string_view callback_page(const std::expected<Callback, std::string_view>& verdict,
                               std::string_view expected_state) {
  if (!verdict) return verdict.error();
  // A refused callback must not tell the user that the sign-in worked.
  if (verdict->error || verdict->state != expected_state) return PAGE_FAILED;
  return PAGE_SIGNED_IN;
}

namespace {

// What the accept loop and the connections it serves share. All of them run
// on the listener's executor, which the program drives from one thread, so
// no lock is needed.
struct WaitState {
  explicit WaitState(const asio::any_io_executor& executor)
      : wake(executor, std::chrono::steady_clock::time_point::max()) {}

  std::optional<Callback> outcome;
  bool over = false;  // the wait has ended; a connection not yet started ends at once
  std::size_t active = 0;
  std::set<tcp::socket*> open;  // the connections being served
  // Never expires; cancelled to wake the accept loop when a connection ends
  // or the outcome is known. The loop re-checks both before every wait.
  asio::steady_timer wake;
};

// Counts one connection in for as long as it is served, however its
// coroutine ends, and wakes the accept loop when it is done.
class ServedConnection {
 public:
  ServedConnection(std::shared_ptr<WaitState> state, tcp::socket& stream)
      : state_(std::move(state)), stream_(stream) {
    state_->open.insert(&stream_);
  }
  ~ServedConnection() {
    boost::system::error_code ignored;
    stream_.shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close(ignored);
    state_->open.erase(&stream_);
    --state_->active;
    state_->wake.cancel();
  }
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

 private:
  std::shared_ptr<WaitState> state_;
  tcp::socket& stream_;
};

asio::awaitable<void> serve_connection(std::shared_ptr<WaitState> state, tcp::socket stream,
                                       std::string expected_state,
                                       std::chrono::steady_clock::duration read_timeout) {
  ServedConnection served(state, stream);
  if (state->over) co_return;
  std::string request = co_await read_request_head(stream, read_timeout);
  std::string text = http::decode_utf8_lossy(request);
  auto verdict = judge_request_line(first_line(text));
  if (state->outcome) co_return;  // the wait is over: this one gets no page
  drain_available(stream);
  const std::string_view page = callback_page(verdict, expected_state);
  co_await respond_callback_page(stream, page);
  if (verdict && !state->outcome) state->outcome = std::move(*verdict);
}

// Closes every connection still being served when the wait ends, however it
// ends, so that none outlives it.
struct CloseConnections {
  std::shared_ptr<WaitState> state;
  ~CloseConnections() {
    state->over = true;
    boost::system::error_code ignored;
    for (tcp::socket* s : state->open) s->close(ignored);
    state->wake.cancel();
  }
};

}  // namespace

asio::awaitable<std::expected<Callback, CliError>> wait_for_callback(
    tcp::acceptor& listener, std::string expected_state,
    std::chrono::steady_clock::duration read_timeout) {
  auto state = std::make_shared<WaitState>(listener.get_executor());
  CloseConnections closer{state};
  while (!state->outcome) {
    if (state->active >= CALLBACK_MAX_CONNECTIONS) {
      co_await state->wake.async_wait(use_tuple);
      continue;
    }
    auto next = co_await (listener.async_accept(use_tuple) || state->wake.async_wait(use_tuple));
    if (next.index() == 1) continue;  // woken: look at the state again
    auto& [ec, stream] = std::get<0>(next);
    if (ec) co_return std::unexpected(CliError::other("callback accept failed: " + ec.message()));
    ++state->active;  // counted down by the connection's ServedConnection
    asio::co_spawn(listener.get_executor(),
                   serve_connection(state, std::move(stream), expected_state, read_timeout),
                   asio::detached);
  }
  co_return std::move(*state->outcome);
}

asio::awaitable<std::expected<Callback, CliError>> wait_for_callback_within(
    tcp::acceptor& listener, std::string expected_state,
    std::chrono::steady_clock::duration deadline) {
  asio::steady_timer timer(listener.get_executor(), deadline);
  auto result =
      co_await (wait_for_callback(listener, std::move(expected_state), CALLBACK_READ_TIMEOUT) ||
                timer.async_wait(use_tuple));
  boost::system::error_code ignored;
  listener.close(ignored);
  if (result.index() == 1) {
    co_return std::unexpected(CliError::auth("timed out waiting for browser sign-in"));
  }
  co_return std::move(std::get<0>(result));
}

std::expected<std::string, CliError> check_callback(const Callback& callback,
                                                    std::string_view expected_state) {
  if (!callback.state || *callback.state != expected_state) {
    return std::unexpected(CliError::auth("state mismatch on callback (possible CSRF)"));
  }
  if (callback.error) {
    return std::unexpected(
        CliError::auth("authorization denied: " + strip_controls(*callback.error)));
  }
  return callback.code;
}

std::string callback_page_response(std::string_view message) {
  std::string page = fmt::format(
      "<!doctype html><html><head><meta charset=utf-8><title>Quorvanta CLI</title></head>"
      "<body style=\"font-family:system-ui;margin:4rem;text-align:center\">"
      "<h2>Quorvanta CLI</h2><p>{}</p></body></html>",
      message);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      page.size(), page);
}

asio::awaitable<void> respond_callback_page(tcp::socket& stream, std::string_view message) {
  std::string response = callback_page_response(message);
  // A browser that went away is no reason to stop waiting.
  co_await asio::async_write(stream, asio::buffer(response), use_tuple);
}

std::vector<QueryPair> parse_callback_query(std::string_view target) {
  auto qmark = target.find('?');
  if (qmark == std::string_view::npos) return {};
  std::string_view query = target.substr(qmark + 1);
  query = query.substr(0, query.find('?'));
  auto words = http::split_unicode_words(query);
  if (!words.empty()) query = words.front();

  std::vector<QueryPair> pairs;
  for (;;) {
    auto amp = query.find('&');
    pairs.push_back(split_query_pair(query.substr(0, amp)));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return pairs;
}

QueryPair split_query_pair(std::string_view piece) {
  auto eq = piece.find('=');
  std::string key = http::percent_decode(piece.substr(0, eq));
  std::string value =
      eq == std::string_view::npos ? std::string() : http::percent_decode(piece.substr(eq + 1));
  if (!is_valid_utf8(key)) key.clear();
  if (!is_valid_utf8(value)) value.clear();
  return {std::move(key), std::move(value)};
}

}  // namespace quorvanta
