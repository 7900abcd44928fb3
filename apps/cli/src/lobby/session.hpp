#pragma once

// One lobby session of `agent proxy`, the run loop that strings sessions
// together until Ctrl-C, `agent send`, and the agent's access token that
// both obtain.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/token_provider.hpp"
#include "error.hpp"
#include "http/client.hpp"
#include "lobby/console.hpp"
#include "lobby/replies.hpp"
#include "lobby/websocket.hpp"

namespace quorvanta::lobby {

// An agent's failure, shown by its message alone.
using AgentError = std::string;

// How the agent signs in. Either use_login is true and both credentials are
// none, or use_login is false and both are present (maybe empty).
struct AgentCredentials {
  bool use_login = false;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};

// The signed-in profile's token (from `tokens`) with `use_login`, else a
// client-credentials token of the service account from the identity service
// (never cached); with its expiry either way.
boost::asio::awaitable<std::expected<AgentToken, AgentError>> agent_access_token(
    AgentCredentials credentials, std::shared_ptr<const TokenProvider> tokens,
    std::string identity_url, std::shared_ptr<http::HttpClient> http);

// Obtains the agent's token, each time it is called: once for the connection,
// again whenever a session's token for its transfers runs out.
using TokenSource = SessionToken::Obtain;

// What one `agent proxy` session needs of the command line.
struct ProxyOptions {
  std::string name;
  std::string lobby_url;
  bool stream = false;
  std::uint64_t stream_delay_ms = 0;
};

// What `agent send` needs of the command line.
struct SendOptions {
  std::string name;
  std::string lobby_url;
  std::string conversation;
  std::string body;                         // may be empty
  std::vector<std::string> attachment_ids;  // in order
};

// Token, connection and hello, then every frame answered until the lobby
// ends the connection (success) or a step fails (its error). What happens
// goes to the console.
boost::asio::awaitable<std::expected<void, AgentError>> proxy_session(const ProxyOptions& options,
                                                                      const TokenSource& tokens,
                                                                      const ReplyMode& mode,
                                                                      const Console& console);

// Sessions one after another, 5 seconds apart, raced against Ctrl-C.
// Success on Ctrl-C; "failed to connect: …" when the first session fails;
// "cannot listen for Ctrl-C: …" when Ctrl-C cannot be watched for.
boost::asio::awaitable<std::expected<void, CliError>> run_proxy(const ProxyOptions& options,
                                                                const TokenSource& tokens,
                                                                const ReplyMode& mode,
                                                                const Console& console);

// The message of the first "error" frame; none when the stream ends or fails.
// Cancelling it abandons the read under way.
boost::asio::awaitable<std::optional<std::string>> wait_for_lobby_error(WsConnection& connection);

// `agent send`: hello, one send frame, 5 seconds for a rejection, Close (its
// answer not awaited). Success when no rejection came; telling the user is
// the caller's part.
boost::asio::awaitable<std::expected<void, CliError>> agent_send(SendOptions options,
                                                                 TokenSource tokens);

}  // namespace quorvanta::lobby
