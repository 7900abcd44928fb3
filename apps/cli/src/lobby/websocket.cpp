#include "lobby/websocket.hpp"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>

#include <fmt/format.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include "platform/env.hpp"
#include "platform/socket.hpp"
#include "text.hpp"

namespace quorvanta::lobby {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// Connect, TLS and upgrade together: a lobby that accepts the connection and
// never answers must not hold the program.
constexpr std::chrono::milliseconds CONNECT_LIMIT = std::chrono::seconds(30);
// For the end-to-end tests alone, which cannot wait 30 s for a lobby that
// never answers: a shorter limit in milliseconds. Not a user setting; a
// value that is not a positive whole number leaves the 30 s.
constexpr const char* TEST_CONNECT_LIMIT_VAR = "QUORVANTA_TEST_LOBBY_CONNECT_TIMEOUT_MS";
// How long a peer that sent its Close has to end the connection.
constexpr auto TEARDOWN_LIMIT = std::chrono::seconds(2);
// TCP keepalive: a minute of silence, then a probe every 10 s; three lost
// probes end the connection.
constexpr auto KEEPALIVE_IDLE = std::chrono::seconds(60);
constexpr auto KEEPALIVE_INTERVAL = std::chrono::seconds(10);
constexpr int KEEPALIVE_PROBES = 3;

template <class T>
using Result = std::expected<T, std::string>;

// Trust roots: the system's, plus SSL_CERT_FILE / SSL_CERT_DIR when set.
Result<void> configure_trust(ssl::context& tls) {
  beast::error_code ec;
  tls.set_default_verify_paths(ec);
  auto roots = platform::trust_roots_from_env();
  if (roots.ca_file) {
    tls.load_verify_file(*roots.ca_file, ec);
    if (ec) return std::unexpected(fmt::format("cannot load {}: {}", *roots.ca_file, ec.message()));
  }
  if (roots.ca_path) {
    tls.add_verify_path(*roots.ca_path, ec);
    if (ec) return std::unexpected(fmt::format("cannot use {}: {}", *roots.ca_path, ec.message()));
  }
  tls.set_verify_mode(ssl::verify_peer);
  return {};
}

// "HTTP error: 401 Unauthorized" for a refused upgrade: the status is what
// tells a wrong token from a wrong path.
std::string handshake_error(const beast::error_code& ec,
                            const http::response<http::string_body>& res) {
  if (ec == websocket::error::upgrade_declined && res.result_int() != 0) {
    return fmt::format("HTTP error: {} {}", res.result_int(), std::string(res.reason()));
  }
  return ec.message();
}

std::chrono::milliseconds connect_limit() {
  return platform::test_time_limit(TEST_CONNECT_LIMIT_VAR, CONNECT_LIMIT);
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) {
    return fmt::format("connection timed out after {}s", limit.count() / 1000);
  }
  return fmt::format("connection timed out after {}ms", limit.count());
}

