#pragma once

// A strict reader of small flat JSON records (the token cache, the token
// endpoint's answer). A record is declared as a list of fields; the reader
// refuses duplicate fields, wrong types and trailing text, and ignores keys it
// does not know. Its messages carry the line and column of the failure.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quorvanta::strict_json {

enum class FieldKind : std::uint8_t {
  String,  // a JSON string ("a string" in messages)
  I64,     // an integer in the signed 64-bit range ("i64" in messages)
};

struct Field {
  std::string_view name;
  FieldKind kind;
  bool required;
};

struct Record {
  // The record's name in messages: "struct {name}", "struct {name} with N elements".
  std::string_view name;
  std::span<const Field> fields;
};

// One slot per declared field, in declaration order. An absent field, or one
// given as null, holds std::monostate; a required field never does.
using Value = std::variant<std::monostate, std::string, std::int64_t>;
using Values = std::vector<Value>;

// The most deeply nested value read, the record itself counting as level one.
inline constexpr int MAX_DEPTH = 127;

// Reads `text` as one record: a JSON object by key, or a JSON array by position.
std::expected<Values, std::string> read_record(std::string_view text, const Record& record);

// A text as messages show a found string: in double quotes, with \" \\ \n \r \t
// and \u{..} escapes (also used by the TOML record rules).
std::string debug_quoted(std::string_view s);

// Takes the text out of a String slot (none when absent).
inline std::optional<std::string> take_string(Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
  return std::nullopt;
}
inline std::optional<std::int64_t> get_i64(const Value& v) {
  if (auto* n = std::get_if<std::int64_t>(&v)) return *n;
  return std::nullopt;
}

// Where the text opens its (limit+1)-th nested level, if it does; strings are
// skipped. The DOM parser has no depth limit of its own, and a deep document
// would exhaust the stack of everything that later walks it (a copy, a
// comparison, a dump).
std::optional<std::size_t> too_deep_at(std::string_view text, int limit);

// Where the text holds its first NUL byte, if it does. The JSON reader takes
// a NUL for the end of its input and would ignore whatever follows it, so a
// text with one is refused as not JSON rather than read in part.
inline std::optional<std::size_t> nul_at(std::string_view text) {
  auto at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

// Parses text as exactly one JSON value (white space around it allowed, at
// most MAX_DEPTH levels deep); the error is the reader's
// description with line and column.
std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text);

// Reads text as parse_json_text does and gives the same error, without
// building the value: for answers too large to hold twice.
std::expected<void, std::string> check_json_text(std::string_view text);

// For a text that check_json_text accepted: when it is one array, calls
// `each` with the text of every element in order (without the white space
// around it) and returns true; otherwise calls nothing and returns false.
bool for_each_array_element(std::string_view text,
                            const std::function<void(std::string_view)>& each);

// What holding a JSON text's value in memory takes, estimated from the text
// alone and before anything is built. A parsed value costs many times its
// text (an empty array is 3 bytes of text and about 50 in memory), so a text
// within the body cap can still need gigabytes; callers compare the text's
// size plus this estimate with a limit first.
struct JsonCost {
  // The parsed value's allocations, the reader's buffers for its longest
  // string, and what escaping its strings for a terminal can add (a DEL byte
  // is shown as four characters).
  std::size_t value = 0;
  // The same for the largest element, with that element's text, when the
  // text is one array (0 when it is not): what a reader that takes one
  // element at a time and renders it holds at most besides the text.
  std::size_t largest_element = 0;
  bool is_array = false;
};
JsonCost json_cost(std::string_view text);

// The most that a text and its parsed value may take together: well below a
// gigabyte, with room left for the program itself and for its output.
inline constexpr std::size_t VALUE_MEMORY_LIMIT = std::size_t{704} * 1024 * 1024;

// None when `text` (of any JSON shape) and `cost` together stay within
// `limit`; otherwise why not, as "it would need about 720 MiB of memory, more
// than the 704 MiB allowed" (the sizes as mib_text_over and mib_text give them).
std::optional<std::string> beyond_memory_limit(std::string_view text, std::size_t cost,
                                               std::size_t limit = VALUE_MEMORY_LIMIT);

// The most of a found text that a message quotes: a longer one is cut to its
// first EXCERPT_LENGTH bytes (between characters) and "…". A token can be
// hundreds of megabytes, and a message holding it would be as large.
inline constexpr std::size_t EXCERPT_LENGTH = 40;
std::string excerpt(std::string_view text);

// A JSON reader's message with a number it quotes (an overflow) cut to its
// excerpt.
std::string without_long_token(std::string_view message);

// A JSON reader's syntax-error message without the excerpt of the text it
// quotes ("; last read: '...'"): that excerpt can hold a token or another
// secret from the answer, and the message is shown to the user.
std::string without_read_excerpt(std::string_view message);

}  // namespace quorvanta::strict_json
