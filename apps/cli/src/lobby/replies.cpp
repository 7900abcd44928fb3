#include "lobby/replies.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "auth/token_provider.hpp"
#include "strict_json.hpp"
#include "text.hpp"

namespace quorvanta::lobby {

namespace {

using nlohmann::json;

// A lobby API that never answers must not hold the session for ever; an
// overdue transfer is an ordinary attachment failure.
constexpr std::chrono::seconds ATTACHMENT_TIMEOUT{60};

std::string text_field_or(const json& value, std::string_view key, std::string fallback) {
  return string_field(value, key).value_or(std::move(fallback));
}

// Echoes every attachment with a string "id"; the new ids in order.
boost::asio::awaitable<std::vector<std::string>> echo_attachments(const json& attachments,
                                                                  const AttachmentApi& api,
                                                                  const Console& console) {
  std::vector<std::string> new_ids;
  for (const auto& element : attachments) {
    auto id = string_field(element, "id");
    if (!id) continue;
    std::string filename = text_field_or(element, "filename", "attachment");
    std::string content_type = text_field_or(element, "content_type", "application/octet-stream");
    auto echo = echo_attachment(api, *id, std::move(filename), std::move(content_type));
    auto echoed = co_await std::move(echo);
    if (co_await abandoned()) break;
    if (echoed) {
      new_ids.push_back(std::move(*echoed));
    } else {
      console.report(
          escape_line(fmt::format("  attachment {} echo failed: {}", *id, echoed.error())));
    }
  }
  co_return new_ids;
}

// Built outside the coroutine: g++ 12 cannot build this initializer list inside one.
json forward_body(const InboundMessage& message) {
  return json{{"body", message.body},
              {"created_by", message.created_by},
              {"message_id", message.message_id},
              {"org_id", message.org_id}};
}

// Why an id cannot name an attachment, or nothing. An empty one would name
// the attachment list, which the upload would then echo; "." and "..", even
// escaped, are dot segments that URL parsers resolve to the list and to the
// API's root.
std::optional<std::string_view> attachment_id_refusal(std::string_view id) {
  if (id.empty()) return "an empty id would change the request's path";
  if (id == "." || id == "..") return "'.' and '..' would change the request's path";
  return std::nullopt;
}

}  // namespace

SessionToken::SessionToken(AgentToken first, Obtain obtain) : obtain_(std::move(obtain)) {
  keep(std::move(first));
}

void SessionToken::keep(AgentToken token) {
  // The lifetime as this session sees it: from now, when the token came.
  const std::int64_t now = unix_now();
  const std::int64_t lifetime = token.expires_at > now ? token.expires_at - now : 0;
  // Not used when it is about to expire: it must not expire on the way.
  renew_within_ = renewal_margin(lifetime);
  token_ = std::move(token);
}

boost::asio::awaitable<std::expected<std::string, std::string>> SessionToken::for_transfer() {
  if (token_.expires_at <= wrapping_add(unix_now(), renew_within_)) {
    auto pending = obtain_();
    auto renewed = co_await std::move(pending);
    if (!renewed) co_return std::unexpected(std::move(renewed.error()));
    keep(std::move(*renewed));
  }
  co_return token_.access_token;
}

boost::asio::awaitable<bool> abandoned() {
  auto state = co_await boost::asio::this_coro::cancellation_state;
  co_return state.cancelled() != boost::asio::cancellation_type::none;
}

std::string attachment_url(const std::string& base, const std::string& id) {
  std::string segment;
  for (char c : http::percent_encode(id)) {
    if (c == '.') {
      segment += "%2E";
    } else {
      segment += c;
    }
  }
  return base + "/attachments/" + segment;
}

boost::asio::awaitable<std::string> answer_message(const InboundMessage& message,
                                                   const ReplyMode& mode, const AttachmentApi& api,
                                                   const Console& console) {
  std::string text;
  if (std::holds_alternative<Echo>(mode)) {
    text = message.body;
  } else if (const auto* reply = std::get_if<Reply>(&mode)) {
    text = reply->text;
  } else {
    text = co_await forward_reply(std::get<Forward>(mode), message);
  }
  text = cut_utf8(std::move(text));

  std::vector<std::string> new_ids;
  if (std::holds_alternative<Echo>(mode) && message.attachments) {
    new_ids = co_await echo_attachments(*message.attachments, api, console);
  }
  if (!co_await abandoned()) {
    console.report(
        escape_controls(fmt::format("→ reply {}: {} [{} attachment(s)]",
                                    escape_line(message.message_id), text, new_ids.size())));
  }
  co_return reply_frame(message.message_id, text, new_ids);
}

boost::asio::awaitable<std::string> forward_reply(const Forward& mode,
                                                  const InboundMessage& message) {
  http::Request request;
  request.method = "POST";
  request.url = mode.url;
  request.body = http::json_body(forward_body(message));
  request.timeout = mode.timeout;
  std::string url = request.url;
  auto answer = co_await mode.http->send(std::move(request));
  if (!answer) co_return "proxy: upstream error: " + answer.error().text();
  if (answer->status < 200 || answer->status > 299) {
    co_return "proxy: upstream returned " + http::status_with_reason(answer->status);
  }
  // A body cut short or stalled past the time-out is a failed call: an empty
  // reply would pass it off as the upstream's answer.
  if (auto failure = http::body_failure(*answer, std::move(url))) {
    co_return "proxy: upstream error: " + failure->text();
  }
  co_return answer->text();
}

// One attachment transfer whose answer must be a 2xx with a whole body; the
// failure's text otherwise.
boost::asio::awaitable<std::expected<http::Response, std::string>> transfer(
    const http::HttpClient& client, http::Request request) {
  request.timeout = ATTACHMENT_TIMEOUT;
  const std::string url = http::append_query(request.url, request.query);
  auto answer = co_await client.send(std::move(request));
  if (!answer) co_return std::unexpected(answer.error().text());
  auto failure = http::status_failure(*answer, url);
  if (!failure) failure = http::body_failure(*answer, url);
  if (failure) co_return std::unexpected(failure->text());
  co_return std::move(*answer);
}

boost::asio::awaitable<std::expected<std::string, std::string>> echo_attachment(
    const AttachmentApi& api, std::string id, std::string filename, std::string content_type) {
  if (auto refused = attachment_id_refusal(id)) co_return std::unexpected(std::string(*refused));
  auto token = co_await api.token.for_transfer();
  if (!token) co_return std::unexpected(token.error());
  http::Request download;
  download.url = attachment_url(api.base, id);
  download.headers.push_back(http::bearer_auth(*token));
  auto got = co_await transfer(*api.http, std::move(download));
  if (!got) co_return std::unexpected(got.error());

  // The download may have taken long enough for the token to run out.
  token = co_await api.token.for_transfer();
  if (!token) co_return std::unexpected(token.error());
  http::Request upload;
  upload.method = "POST";
  upload.url = api.base + "/attachments";
  upload.query = {{"filename", std::move(filename)}};
  upload.headers.push_back(http::bearer_auth(*token));
  upload.body = http::bytes_body(std::move(content_type), std::move(got->body));
  auto put = co_await transfer(*api.http, std::move(upload));
  if (!put) co_return std::unexpected(put.error());
  // Measured as received: decoding can triple a body of invalid bytes.
  if (auto beyond = strict_json::beyond_memory_limit(put->body, http::lossy_utf8_size(put->body))) {
    co_return std::unexpected(http::decode_failure(*beyond).text());
  }
  const std::string text = http::take_lossy_text(put->body);
  if (auto beyond = strict_json::beyond_memory_limit(text, strict_json::json_cost(text).value)) {
    co_return std::unexpected(http::decode_failure(*beyond).text());
  }
  auto value = strict_json::parse_json_text(text);
  if (!value) co_return std::unexpected(http::decode_failure(value.error()).text());
  if (auto new_id = string_field(*value, "id")) co_return std::move(*new_id);
  co_return std::unexpected(std::string("upload response missing id"));
}

}  // namespace quorvanta::lobby
