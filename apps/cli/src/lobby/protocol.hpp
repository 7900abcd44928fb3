#pragma once

// The lobby's agent protocol: the agent-name rule, the frames this program
// writes and how received frames are read, the Authorization value of the
// upgrade request, and the lobby HTTP API base derived from the agent URL.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvanta::lobby {

inline constexpr std::string_view INVALID_AGENT_NAME =
    "invalid agent name — must match [a-z0-9][a-z0-9_-]{0,63}";
inline constexpr std::string_view BAD_HEADER_VALUE = "failed to parse header value";

// 1 to 64 bytes: [a-z0-9] first, then [a-z0-9_-].
bool is_valid_agent_name(std::string_view name);

// "wss://h/ws/agent" -> "https://h/api/v1", "ws://" -> "http://"; every
// trailing "/ws/agent" is dropped; other text is kept as it is.
std::string lobby_api_base(std::string_view lobby_url);

// "Bearer {token}", or none when a byte of it may not appear in a header
// value (a control byte other than tab).
std::optional<std::string> bearer_header_value(std::string_view token);

// ---- frames written ----------------------------------------------------------------

std::string hello_frame(std::string_view agent);
// "attachment_ids" only when there is at least one.
std::string reply_frame(std::string_view message_id, std::string_view body,
                        const std::vector<std::string>& attachment_ids);
std::string chunk_frame(std::string_view message_id, std::string_view text);
// "attachment_ids" always, [] when there are none.
std::string send_frame(std::string_view conversation_id, std::string_view body,
                       const std::vector<std::string>& attachment_ids);

// ---- frames read -------------------------------------------------------------------

// The most a received frame and its value may take together (see
// strict_json::json_cost): a frame of 16 MiB of tiny arrays would otherwise
// hold hundreds of megabytes while it is handled. A frame of the longest
// message the connection takes (MESSAGE_SIZE_LIMIT) whose body is one string
// stays within it: a large message is answered.
inline constexpr std::size_t FRAME_MEMORY_LIMIT = std::size_t{256} * 1024 * 1024;

// Why a received text gave no frame.
struct UnreadFrame {
  // Empty for text that is not JSON, which is skipped without a word; else
  // why a JSON text was refused (its nesting or the memory it would take),
  // which the user is told.
  std::string refusal;
};

// The received text as one JSON value; an UnreadFrame when it is not JSON,
// nests deeper than strict_json::MAX_DEPTH levels or would take more than
// `memory_limit`.
std::expected<nlohmann::json, UnreadFrame> read_frame(
    std::string_view text, std::size_t memory_limit = FRAME_MEMORY_LIMIT);
// The value's "type" when the value is an object holding a string there.
std::optional<std::string> frame_type(const nlohmann::json& frame);
// The value's `key` when the value is an object holding a string there.
std::optional<std::string> string_field(const nlohmann::json& frame, std::string_view key);

// One received "message" frame.
struct InboundMessage {
  std::string message_id;
  std::string body;
  std::string created_by;
  std::string org_id;
  std::optional<nlohmann::json> attachments;  // an array, when the frame has one

  std::size_t attachment_count() const { return attachments ? attachments->size() : 0; }
};

// None when the frame's "message_id" is not a string. The body and the
// attachments are moved out of the frame, not copied: they can be most of
// what it holds.
std::optional<InboundMessage> inbound_message(nlohmann::json frame);

// A type as a debugging view shows an optional string: None, or Some("…")
// with quotes, backslashes, control and invisible characters escaped.
std::string debug_optional_text(const std::optional<std::string>& text);

// ---- reply text --------------------------------------------------------------------

inline constexpr std::size_t REPLY_LIMIT = 65536;

// The longest prefix of at most `limit` bytes that does not split a UTF-8 character.
std::string cut_utf8(std::string text, std::size_t limit = REPLY_LIMIT);

}  // namespace quorvanta::lobby