template <class Stream>
class Connection : public WsConnection {
 public:
  template <class... Args>
  explicit Connection(Args&&... args)
      : ws_(std::forward<Args>(args)...), teardown_timer_(ws_.get_executor()) {
    // The size limit is the read buffer's (receive): the stream's own would
    // fail the connection with a closing handshake, and a failure of that
    // handshake (a reset) would then be reported in place of the size.
    ws_.read_message_max(0);
    // Called as the peer's Close arrives, before the client answers it and
    // waits for the peer to end the connection.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close && !close_received_) {
        close_received_ = true;
        limit_teardown();
      }
    });
  }

  websocket::stream<Stream>& ws() { return ws_; }

  asio::awaitable<Result<void>> send_text(std::string text) override {
    beast::error_code ec;
    ws_.text(true);
    co_await ws_.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return Result<void>{};
  }

  // Written past the WebSocket layer, whose own close would wait for the
  // peer's answer; the layer's state no longer matters once this is sent.
  asio::awaitable<Result<void>> send_close() override {
    // FIN and Close with an empty payload, masked as every client frame must be.
    std::array<unsigned char, 6> frame{0x88, 0x80, 0, 0, 0, 0};
    (void)RAND_bytes(frame.data() + 2, 4);
    beast::error_code ec;
    co_await asio::async_write(ws_.next_layer(), asio::buffer(frame),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return Result<void>{};
  }

  asio::awaitable<WsEvent> receive() override {
    if (close_received_) co_return WsEvent{WsEvent::Kind::End, {}};
    beast::flat_buffer buffer(MESSAGE_SIZE_LIMIT);
    beast::error_code ec;
    co_await ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    // Many servers end the connection right after their Close without waiting
    // for the answer; the session ended all the same.
    if (ec == websocket::error::closed || (ec && close_received_)) {
      co_return WsEvent{WsEvent::Kind::Close, {}};
    }
    if (ec == websocket::error::buffer_overflow) co_return WsEvent{WsEvent::Kind::Oversized, {}};
    // Only an orderly end of the TCP stream counts as its end; a reset, a
    // TLS stream cut short, or a stream that ends inside a message (part of
    // it is lost) is a read error.
    if (ec == asio::error::eof) {
      if (ws_.is_message_done() && buffer.size() == 0) co_return WsEvent{WsEvent::Kind::End, {}};
      co_return WsEvent{WsEvent::Kind::Error, "connection closed in the middle of a message"};
    }
    if (ec) co_return WsEvent{WsEvent::Kind::Error, ec.message()};
    auto kind = ws_.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary;
    co_return WsEvent{kind, beast::buffers_to_string(buffer.data())};
  }

 private:
  // After the peer's Close the client waits for the peer to end the
  // connection; one that never does is cut off.
  void limit_teardown() {
    teardown_timer_.expires_after(TEARDOWN_LIMIT);
    teardown_timer_.async_wait([this](const beast::error_code& ec) {
      if (ec) return;  // cancelled: the connection is gone already
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
    });
  }

  websocket::stream<Stream> ws_;
  asio::steady_timer teardown_timer_;
  bool close_received_ = false;
};

// The handshake shared by both transports; `host_header` carries a
// non-default port. Beast's own User-Agent is removed: the request carries
// no header of ours but Authorization.
template <class Stream>
asio::awaitable<Result<void>> upgrade(websocket::stream<Stream>& ws, const UpgradeRequest& request,
                                      const std::string& host_header) {
  std::string authorization = request.authorization;
  ws.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
  }));
  http::response<http::string_body> res;
  beast::error_code ec;
  co_await ws.async_handshake(res, host_header, request.target,
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(handshake_error(ec, res));
  co_return Result<void>{};
}

// The TLS context must outlive the stream that refers to it: it is a base
// constructed before the connection.
struct TlsContextHolder {
  TlsContextHolder() : trust(configure_trust(tls)) {}
  ssl::context tls{ssl::context::tls_client};
  Result<void> trust;
};

class TlsConnection final : private TlsContextHolder,
                            public Connection<ssl::stream<beast::tcp_stream>> {
 public:
  using TlsContextHolder::trust;
  explicit TlsConnection(const asio::any_io_executor& executor)
      : TlsContextHolder(), Connection(executor, tls) {}
};

asio::awaitable<Result<tcp::resolver::results_type>> resolve(const UpgradeRequest& request) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  beast::error_code ec;
  auto results = co_await resolver.async_resolve(request.host, request.port,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    co_return std::unexpected(fmt::format("cannot resolve {}: {}", request.host, ec.message()));
  }
  co_return results;
}

}  // namespace

