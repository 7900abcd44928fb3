#pragma once

// One lobby session of `agent proxy`, the run loop that strings sessions
// together until Ctrl-C, `agent send`, and the agent's access token that
// both obtain.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/agent_cmd.hpp"
#include "context.hpp"
#include "error.hpp"
#include "lobby/console.hpp"
#include "lobby/replies.hpp"
#include "lobby/websocket.hpp"

namespace quorvanta::lobby {

// An agent's failure, shown by its message alone.
using AgentError = std::string;

// The signed-in profile's token with `use_login`, else a client-credentials
// token of the service account (never cached); with its expiry either way.
boost::asio::awaitable<std::expected<AgentToken, AgentError>> agent_access_token(
    const Context& ctx, bool use_login, const std::optional<std::string>& client_id,
    const std::optional<std::string>& client_secret);

// Token, connection and hello, then every frame answered until the lobby
// ends the connection (success) or a step fails (its error). What happens
// goes to the console.
boost::asio::awaitable<std::expected<void, AgentError>> proxy_session(const Context& ctx,
                                                                      const cli::ProxyArgs& args,
                                                                      const ReplyMode& mode,
                                                                      const Console& console);

// Sessions one after another, 5 seconds apart, raced against Ctrl-C.
// Success on Ctrl-C; "failed to connect: …" when the first session fails;
// "cannot listen for Ctrl-C: …" when Ctrl-C cannot be watched for.
boost::asio::awaitable<std::expected<void, CliError>> run_proxy(const Context& ctx,
                                                                const cli::ProxyArgs& args,
                                                                const ReplyMode& mode,
                                                                const Console& console);

// The message of the first "error" frame; none when the stream ends or fails.
// Cancelling it abandons the read under way.
boost::asio::awaitable<std::optional<std::string>> wait_for_lobby_error(WsConnection& connection);

// `agent send`: hello, one send frame, 5 seconds for a rejection, Close (its
// answer not awaited). Success when no rejection came; telling the user is
// the caller's part.
boost::asio::awaitable<std::expected<void, CliError>> agent_send(const Context& ctx,
                                                                 cli::SendArgs args);

}  // namespace quorvanta::lobby
