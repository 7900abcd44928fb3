#include "lobby/protocol.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

#include "strict_json.hpp"
#include "text.hpp"

namespace quorvanta::lobby {

namespace {

using nlohmann::json;

bool is_lower_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Sorted keys come from nlohmann::json's map; invalid UTF-8 (from a command
// line) is replaced rather than thrown on.
std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json id_array(const std::vector<std::string>& ids) {
  json out = json::array();
  for (const auto& id : ids) out.push_back(id);
  return out;
}

// Characters a debugging view writes as \u{…}: controls, format and private
// characters, unassigned code points, separators other than the blank, and
// combining marks (which would fuse with the quote before them).
bool needs_unicode_escape(char32_t cp) {
  if (cp == U' ') return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_valid_agent_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || !is_lower_or_digit(name.front())) return false;
  for (char c : name.substr(1)) {
    if (!is_lower_or_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

std::string lobby_api_base(std::string_view lobby_url) {
  std::string base;
  if (lobby_url.starts_with("wss://")) {
    base = "https://" + std::string(lobby_url.substr(6));
  } else if (lobby_url.starts_with("ws://")) {
    base = "http://" + std::string(lobby_url.substr(5));
  } else {
    base = std::string(lobby_url);
  }
  constexpr std::string_view SUFFIX = "/ws/agent";
  while (std::string_view(base).ends_with(SUFFIX)) base.resize(base.size() - SUFFIX.size());
  return base + "/api/v1";
}

std::optional<std::string> bearer_header_value(std::string_view token) {
  std::string value = "Bearer " + std::string(token);
  for (unsigned char c : value) {
    if ((c < 32 && c != '\t') || c == 127) return std::nullopt;
  }
  return value;
}

std::string hello_frame(std::string_view agent) {
  return compact(json{{"agent", agent}, {"type", "hello"}, {"version", 1}});
}

std::string reply_frame(std::string_view message_id, std::string_view body,
                        const std::vector<std::string>& attachment_ids) {
  json frame{{"body", body}, {"message_id", message_id}, {"type", "reply"}};
  if (!attachment_ids.empty()) frame["attachment_ids"] = id_array(attachment_ids);
  return compact(frame);
}

std::string chunk_frame(std::string_view message_id, std::string_view text) {
  return compact(json{{"message_id", message_id}, {"text", text}, {"type", "chunk"}});
}

std::string send_frame(std::string_view conversation_id, std::string_view body,
                       const std::vector<std::string>& attachment_ids) {
  return compact(json{{"attachment_ids", id_array(attachment_ids)},
                      {"body", body},
                      {"conversation_id", conversation_id},
                      {"type", "send"}});
}

std::expected<json, UnreadFrame> read_frame(std::string_view text, std::size_t memory_limit) {
  if (strict_json::nul_at(text)) return std::unexpected(UnreadFrame{});
  std::string refusal;
  if (strict_json::too_deep_at(text, strict_json::MAX_DEPTH)) {
    refusal = fmt::format("it nests deeper than {} levels", strict_json::MAX_DEPTH);
  } else if (auto beyond = strict_json::beyond_memory_limit(
                 text, strict_json::json_cost(text).value, memory_limit)) {
    refusal = std::move(*beyond);
  }
  if (!refusal.empty()) {
    // Only a JSON text is a frame the user is told of. Checking one builds
    // nothing and keeps no nesting on the stack: it holds what reading its
    // longest token holds, which the limit leaves room for.
    if (!json::accept(text)) return std::unexpected(UnreadFrame{});
    return std::unexpected(UnreadFrame{std::move(refusal)});
  }
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::unexpected(UnreadFrame{});
  return value;
}

std::optional<std::string> string_field(const json& frame, std::string_view key) {
  if (!frame.is_object()) return std::nullopt;
  auto it = frame.find(key);
  if (it == frame.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> frame_type(const json& frame) {
  return string_field(frame, "type");
}

std::optional<InboundMessage> inbound_message(json frame) {
  auto id = string_field(frame, "message_id");
  if (!id) return std::nullopt;
  InboundMessage message;
  message.message_id = std::move(*id);
  if (auto it = frame.find("body"); it != frame.end() && it->is_string()) {
    message.body = std::move(it->get_ref<std::string&>());
  }
  message.created_by = string_field(frame, "created_by").value_or("");
  message.org_id = string_field(frame, "org_id").value_or("");
  if (auto it = frame.find("attachments"); it != frame.end() && it->is_array()) {
    message.attachments = std::move(*it);
  }
  return message;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(\"";
  for (std::size_t i = 0; i < text->size();) {
    Utf8Char ch = next_utf8_char(*text, i);
    if (!ch.valid) {
      // Strings read from JSON are well-formed; a stray byte still stays visible.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>((*text)[i]));
      i += 1;
      continue;
    }
    switch (ch.cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (needs_unicode_escape(ch.cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(ch.cp));
        } else {
          out.append(*text, i, ch.len);
        }
    }
    i += ch.len;
  }
  return out + "\")";
}

std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Step back over continuation bytes to the start of the straddling character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace quorvanta::lobby
