#pragma once

// Streamed replies: the reply body sent first as "chunk" frames, split after
// spaces, at most 200 of them, each followed by a pause.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lobby/websocket.hpp"

namespace quorvanta::lobby {

inline constexpr std::size_t MAX_CHUNKS = 200;

// (message id, body) of a serialised reply frame; none for any other text.
std::optional<std::pair<std::string, std::string>> parse_reply_frame(std::string_view text);

// The body cut after every blank into pieces, joined k at a time when there
// are more than MAX_CHUNKS of them; joined in order they give the body back.
std::vector<std::string> split_stream_chunks(std::string_view body);

// Sends the chunk frames of one reply frame, pausing `delay_ms` after each;
// the first failed send is the error.
boost::asio::awaitable<std::expected<void, std::string>> stream_reply(const std::string& frame,
                                                                      std::uint64_t delay_ms,
                                                                      WsConnection& connection);

}  // namespace quorvanta::lobby
