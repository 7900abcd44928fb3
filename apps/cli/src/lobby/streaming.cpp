/*
 * Turns one serialised reply frame into a series of "chunk" frames. parse_reply_frame recovers the
 * message id and body. split_stream_chunks cuts the body after spaces and groups the pieces so
 * that no more than MAX_CHUNKS remain. stream_reply sends each group as a chunk frame, followed by
 * a pause. Text that is not a reply frame sends nothing.
 */
#include "lobby/streaming.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lobby/protocol.hpp"

namespace quorvanta::lobby {

std::optional<std::pair<std::string, std::string>> parse_reply_frame(std::string_view text) {
  auto frame = read_frame(text);
  // Any other frame type, or a reply without a message_id, gives none; a missing body becomes
  // empty.
  if (!frame || frame_type(*frame) != "reply") return std::nullopt;
  auto id = string_field(*frame, "message_id");
  if (!id) return std::nullopt;
  return std::pair{std::move(*id), string_field(*frame, "body").value_or("")};
}

std::vector<std::string> split_stream_chunks(std::string_view body) {
  std::vector<std::string_view> pieces;
  while (!body.empty()) {
    auto space = body.find(' ');
    // Each piece keeps its trailing space, so repeated spaces give pieces of one space. Example:
    // "a b  c" gives "a ", "b ", " ", "c".
    std::size_t len = space == std::string_view::npos ? body.size() : space + 1;
    pieces.push_back(body.substr(0, len));
    body.remove_prefix(len);
  }
  // This is ceiling division. Example: 450 pieces give 3 per chunk, so 150 chunks. Zero pieces
  // give 0, and the loop then never runs, so an empty body has no chunks.
  const std::size_t per_chunk = (pieces.size() + MAX_CHUNKS - 1) / MAX_CHUNKS;
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < pieces.size(); i += per_chunk) {
    std::string chunk;
    for (std::size_t j = i; j < std::min(i + per_chunk, pieces.size()); ++j) chunk += pieces[j];
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

boost::asio::awaitable<std::expected<void, std::string>> stream_reply(const std::string& frame,
                                                                      std::uint64_t delay_ms,
                                                                      WsConnection& connection) {
  auto reply = parse_reply_frame(frame);
  // Not a reply frame: success, with nothing sent.
  if (!reply) co_return std::expected<void, std::string>{};
  // Clamped so that the timer's arithmetic cannot overflow; no one waits that long.
  const auto pause = std::chrono::milliseconds(std::min<std::uint64_t>(delay_ms, 1ULL << 40));
  // One timer is reused for every pause.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (const auto& chunk : split_stream_chunks(reply->second)) {
    std::string frame_text = chunk_frame(reply->first, chunk);
    auto sent = co_await connection.send_text(std::move(frame_text));
    if (!sent) co_return sent;
    // The pause also follows the last chunk, before stream_reply returns and handle_text sends the
    // full reply frame.
    timer.expires_after(pause);
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace quorvanta::lobby
