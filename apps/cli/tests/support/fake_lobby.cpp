/*
 * Runs a loopback server for CLI tests on one background thread. Its io_context serves each
 * accepted connection as a single HTTP request: either routed by method and path to a registered
 * handler or, for a WebSocket upgrade, turned into a recorded LobbyConnection. Upgrades consume,
 * in priority order, the refusal counter, then the stall counter, then the next queued
 * LobbyScript, which play runs against the socket while read_all records the client's messages.
 * All state the test thread reads lives in Impl under its mutex; the public accessors return
 * copies, and wait_until polls them. Scripts and counters must be set before the connection they
 * are meant for arrives.
 */
#include "support/fake_lobby.hpp"

#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace quorvanta::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Timer errors are swallowed, so a cancelled wait returns early instead of throwing.
asio::awaitable<void> pause(std::chrono::milliseconds ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, ms);
  beast::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Copies every field in order, duplicates included.
template <class Fields>
HeaderList header_list(const Fields& fields) {
  HeaderList out;
  for (const auto& field : fields) {
    out.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

}  // namespace

// Keeps only text messages, in arrival order; binary, pong and close frames are left out.
std::vector<std::string> LobbyConnection::texts() const {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    if (f.kind == WsFrame::Kind::Text) out.push_back(f.data);
  }
  return out;
}

