#pragma once

// The WebSocket client of the lobby connection, over plain TCP (ws) or TLS
// (wss). Boost.Beast stays inside websocket.cpp: it is heavy to compile.
//
// The client answers a ping with a pong of the same payload by itself while
// it reads, and answers the peer's Close as the protocol requires; pings and
// pongs are therefore not reported to the caller. A peer that sent its Close
// gets two seconds to end the connection before the client ends it.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace quorvanta::lobby {

// What the upgrade request needs of the lobby URL.
struct UpgradeRequest {
  std::string scheme;  // as written, lower-cased; "ws" and "wss" can connect
  std::string host;
  std::string port;           // the URL's port, else the scheme's default
  std::string target;         // path and query, "/" when the path is empty
  std::string authorization;  // the Authorization value; empty: none
};

// The request for a URL, or the reason it is unusable (not a URI, no host).
std::expected<UpgradeRequest, std::string> make_upgrade_request(std::string_view url);

// The longest message the client reads: a body of 16 MiB with the frame
// around it. A longer one is read no further (Oversized).
inline constexpr std::size_t MESSAGE_SIZE_LIMIT = std::size_t{17} * 1024 * 1024;

struct WsEvent {
  // Oversized: a message longer than MESSAGE_SIZE_LIMIT, of which the rest
  // was not read; the connection is then fit only to be released.
  enum class Kind { Text, Binary, Close, End, Error, Oversized };
  Kind kind = Kind::End;
  std::string data;  // Text/Binary: the message; Error: the failure's text
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Resolves the host, then connects, does TLS for wss and the upgrade
  // handshake; those three together get 30 seconds, and past that the error
  // names the time-out. The connection has TCP keepalive, so a lobby that
  // vanishes without a word ends it with a read error within about 90 seconds.
  static boost::asio::awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> connect(
      UpgradeRequest request);

  // One whole text message, written and flushed.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text) = 0;
  // A Close frame without code or reason, written and flushed; the peer's
  // answer is not awaited. Nothing may be pending on the connection, and
  // afterwards it is only fit to be released.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_close() = 0;
  // The next data message, the peer's Close, the end of the stream or a read
  // error. Once the peer's Close has arrived, a failure of the closing
  // handshake or of the teardown still reports the Close, and every later
  // read the end. Cancelling a read leaves the connection fit only for
  // send_close.
  virtual boost::asio::awaitable<WsEvent> receive() = 0;
};

}  // namespace quorvanta::lobby
