#pragma once

// A fake lobby on 127.0.0.1 for tests: the agent WebSocket endpoint (it
// records each upgrade request and every frame the client sends, and plays
// a script of frames, pings, closes and drops per connection, or refuses the
// upgrade with a status) and the lobby HTTP API on the same port.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http.hpp"
#include "support/hang_guard.hpp"

namespace quorvanta::test {

// The service credential's secret and the access token the tests' identity
// fake hands the agent for it.
inline constexpr const char* AGENT_SECRET = "agent-s3cr3t";
inline constexpr const char* AGENT_TOKEN = "agent-tok-1";

struct WsFrame {
  enum class Kind { Text, Binary, Pong, Close };
  Kind kind = Kind::Text;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

struct LobbyConnection {
  RecordedRequest upgrade;  // the upgrade request
  // When the upgrade request arrived: a time measured from here leaves out the
  // program's start, which a busy machine can make slow.
  std::chrono::steady_clock::time_point opened;
  std::vector<WsFrame> frames;  // as received
  bool ended = false;           // the client is gone

  std::optional<std::string> header(std::string_view name) const { return upgrade.header(name); }
  std::vector<std::string> texts() const;  // the text frames, in order
};

// One step of what the lobby does on a connection.
struct LobbyStep {
  enum class Kind {
    Text,
    Binary,
    Ping,
    Close,
    CloseFrame,
    IgnoreClient,
    Drop,
    Reset,
    CutFrame,
    AwaitTexts,
    Sleep
  };
  Kind kind;
  std::string data;
  int count = 0;  // AwaitTexts: text frames received in all; Sleep: milliseconds
};
using LobbyScript = std::vector<LobbyStep>;

namespace lobby_step {
inline LobbyStep text(std::string t) {
  return {LobbyStep::Kind::Text, std::move(t)};
}
inline LobbyStep binary(std::string b) {
  return {LobbyStep::Kind::Binary, std::move(b)};
}
inline LobbyStep ping(std::string payload) {
  return {LobbyStep::Kind::Ping, std::move(payload)};
}
// A Close frame (normal closure); the client's answer is read.
inline LobbyStep close() {
  return {LobbyStep::Kind::Close, {}};
}
// A Close frame (normal closure) and nothing else: the client's answer is not
// waited for. Followed by drop(), it is how many servers and proxies end.
inline LobbyStep close_frame() {
  return {LobbyStep::Kind::CloseFrame, {}};
}
// Only as the first step: the lobby answers nothing the client sends, not
// even a Close; the client's bytes are read and thrown away unrecorded.
inline LobbyStep ignore_client() {
  return {LobbyStep::Kind::IgnoreClient, {}};
}
// The TCP connection cut without a Close frame.
inline LobbyStep drop() {
  return {LobbyStep::Kind::Drop, {}};
}
// The TCP connection reset (RST): a read error for the client.
inline LobbyStep reset() {
  return {LobbyStep::Kind::Reset, {}};
}
// A text frame that announces 256 bytes of payload, of which only `part` is
// sent before the TCP connection is cut: the WebSocket dropped mid-frame.
inline LobbyStep cut_frame(std::string part) {
  return {LobbyStep::Kind::CutFrame, std::move(part)};
}
// Waits (up to HANG_GUARD) until the connection has received `n` text frames.
inline LobbyStep await_texts(int n) {
  return {LobbyStep::Kind::AwaitTexts, {}, n};
}
inline LobbyStep sleep(int ms) {
  return {LobbyStep::Kind::Sleep, {}, ms};
}
}  // namespace lobby_step

class FakeLobby {
 public:
  FakeLobby();
  ~FakeLobby();
  FakeLobby(const FakeLobby&) = delete;
  FakeLobby& operator=(const FakeLobby&) = delete;

  // "ws://127.0.0.1:{port}/ws/agent".
  std::string ws_url() const;
  // "http://127.0.0.1:{port}".
  std::string http_url() const;

  // Each new connection plays the next script; without one it only reads
  // until the client goes.
  void add_script(LobbyScript script);
  // Refuse the next `count` upgrades with this status.
  void refuse_upgrades(int status, int count = 1000);
  // Read the next `count` upgrade requests and never answer them.
  void stall_upgrades(int count = 1000);

  // The HTTP API (requests that are not upgrades), as FakeHttpService routes.
  void on(std::string method, std::string path, FakeResponse response);
  void on(std::string method, std::string path, Handler handler);
  std::vector<RecordedRequest> http_requests() const;

  // Upgrade requests seen, refused ones included.
  std::vector<LobbyConnection> connections() const;
  // Polls until `pred(connections())` holds; false after `timeout`.
  bool wait_until(const std::function<bool(const std::vector<LobbyConnection>&)>& pred,
                  std::chrono::milliseconds timeout = HANG_GUARD) const;
  // Until connection `index` exists and has received `n` text frames.
  bool wait_for_texts(std::size_t index, std::size_t n,
                      std::chrono::milliseconds timeout = HANG_GUARD) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvanta::test
