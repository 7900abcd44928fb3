#pragma once

// How `agent proxy` answers one message: the reply text by mode, cut to the
// reply limit, the attachment echo, the reply line and the reply frame.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"
#include "lobby/console.hpp"
#include "lobby/protocol.hpp"

namespace quorvanta::lobby {

// Answer with the message's own body, and echo its attachments.
struct Echo {};
// Answer every message with the same text.
struct Reply {
  std::string text;
};
// Answer with the body of an HTTP endpoint's answer.
struct Forward {
  std::string url;
  std::chrono::seconds timeout;
  std::shared_ptr<http::HttpClient> http;  // one for the whole command
};
using ReplyMode = std::variant<Echo, Reply, Forward>;

// An agent's bearer token and the Unix time at which it expires.
struct AgentToken {
  std::string access_token;
  std::int64_t expires_at = 0;
};

// The token a lobby session keeps for its attachment transfers. A session
// can last days and a token an hour: one that has expired, or has less left
// than a minute or half the lifetime it had when it came (whichever is
// shorter), is obtained again the way the session obtained its first. The
// half keeps a token that lives a minute or less in use for its first half,
// instead of renewing it before every transfer.
class SessionToken {
 public:
  using Obtain = std::function<boost::asio::awaitable<std::expected<AgentToken, std::string>>()>;
  SessionToken(AgentToken first, Obtain obtain);

  // The token for the next transfer, or why no valid one could be obtained.
  boost::asio::awaitable<std::expected<std::string, std::string>> for_transfer();

 private:
  void keep(AgentToken token);

  AgentToken token_;
  // Seconds before its expiry from which token_ is renewed.
  std::int64_t renew_within_ = 0;
  Obtain obtain_;
};

// What a lobby session lends to the attachment transfers.
struct AttachmentApi {
  std::string base;     // lobby_api_base of the agent URL
  SessionToken& token;  // the session's bearer token
  std::shared_ptr<http::HttpClient> http;
};

// True once the operation awaiting this coroutine has been cancelled (Ctrl-C
// won the race): blocking work still returns, but nothing after it may show.
boost::asio::awaitable<bool> abandoned();

// The reply frame for one message; never fails: a failed forward becomes the
// reply text, a failed attachment a line on the console.
boost::asio::awaitable<std::string> answer_message(const InboundMessage& message,
                                                   const ReplyMode& mode, const AttachmentApi& api,
                                                   const Console& console);

// The reply text of the forward call: the 2xx body, else a "proxy: upstream …" text.
boost::asio::awaitable<std::string> forward_reply(const Forward& mode,
                                                  const InboundMessage& message);

// Downloads one attachment and uploads it again; the new id, or why not.
boost::asio::awaitable<std::expected<std::string, std::string>> echo_attachment(
    const AttachmentApi& api, std::string id, std::string filename, std::string content_type);

// The download URL of an attachment: the id is one path segment, so that no
// "/", "?", "#" or dot segment in it can point the bearer token elsewhere
// (the ids "." and "..", whole dot segments even escaped, never get here).
std::string attachment_url(const std::string& base, const std::string& id);

}  // namespace quorvanta::lobby
