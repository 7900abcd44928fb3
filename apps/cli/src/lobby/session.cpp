/*
 * Runs the lobby side of the agent commands. run_proxy races a wait for Ctrl-C against
 * reconnect_loop, which calls proxy_session again and again with a pause between calls. Each
 * session obtains a token through the TokenSource, connects, sends the hello frame and hands every
 * text frame to handle_text, which answers "message" frames through answer_message, streaming them
 * first when asked. agent_send repeats the token, request and hello steps, sends one send frame,
 * then races wait_for_lobby_error against a timer before writing Close. agent_access_token picks
 * between the login profile's token and a client-credentials grant.
 */
#include "lobby/session.hpp"

#include <chrono>
#include <csignal>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/grants.hpp"
#include "auth/token_provider.hpp"
#include "lobby/protocol.hpp"
#include "lobby/streaming.hpp"
#include "text.hpp"
#include "token_cache.hpp"

namespace quorvanta::lobby {

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Step = std::expected<void, AgentError>;

// Follows every session in reconnect_loop, whether it ended cleanly or failed after an earlier
// clean end.
constexpr std::chrono::seconds RECONNECT_PAUSE{5};
// How long agent_send listens for an "error" frame; silence for this long counts as an accepted
// send.
constexpr std::chrono::seconds REJECTION_WAIT{5};

// The timer's error, such as the cancellation it gets when a racing operation wins, is swallowed
// so that the coroutine just returns.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// What a connected session needs besides the socket.
struct SessionState {
  const ProxyOptions& options;
  const ReplyMode& mode;
  // Refers to the AttachmentApi local of proxy_session, which refers to the SessionToken there;
  // both outlive every handle_text call of that session.
  const AttachmentApi& api;
  const Console& console;
};

// Fails only when a send fails. A bad frame, an unknown type or a message that cannot be read
// leaves the session running.
asio::awaitable<Step> handle_text(const std::string& text, WsConnection& connection,
                                  const SessionState& state) {
  auto frame = read_frame(text);
  if (!frame) {
    // A frame refused for its size is the lobby's message lost: never in silence.
    if (!frame.error().refusal.empty()) {
      state.console.warn(
          fmt::format("skipped a frame of {} bytes: {}", text.size(), frame.error().refusal));
    }
    // Unreadable frames without a refusal text are dropped silently.
    co_return Step{};
  }
  auto type = frame_type(*frame);
  // Text from the lobby reaches the terminal only through the control filter,
  // and stays on its line; only a message body keeps its line breaks.
  if (type == "error") {
    state.console.warn(
        escape_line(fmt::format("lobby error: {}", string_field(*frame, "message").value_or("?"))));
  } else if (type == "welcome") {
    state.console.report(escape_line(fmt::format("welcome — org={} agent={}",
                                                 string_field(*frame, "org_id").value_or("?"),
                                                 string_field(*frame, "agent").value_or("?"))));
  } else if (type == "message") {
    auto message = inbound_message(std::move(*frame));
    // A "message" frame that inbound_message cannot turn into a message is dropped without a
    // warning and is not an error.
    if (!message) co_return Step{};
    // The id and author are forced onto one line, while the body only loses its control
    // characters, so its line breaks survive.
    state.console.report(escape_controls(
        fmt::format("← message {} from {}: {} [{} attachment(s)]", escape_line(message->message_id),
                    escape_line(message->created_by), message->body, message->attachment_count())));
    std::string reply = co_await answer_message(*message, state.mode, state.api, state.console);
    // Checked after answer_message because its forward or transfers can still complete after
    // Ctrl-C; the reply must then be neither streamed nor sent.
    if (co_await abandoned()) co_return Step{};
    // With streaming, the chunk frames go out first and the full reply frame is still sent below.
    // A failed chunk send ends the session with its error.
    if (state.options.stream) {
      auto streamed = co_await stream_reply(reply, state.options.stream_delay_ms, connection);
      if (!streamed) co_return streamed;
    }
    co_return co_await connection.send_text(std::move(reply));
  } else {
    // Any other type is reported and skipped; the session goes on.
    state.console.warn(
        escape_line(fmt::format("unknown frame type: {}", debug_optional_text(type))));
  }
  co_return Step{};
}

// The connection's request: URL, then the Authorization value.
std::expected<UpgradeRequest, AgentError> authorized_request(const std::string& url,
                                                             const std::string& token,
                                                             std::string_view url_error_prefix) {
  auto request = make_upgrade_request(url);
  // The prefix is empty for proxy_session and "bad lobby url: " for agent_send.
  if (!request) return std::unexpected(std::string(url_error_prefix) + request.error());
  auto value = bearer_header_value(token);
  // The error is the fixed BAD_HEADER_VALUE text, so it contains no part of the token.
  if (!value) return std::unexpected(std::string(BAD_HEADER_VALUE));
  request->authorization = std::move(*value);
  return request;
}

// The profile's token with its expiry: the cache's record of it, which the
// provider has just read or written; else (another login replaced it
// meanwhile) what the token itself tells.
AgentToken login_token(const std::string& profile, std::string token) {
  auto cached = load_cached_token(profile);
  // A failed read, an empty cache or a cache holding a different token all fall through to the
  // token's own expiry below.
  if (cached && *cached && (*cached)->access_token == token) {
    return AgentToken{std::move(token), (*cached)->expires_at};
  }
  TokenResponse answer;
  answer.access_token = std::move(token);
  // Only access_token is filled in, so the expiry is whatever cached_token_for derives from the
  // token and the current time.
  const std::int64_t expires_at = cached_token_for(answer, unix_now()).expires_at;
  return AgentToken{std::move(answer.access_token), expires_at};
}

asio::awaitable<CliError> reconnect_loop(const ProxyOptions& options, const TokenSource& tokens,
                                         const ReplyMode& mode, const Console& console) {
  // Becomes true once any session ends cleanly. Before that, the first failure ends the command.
  // After it, failures are reported and retried. Example: the connect fails at once, giving
  // "failed to connect: …". Session 1 ends and session 2 fails, giving a report and a retry 5 s
  // later.
  bool ended_cleanly = false;
  for (;;) {
    auto ended = co_await proxy_session(options, tokens, mode, console);
    // Ctrl-C won: the session was abandoned where it stood, and says nothing more.
    if (co_await abandoned()) co_return CliError::other("stopped");
    if (ended) {
      ended_cleanly = true;
      console.report(
          escape_line(fmt::format("disconnected — reconnecting in {}s", RECONNECT_PAUSE.count())));
    } else if (!ended_cleanly) {
      co_return CliError::other("failed to connect: " + ended.error());
    } else {
      console.report(escape_line(fmt::format("connection error: {} — reconnecting in {}s",
                                             ended.error(), RECONNECT_PAUSE.count())));
    }
    co_await sleep_for(RECONNECT_PAUSE);
  }
}

asio::awaitable<void> wait_for_signal(asio::signal_set& signals) {
  boost::system::error_code ignored;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace

asio::awaitable<std::expected<AgentToken, AgentError>> agent_access_token(
    AgentCredentials credentials, std::shared_ptr<const TokenProvider> tokens,
    std::string identity_url, std::shared_ptr<http::HttpClient> http) {
  // With use_login the token comes from the provider's profile, and login_token supplies its
  // expiry.
  if (credentials.use_login) {
    auto token = co_await ensure_access_token(*tokens);
    if (!token) {
      co_return std::unexpected(
          fmt::format("not logged in — run `quorvanta auth login` (or drop --use-login): {}",
                      token.error().display()));
    }
    co_return login_token(tokens->profile, std::move(*token));
  }
  // AgentCredentials promises both values whenever use_login is false; value_or only avoids
  // dereferencing an empty optional.
  const std::string id = credentials.client_id.value_or("");
  const std::string secret = credentials.client_secret.value_or("");
  auto request = client_credentials_token(identity_url, id, secret, *http);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error().display());
  // The grant's answer is not cached; cached_token_for only derives the expiry from it and the
  // current time.
  const std::int64_t expires_at = cached_token_for(*answer, unix_now()).expires_at;
  co_return AgentToken{std::move(answer->access_token), expires_at};
}

asio::awaitable<Step> proxy_session(const ProxyOptions& options, const TokenSource& tokens,
                                    const ReplyMode& mode, const Console& console) {
  // tokens is called once here. SessionToken gets the same source and calls it again when the
  // transfer token needs renewing.
  auto token = co_await tokens();
  if (!token) co_return std::unexpected(token.error());
  auto request = authorized_request(options.lobby_url, token->access_token, "");
  if (!request) co_return std::unexpected(request.error());
  auto client = http::HttpClient::create(http::plain_settings());
  if (!client) co_return std::unexpected(client.error());
  // kept and api are locals that state and every handle_text call refer to, so they must stay
  // declared before the receive loop in this frame.
  SessionToken kept(std::move(*token), tokens);
  const AttachmentApi api{lobby_api_base(options.lobby_url), kept, *client};

  auto connected = co_await WsConnection::connect(std::move(*request));
  if (!connected) co_return std::unexpected(connected.error());
  // The reference stays valid as long as connected, which owns the connection, lives to the end of
  // the session.
  WsConnection& connection = **connected;
  std::string hello_text = hello_frame(options.name);
  // The hello goes before anything else. A failed send ends the session, and reconnect_loop treats
  // that error according to ended_cleanly.
  if (auto hello = co_await connection.send_text(std::move(hello_text)); !hello) {
    co_return hello;
  }
  console.report(escape_line(fmt::format("connected — registered as agent '{}'", options.name)));

  const SessionState state{options, mode, api, console};
  for (;;) {
    WsEvent event = co_await connection.receive();
    switch (event.kind) {
      // Both count as a clean end, after which reconnect_loop reconnects following the pause.
      case WsEvent::Kind::End:
      case WsEvent::Kind::Close:
        co_return Step{};
      case WsEvent::Kind::Error:
        co_return std::unexpected(std::move(event.data));
      case WsEvent::Kind::Oversized:
        // The lobby's message is lost, which the user must hear of, as of any
        // frame skipped for its size; the connection cannot go on, and ends
        // as a dropped one does.
        console.warn(
            fmt::format("skipped a message of more than {}, the largest the proxy reads; "
                        "the connection ends with it",
                        mib_text(MESSAGE_SIZE_LIMIT)));
        co_return Step{};
      // Binary frames are ignored.
      case WsEvent::Kind::Binary:
        break;
      case WsEvent::Kind::Text:
        if (auto handled = co_await handle_text(event.data, connection, state); !handled) {
          co_return handled;
        }
        break;
    }
  }
}

asio::awaitable<std::expected<void, CliError>> run_proxy(const ProxyOptions& options,
                                                         const TokenSource& tokens,
                                                         const ReplyMode& mode,
                                                         const Console& console) {
  asio::signal_set signals(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  signals.add(SIGINT, ec);
  // Without it the proxy could only be stopped by force: say so instead.
  if (ec) co_return std::unexpected(CliError::other("cannot listen for Ctrl-C: " + ec.message()));
  // Whichever side finishes first wins and the other is cancelled. Index 0 is the signal wait.
  // Index 1 is the CliError that reconnect_loop returns only on a first failed connect, or
  // "stopped" once abandoned.
  auto outcome =
      co_await (wait_for_signal(signals) || reconnect_loop(options, tokens, mode, console));
  // Ctrl-C ends the command with success.
  if (outcome.index() == 0) co_return std::expected<void, CliError>{};
  co_return std::unexpected(std::get<1>(std::move(outcome)));
}

asio::awaitable<std::optional<std::string>> wait_for_lobby_error(WsConnection& connection) {
  for (;;) {
    // Every frame except a text "error" frame is skipped. End, Error, Oversized and Close stop the
    // wait without a message.
    WsEvent event = co_await connection.receive();
    switch (event.kind) {
      case WsEvent::Kind::End:
      case WsEvent::Kind::Error:
      case WsEvent::Kind::Oversized:
      // The client reports a Close once it has answered it and the connection
      // has ended: nothing can follow.
      case WsEvent::Kind::Close:
        co_return std::nullopt;
      case WsEvent::Kind::Binary:
        break;
      case WsEvent::Kind::Text: {
        auto frame = read_frame(event.data).value_or(nullptr);
        if (frame_type(frame) == "error") {
          // An "error" frame without a message field still rejects, as "unknown".
          co_return string_field(frame, "message").value_or("unknown");
        }
        break;
      }
    }
  }
}

asio::awaitable<std::expected<void, CliError>> agent_send(SendOptions options, TokenSource tokens) {
  auto fail = [](std::string message) {
    return std::unexpected(CliError::other(std::move(message)));
  };
  // Both checks come before any token or network work. Example: an empty --body with no attachment
  // ids gives "nothing to send".
  if (!is_valid_agent_name(options.name)) co_return fail(std::string(INVALID_AGENT_NAME));
  if (options.body.empty() && options.attachment_ids.empty()) {
    co_return fail("nothing to send: provide --body and/or --attachment-ids");
  }
  auto token = co_await tokens();
  if (!token) co_return fail("auth failed: " + token.error());
  auto request = authorized_request(options.lobby_url, token->access_token, "bad lobby url: ");
  if (!request) co_return fail(request.error());
  auto connected = co_await WsConnection::connect(std::move(*request));
  if (!connected) co_return fail("connect failed: " + connected.error());
  WsConnection& connection = **connected;
  std::string hello_text = hello_frame(options.name);
  if (auto sent = co_await connection.send_text(std::move(hello_text)); !sent) {
    co_return fail(sent.error());
  }
  std::string message = send_frame(options.conversation, options.body, options.attachment_ids);
  if (auto sent = co_await connection.send_text(std::move(message)); !sent) {
    co_return fail(sent.error());
  }
  // When the limit passes, the read under way is abandoned.
  auto rejection = wait_for_lobby_error(connection);
  auto limit = sleep_for(REJECTION_WAIT);
  auto waited = co_await (std::move(rejection) || std::move(limit));
  // Its failure changes nothing, and the lobby's answer is not awaited.
  (void)co_await connection.send_close();
  // Index 0 means the wait for an error finished first, with or without a message. Index 1 means
  // the timer expired. Only a message counts as a rejection.
  if (waited.index() == 0) {
    if (auto& message = std::get<0>(waited)) co_return fail("lobby rejected the send: " + *message);
  }
  // A timeout, or a stream that ended without an error frame, is reported as success.
  co_return std::expected<void, CliError>{};
}

}  // namespace quorvanta::lobby
