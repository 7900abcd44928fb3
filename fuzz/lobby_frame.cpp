// The lobby's received frames: one JSON value from a text message, its
// "type" and other string fields, the "message" frame an agent answers, and
// the debugging view of a type it does not know, which reaches the terminal.
// A frame nested past the limit is refused: walking it would exhaust the stack.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "lobby/protocol.hpp"
#include "strict_json.hpp"

namespace {

using nlohmann::json;
using quorvanta::fuzz::check;

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// The whole text as a hexadecimal number.
std::optional<std::uint32_t> hex_at(std::string_view digits) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// The debugging view read back; none when it is not one a reader could undo.
std::optional<std::optional<std::string>> undo_debug_view(std::string_view shown) {
  if (shown == "None") return std::optional<std::string>();
  if (!shown.starts_with("Some(\"") || !shown.ends_with("\")") || shown.size() < 8) {
    return std::nullopt;
  }
  std::string_view inner = shown.substr(6, shown.size() - 8);
  std::string text;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    char c = inner[i];
    if (c == '"') return std::nullopt;
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++i == inner.size()) return std::nullopt;
    switch (inner[i]) {
      case '"':
        text += '"';
        break;
      case '\\':
        text += '\\';
        break;
      case 't':
        text += '\t';
        break;
      case 'r':
        text += '\r';
        break;
      case 'n':
        text += '\n';
        break;
      case '0':
        text += '\0';
        break;
      case 'x': {
        auto byte = hex_at(inner.substr(i + 1, 2));
        if (!byte || *byte > 0xff || i + 2 >= inner.size()) return std::nullopt;
        text += static_cast<char>(*byte);
        i += 2;
        break;
      }
      case 'u': {
        auto close = inner.find('}', i);
        if (i + 1 >= inner.size() || inner[i + 1] != '{' || close == std::string_view::npos) {
          return std::nullopt;
        }
        auto cp = hex_at(inner.substr(i + 2, close - i - 2));
        if (!cp || *cp > 0x10ffff) return std::nullopt;
        append_utf8(text, *cp);
        i = close;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::optional<std::string>(std::move(text));
}

// The view is safe on a terminal and shows exactly the text.
void check_debug_view(const std::optional<std::string>& text) {
  std::string shown = quorvanta::lobby::debug_optional_text(text);
  check(quorvanta::fuzz::is_terminal_safe(shown), "the debugging view is terminal-safe");
  auto undone = undo_debug_view(shown);
  check(undone.has_value(), "the debugging view is well-formed");
  check(*undone == text, "the debugging view shows the text unchanged");
}

// How deep the value nests: a scalar is level 0, a list or object one more
// than its deepest member. (Recursive: the fuzzer's inputs are small.)
int levels_of(const json& value) {
  int deepest = 0;
  if (value.is_structured()) {
    for (const auto& member : value) deepest = std::max(deepest, levels_of(member));
    return deepest + 1;
  }
  return 0;
}

// What the frame holds under `key` when that is a string.
std::optional<std::string> held_string(const json& frame, const std::string& key) {
  if (!frame.is_object() || !frame.contains(key) || !frame.at(key).is_string()) {
    return std::nullopt;
  }
  return frame.at(key).get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  std::string_view text = fuzz::as_text(data, size);
  // Any bytes may arrive, well-formed or not.
  check_debug_view(std::string(text));

  auto frame = lobby::read_frame(text);
  // The JSON reader stops at a NUL byte; the nesting limit still counts the
  // brackets after it, so a frame cut that way may be refused either way.
  json plain = json::parse(text, nullptr, false);
  const bool readable = !plain.is_discarded() && levels_of(plain) <= strict_json::MAX_DEPTH;
  if (text.find('\0') == std::string_view::npos) {
    check(frame.has_value() == readable,
          "a frame is any JSON text nested no deeper than the limit");
  } else {
    check(!frame || readable, "a frame cut at a NUL is still within the limit");
  }
  if (!frame) {
    check(frame.error().refusal.empty() || !plain.is_discarded(),
          "only a JSON text is refused with a reason");
    return 0;
  }
  check(*frame == plain, "the frame is the JSON text's value");
  auto type = lobby::frame_type(*frame);
  check(type == held_string(*frame, "type"), "the type is the frame's \"type\" string");
  check_debug_view(type);
  if (frame->is_object()) {
    for (const auto& [key, value] : frame->items()) {
      check(lobby::string_field(*frame, key) == held_string(*frame, key),
            "a string field is what the frame holds");
    }
  }
  check(!lobby::string_field(*frame, "\x01 not a key"), "an absent key has no field");

  auto message = lobby::inbound_message(*frame);
  auto id = held_string(*frame, "message_id");
  check(message.has_value() == id.has_value(), "a message is a frame with a string id");
  if (!message) return 0;
  check(message->message_id == *id, "the message id is the frame's");
  check(message->body == held_string(*frame, "body").value_or(""), "the body is the frame's");
  check(message->created_by == held_string(*frame, "created_by").value_or(""),
        "the sender is the frame's");
  check(message->org_id == held_string(*frame, "org_id").value_or(""), "the org is the frame's");
  const bool has_list = frame->contains("attachments") && frame->at("attachments").is_array();
  check(message->attachments.has_value() == has_list, "attachments are kept when a list");
  if (has_list) {
    check(*message->attachments == frame->at("attachments"), "the attachments are the frame's");
    check(message->attachment_count() == frame->at("attachments").size(),
          "the attachment count is the list's length");
  } else {
    check(message->attachment_count() == 0, "no list, no attachments");
  }
  return 0;
}