// Held by shared_ptr. The io thread uses a raw pointer to it, and the destructor joins that thread
// while Impl still exists.
struct FakeLobby::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;

  // Guards the members below. The io thread writes them, and test threads read them through
  // FakeLobby's accessors.
  mutable std::mutex mutex;
  // Entries are only appended, so a connection's index stays valid. Coroutines keep the index
  // rather than a reference, because push_back may reallocate.
  std::vector<LobbyConnection> connections;
  std::deque<LobbyScript> scripts;
  int refuse_status = 0;
  int refuse_count = 0;
  int stall_count = 0;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<RecordedRequest> requests;

  // Counts the text messages received so far on one connection, for AwaitTexts polling.
  std::size_t text_count(std::size_t index) {
    std::lock_guard lock(mutex);
    std::size_t n = 0;
    for (const auto& f : connections[index].frames) n += f.kind == WsFrame::Kind::Text;
    return n;
  }

  void record(std::size_t index, WsFrame::Kind kind, std::string data) {
    std::lock_guard lock(mutex);
    connections[index].frames.push_back({kind, std::move(data), Clock::now()});
  }

  // Stops on the first accept error, such as when the acceptor closes. Each connection runs
  // detached on the same single-threaded io_context, so handlers never run concurrently with one
  // another.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      beast::error_code ec;
      tcp::socket socket =
          co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // Reads exactly one request; a read error drops the connection without recording it.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    co_await http::async_read(stream, buffer, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    if (websocket::is_upgrade(req)) {
      co_await serve_websocket(std::move(stream), std::move(req));
    } else {
      co_await serve_http(stream, req);
    }
  }

  // Splits the target at the first '?': "/a?b=1" gives path "/a" and query "b=1", and a target
  // without '?' gives an empty query.
  static RecordedRequest recorded_request(const http::request<http::string_body>& req) {
    RecordedRequest recorded;
    recorded.method = std::string(req.method_string());
    std::string target(req.target());
    auto q = target.find('?');
    recorded.path = target.substr(0, q);
    recorded.query = q == std::string::npos ? "" : target.substr(q + 1);
    recorded.headers = header_list(req);
    recorded.body = req.body();
    return recorded;
  }

  // Records the request even when no route matches, then copies the handler so that it runs
  // outside the lock.
  asio::awaitable<void> serve_http(beast::tcp_stream& stream,
                                   const http::request<http::string_body>& req) {
    RecordedRequest recorded = recorded_request(req);
    Handler handler;
    {
      std::lock_guard lock(mutex);
      requests.push_back(recorded);
      if (auto it = routes.find({recorded.method, recorded.path}); it != routes.end()) {
        handler = it->second;
      }
    }
    FakeResponse answer =
        handler ? handler(recorded) : FakeResponse::json(404, R"({"error":"no_route"})");
    // The delay is awaited on the io thread but yields, so other connections keep being served
    // meanwhile.
    if (answer.delay_ms) co_await pause(std::chrono::milliseconds(*answer.delay_ms));
    http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
    res.set(http::field::content_type, answer.content_type);
    // These are set after the content type, so a handler's own Content-Type replaces it.
    for (const auto& [k, v] : answer.headers) res.set(k, v);
    res.body() = answer.body;
    // One request per connection: keep-alive is refused and the socket is shut down after the
    // write.
    res.keep_alive(false);
    res.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  // The connection is recorded before the decision is made, so refused and stalled upgrades appear
  // in connections too, each marked ended when finished.
  asio::awaitable<void> serve_websocket(beast::tcp_stream stream,
                                        http::request<http::string_body> req) {
    std::size_t index;
    int refuse = 0;
    bool stall = false;
    LobbyScript script;
    {
      std::lock_guard lock(mutex);
      index = connections.size();
      LobbyConnection connection;
      connection.upgrade = recorded_request(req);
      connection.opened = Clock::now();
      connections.push_back(std::move(connection));
      // Refusals take priority over stalls, and stalls over scripts. A connection with none of
      // these gets an empty script and only has its messages recorded.
      if (refuse_count > 0) {
        --refuse_count;
        refuse = refuse_status;
      } else if (stall_count > 0) {
        --stall_count;
        stall = true;
      } else if (!scripts.empty()) {
        script = std::move(scripts.front());
        scripts.pop_front();
      }
    }
    beast::error_code ec;
    // Never answers the upgrade; drains bytes until the client gives up.
    if (stall) {
      co_await discard_all(stream.socket());
      mark_ended(index);
      co_return;
    }
    // Answers with a plain HTTP status instead of 101.
    if (refuse != 0) {
      http::response<http::string_body> res{static_cast<http::status>(refuse), 11};
      res.body() = R"({"error":"refused"})";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
      stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      mark_ended(index);
      co_return;
    }
    websocket::stream<beast::tcp_stream> ws(std::move(stream));
    // Beast reports control frames here while a read is in progress; only received pongs and close
    // frames are recorded.
    ws.control_callback([this, index](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong)
        record(index, WsFrame::Kind::Pong, std::string(payload));
      if (kind == websocket::frame_type::close) record(index, WsFrame::Kind::Close, "");
    });
    co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      mark_ended(index);
      co_return;
    }
    // With IgnoreClient first, the raw socket is drained and no frames are parsed, so client
    // messages go unrecorded and its pings go unanswered.
    if (!script.empty() && script.front().kind == LobbyStep::Kind::IgnoreClient) {
      co_await (discard_all(beast::get_lowest_layer(ws).socket()) &&
                play(ws, index, std::move(script)));
    } else {
      // The && operator waits for both coroutines, so the connection ends only after the script
      // finishes and the client's side closes or fails.
      co_await (read_all(ws, index) && play(ws, index, std::move(script)));
    }
    mark_ended(index);
  }

  // Reads and drops whatever arrives until the client goes.
  static asio::awaitable<void> discard_all(tcp::socket& socket) {
    char chunk[4096];
    for (;;) {
      beast::error_code ec;
      co_await socket.async_read_some(asio::buffer(chunk),
                                      asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  void mark_ended(std::size_t index) {
    std::lock_guard lock(mutex);
    connections[index].ended = true;
  }

  // Uses a fresh buffer per message, so each recorded frame is one whole message. Any error,
  // including a normal close, ends the loop.
  asio::awaitable<void> read_all(websocket::stream<beast::tcp_stream>& ws, std::size_t index) {
    for (;;) {
      beast::flat_buffer buffer;
      beast::error_code ec;
      co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      record(index, ws.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary,
             beast::buffers_to_string(buffer.data()));
    }
  }

  // The error code is shared across steps: once a step fails, the rest of the script is skipped.
  asio::awaitable<void> play(websocket::stream<beast::tcp_stream>& ws, std::size_t index,
                             LobbyScript script) {
    beast::error_code ec;
    for (const auto& step : script) {
      switch (step.kind) {
        case LobbyStep::Kind::Text:
        case LobbyStep::Kind::Binary:
          // Sets the opcode for the next write only.
          ws.text(step.kind == LobbyStep::Kind::Text);
          co_await ws.async_write(asio::buffer(step.data),
                                  asio::redirect_error(asio::use_awaitable, ec));
          break;
        case LobbyStep::Kind::Ping:
          co_await ws.async_ping(websocket::ping_data(step.data.c_str()),
                                 asio::redirect_error(asio::use_awaitable, ec));
          break;
        case LobbyStep::Kind::Close:
          // Runs Beast's close handshake and ends the script.
          co_await ws.async_close(websocket::close_code::normal,
                                  asio::redirect_error(asio::use_awaitable, ec));
          co_return;
        // Written past Beast, so the stream does not consider itself closed and later steps still
        // run.
        case LobbyStep::Kind::CloseFrame: {
          // FIN and Close, two bytes of payload: the status 1000 (normal).
          static const std::string close_frame("\x88\x02\x03\xe8", 4);
          co_await asio::async_write(beast::get_lowest_layer(ws).socket(),
                                     asio::buffer(close_frame),
                                     asio::redirect_error(asio::use_awaitable, ec));
          break;
        }
        case LobbyStep::Kind::IgnoreClient:
          break;
        case LobbyStep::Kind::Drop:
          // An orderly shutdown, without any close frame.
          beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
          beast::get_lowest_layer(ws).socket().close(ec);
          co_return;
        // The header promises 256 bytes; with shorter data, the client is left mid-frame when the
        // socket closes.
        case LobbyStep::Kind::CutFrame: {
          // FIN and text, a 16-bit length of 256, no mask (frames from a server).
          std::string bytes = std::string("\x81\x7e\x01\x00", 4) + step.data;
          co_await asio::async_write(beast::get_lowest_layer(ws).socket(), asio::buffer(bytes),
                                     asio::redirect_error(asio::use_awaitable, ec));
          beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
          beast::get_lowest_layer(ws).socket().close(ec);
          co_return;
        }
        case LobbyStep::Kind::Reset:
          // Linger on with a zero timeout makes close send a reset instead of an orderly shutdown.
          beast::get_lowest_layer(ws).socket().set_option(asio::socket_base::linger(true, 0), ec);
          beast::get_lowest_layer(ws).socket().close(ec);
          co_return;
        case LobbyStep::Kind::AwaitTexts: {
          // Waits until the connection has received count text messages in total since it opened,
          // polling every 5 ms, and carries on anyway after HANG_GUARD.
          auto deadline = Clock::now() + HANG_GUARD;
          while (text_count(index) < static_cast<std::size_t>(step.count) &&
                 Clock::now() < deadline) {
            co_await pause(std::chrono::milliseconds(5));
          }
          break;
        }
        // Here count is read as milliseconds.
        case LobbyStep::Kind::Sleep:
          co_await pause(std::chrono::milliseconds(step.count));
          break;
      }
      if (ec) co_return;
    }
  }
};

// Port 0 lets the system pick a free port, which is read back into port. The accept loop is
// spawned before the thread starts, so run has work and does not return at once.
FakeLobby::FakeLobby() : impl_(std::make_shared<Impl>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  Impl* impl = impl_.get();
  asio::co_spawn(impl->io, impl->accept_loop(), asio::detached);
  impl->thread = std::thread([impl] { impl->io.run(); });
}

// Stops the loop and joins, so no handler touches Impl after this returns.
FakeLobby::~FakeLobby() {
  impl_->io.stop();
  impl_->thread.join();
}

// serve never checks the target, so an upgrade at any path is accepted; this URL simply names one.
std::string FakeLobby::ws_url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->port) + "/ws/agent";
}