Result<UpgradeRequest> make_upgrade_request(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::unexpected(fmt::format("invalid URL: {}", parsed.error().message()));
  if (!parsed->has_authority() || parsed->host().empty()) {
    return std::unexpected(std::string("invalid URL: no host"));
  }
  UpgradeRequest request;
  request.scheme = ascii_lower(parsed->scheme());
  // An IPv6 literal is connected to without its brackets.
  request.host = parsed->host_type() == boost::urls::host_type::ipv6
                     ? std::string(parsed->encoded_host_address())
                     : std::string(parsed->encoded_host());
  if (parsed->has_port()) {
    request.port = std::string(parsed->port());
  } else {
    request.port = request.scheme == "wss" ? "443" : "80";
  }
  request.target = std::string(parsed->encoded_path());
  if (request.target.empty()) request.target = "/";
  if (parsed->has_query()) request.target += "?" + std::string(parsed->encoded_query());
  return request;
}

asio::awaitable<Result<std::unique_ptr<WsConnection>>> WsConnection::connect(
    UpgradeRequest request) {
  if (request.scheme != "ws" && request.scheme != "wss") {
    co_return std::unexpected(fmt::format("unsupported URL scheme: {}", request.scheme));
  }
  auto endpoints = co_await resolve(request);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  const bool default_port = request.port == (request.scheme == "wss" ? "443" : "80");
  const std::string bracketed =
      request.host.find(':') != std::string::npos ? "[" + request.host + "]" : request.host;
  const std::string host_header = default_port ? bracketed : bracketed + ":" + request.port;
  auto executor = co_await asio::this_coro::executor;
  beast::error_code ec;

  // One deadline for connect, TLS and upgrade: the TCP stream closes the socket
  // when it passes, and whatever step was under way then failed of it.
  const auto limit = connect_limit();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto failed = [&](std::string text) {
    if (std::chrono::steady_clock::now() >= deadline) text = timed_out_text(limit);
    return std::unexpected(std::move(text));
  };
  auto start = [&](beast::tcp_stream& tcp) -> asio::awaitable<Result<void>> {
    tcp.expires_after(limit);
    co_await tcp.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return failed(fmt::format("cannot connect: {}", ec.message()));
    // A socket that refuses the options still works; only a lobby that
    // vanished would then go unnoticed.
    (void)platform::enable_tcp_keepalive(tcp.socket().native_handle(), KEEPALIVE_IDLE,
                                         KEEPALIVE_INTERVAL, KEEPALIVE_PROBES);
    co_return Result<void>{};
  };

  if (request.scheme == "ws") {
    auto conn = std::make_unique<Connection<beast::tcp_stream>>(executor);
    auto& tcp = beast::get_lowest_layer(conn->ws());
    auto started = start(tcp);
    if (auto connected = co_await std::move(started); !connected) {
      co_return std::unexpected(connected.error());
    }
    auto done = co_await upgrade(conn->ws(), request, host_header);
    if (!done) co_return failed(done.error());
    tcp.expires_never();
    co_return std::unique_ptr<WsConnection>(std::move(conn));
  }

  auto owned = std::make_unique<TlsConnection>(executor);
  if (!owned->trust) co_return std::unexpected(owned->trust.error());
  auto& ws = owned->ws();
  auto& tcp = beast::get_lowest_layer(ws);
  auto started = start(tcp);
  if (auto connected = co_await std::move(started); !connected) {
    co_return std::unexpected(connected.error());
  }
  // SNI by hand, and the certificate must name the host.
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), request.host.c_str())) {
    co_return std::unexpected(std::string("cannot set the TLS server name"));
  }
  ws.next_layer().set_verify_mode(ssl::verify_peer);
  ws.next_layer().set_verify_callback(ssl::host_name_verification(request.host));
  co_await ws.next_layer().async_handshake(ssl::stream_base::client,
                                           asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return failed(fmt::format("TLS handshake failed: {}", ec.message()));
  auto done = co_await upgrade(ws, request, host_header);
  if (!done) co_return failed(done.error());
  tcp.expires_never();
  co_return std::unique_ptr<WsConnection>(std::move(owned));
}

}  // namespace quorvanta::lobby
