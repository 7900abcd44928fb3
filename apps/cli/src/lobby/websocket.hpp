#pragma once

// The WebSocket client of the lobby connection, over plain TCP (ws) or TLS
// (wss). Boost.Beast stays inside websocket.cpp: it is heavy to compile.
//
// The client answers a ping with a pong of the same payload by itself while
// it reads, and answers the peer's Close as the protocol requires; pings and
// pongs are therefore not reported to the caller.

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

struct WsEvent {
  enum class Kind { Text, Binary, Close, End, Error };
  Kind kind = Kind::End;
  std::string data;  // Text/Binary: the message; Error: the failure's text
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Resolves, connects, does TLS for wss and the upgrade handshake.
  static boost::asio::awaitable<std::expected<std::unique_ptr<WsConnection>, std::string>> connect(
      UpgradeRequest request);

  // One whole text message, written and flushed.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_text(std::string text) = 0;
  // A Close frame without code or reason; the peer's answer is waited for
  // for two seconds at most.
  virtual boost::asio::awaitable<std::expected<void, std::string>> send_close() = 0;
  // The next data message, the peer's Close, the end of the stream or a read
  // error. Cancelling it leaves the connection unusable; a shielded read
  // ignores cancellation and ends only when something arrives or the
  // connection closes (send_close makes it end).
  enum class Cancel { Allowed, Shielded };
  virtual boost::asio::awaitable<WsEvent> receive(Cancel cancel = Cancel::Allowed) = 0;
};

}  // namespace quorvanta::lobby