std::string FakeLobby::http_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

// Queued first in, first out; each upgrade that is neither refused nor stalled takes one script.
void FakeLobby::add_script(LobbyScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

// Overwrites any earlier refusal count rather than adding to it.
void FakeLobby::refuse_upgrades(int status, int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_status = status;
  impl_->refuse_count = count;
}

void FakeLobby::stall_upgrades(int count) {
  std::lock_guard lock(impl_->mutex);
  impl_->stall_count = count;
}

// The response is copied into the handler, so every matching request gets the same answer.
void FakeLobby::on(std::string method, std::string path, FakeResponse response) {
  on(std::move(method), std::move(path), [response](const RecordedRequest&) { return response; });
}

// Routes match method and path exactly, with the query excluded; registering the same pair again
// replaces the handler.
void FakeLobby::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

std::vector<RecordedRequest> FakeLobby::http_requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::vector<LobbyConnection> FakeLobby::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Polls a fresh snapshot every 5 ms and checks once more after the deadline, so even a zero
// timeout evaluates pred once.
bool FakeLobby::wait_until(const std::function<bool(const std::vector<LobbyConnection>&)>& pred,
                           std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (pred(connections())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred(connections());
}

// Counts text messages received from the client. Returns false also when connection index has not
// appeared by the timeout.
bool FakeLobby::wait_for_texts(std::size_t index, std::size_t n,
                               std::chrono::milliseconds timeout) const {
  return wait_until(
      [&](const std::vector<LobbyConnection>& cs) {
        return cs.size() > index && cs[index].texts().size() >= n;
      },
      timeout);
}

}  // namespace quorvanta::test
