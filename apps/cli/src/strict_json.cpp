#include "strict_json.hpp"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text.hpp"

namespace quorvanta::strict_json {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (auto escape = common_escape(static_cast<unsigned char>(c)); !escape.empty()) {
      out += escape;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::string excerpt(std::string_view text) {
  if (text.size() <= EXCERPT_LENGTH) return std::string(text);
  std::size_t cut = EXCERPT_LENGTH;
  // Cut between characters, not inside one.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

namespace {

constexpr std::size_t NO_SLOT = static_cast<std::size_t>(-1);

// Hands the JSON parser one byte at a time and publishes how far it has read,
// so that the record rules can report where they failed. The SAX interface
// itself carries no positions.
struct CountingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* p = nullptr;
  const char** track = nullptr;

  reference operator*() const { return *p; }
  CountingIterator& operator++() {
    ++p;
    if (track != nullptr) *track = p;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) {
    return a.p == b.p;
  }
};

bool is_integer_literal(std::string_view raw) {
  return raw.find_first_of(".eE") == std::string_view::npos;
}

// One JSON scalar as the SAX interface reported it.
struct Scalar {
  enum Type : std::uint8_t { Null, Bool, Int, Uint, Float, Str } type;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string* text = nullptr;  // the string, or a number's text as written
};

std::string describe(const Scalar& s) {
  switch (s.type) {
    case Scalar::Null:
      return "null";
    case Scalar::Bool:
      return s.b ? "boolean `true`" : "boolean `false`";
    case Scalar::Int:
      return fmt::format("integer `{}`", s.i);
    case Scalar::Uint:
      return fmt::format("integer `{}`", s.u);
    case Scalar::Float:
      // An integer too large for 64 bits reaches us as a float; it is still an integer.
      if (is_integer_literal(*s.text)) return fmt::format("integer `{}`", excerpt(*s.text));
      return fmt::format("float `{}`", excerpt(*s.text));
    case Scalar::Str:
      return "string " + debug_quoted(excerpt(*s.text));
  }
  return "value";
}

// "line L column C" of the byte before offset `off`, as the record messages
// give positions (the reader's cursor stands just past what it read).
std::string line_column(std::string_view text, std::size_t off) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < off && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return fmt::format("line {} column {}", line, off - line_start);
}

class RecordReader {
 public:
  RecordReader(std::string_view text, const Record& record, const char* const* cursor)
      : text_(text),
        record_(record),
        cursor_(cursor),
        values_(record.fields.size()),
        seen_(record.fields.size(), false) {}

  // ---- the SAX interface of nlohmann::json ----
  bool null() { return scalar({.type = Scalar::Null}, offset()); }
  bool boolean(bool v) { return scalar({.type = Scalar::Bool, .b = v}, offset()); }
  bool number_integer(std::int64_t v) {
    return scalar({.type = Scalar::Int, .i = v}, number_offset());
  }
  bool number_unsigned(std::uint64_t v) {
    return scalar({.type = Scalar::Uint, .u = v}, number_offset());
  }
  bool number_float(double, const std::string& raw) {
    // Only its excerpt is ever shown.
    std::string copy = excerpt(raw);
    return scalar({.type = Scalar::Float, .text = &copy}, number_offset());
  }
  bool string(std::string& v) { return scalar({.type = Scalar::Str, .text = &v}, offset()); }
  bool binary(nlohmann::json::binary_t&) { return fail("unexpected binary value", offset()); }
  bool start_object(std::size_t) { return open(Shape::Object, "map"); }
  bool start_array(std::size_t) { return open(Shape::Array, "sequence"); }
  bool key(std::string& k) {
    if (depth_ != 1) return true;
    pending_ = NO_SLOT;
    for (std::size_t i = 0; i < record_.fields.size(); ++i) {
      if (record_.fields[i].name != k) continue;
      if (seen_[i]) return fail(fmt::format("duplicate field `{}`", k), offset());
      seen_[i] = true;
      pending_ = i;
      break;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    std::string_view what = e.what();
    if (auto tag_end = what.find("] ");
        what.starts_with("[json.exception.") && tag_end != std::string_view::npos) {
      what.remove_prefix(tag_end + 2);
    }
    error_ = without_long_token(what);
    return false;
  }

  const std::string& error() const { return error_; }
  Values take_values() { return std::move(values_); }

 private:
  enum class Shape : std::uint8_t { None, Object, Array };

  std::size_t offset() const { return static_cast<std::size_t>(*cursor_ - text_.data()); }
  // The parser reads one byte past a number (unless the text ends there); a
  // number always ends in a digit, so a non-digit before the cursor is that byte.
  std::size_t number_offset() const {
    std::size_t off = offset();
    if (off > 0 && (text_[off - 1] < '0' || text_[off - 1] > '9')) --off;
    return off;
  }

  bool fail(std::string message, std::size_t off) {
    error_ = fmt::format("{} at {}", message, line_column(text_, off));
    return false;
  }

  std::string expected_name(const Field& f) const {
    return f.kind == FieldKind::String ? "a string" : "i64";
  }
  std::string struct_name() const { return fmt::format("struct {}", record_.name); }

  // The slot that a value at record level fills, or NO_SLOT when it is skipped.
  std::size_t next_slot() {
    if (shape_ == Shape::Array) {
      std::size_t idx = elements_++;
      return idx < record_.fields.size() ? idx : NO_SLOT;
    }
    std::size_t slot = pending_;
    pending_ = NO_SLOT;
    return slot;
  }

  bool open(Shape shape, const char* found) {
    if (depth_ + 1 > MAX_DEPTH) return fail("recursion limit exceeded", offset());
    if (depth_ == 0) {
      shape_ = shape;
    } else if (depth_ == 1) {
      std::size_t slot = next_slot();
      if (slot != NO_SLOT) {
        return fail(fmt::format("invalid type: {}, expected {}", found,
                                expected_name(record_.fields[slot])),
                    offset());
      }
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (depth_ != 0) return true;
    const auto& fields = record_.fields;
    if (shape_ == Shape::Object) {
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].required && !seen_[i]) {
          return fail(fmt::format("missing field `{}`", fields[i].name), offset());
        }
      }
      return true;
    }
    std::size_t needed = 0;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required) needed = i + 1;
    }
    if (elements_ < needed || elements_ > fields.size()) {
      return fail(fmt::format("invalid length {}, expected {} with {} elements", elements_,
                              struct_name(), fields.size()),
                  offset());
    }
    return true;
  }

  bool scalar(const Scalar& s, std::size_t off) {
    if (depth_ == 0) {
      return fail(fmt::format("invalid type: {}, expected {}", describe(s), struct_name()), off);
    }
    if (depth_ > 1) return true;
    std::size_t slot = next_slot();
    if (slot == NO_SLOT) return true;
    const Field& field = record_.fields[slot];
    auto wrong_type = [&] {
      return fail(fmt::format("invalid type: {}, expected {}", describe(s), expected_name(field)),
                  off);
    };
    if (s.type == Scalar::Null) {
      if (field.required) return wrong_type();
      values_[slot] = std::monostate{};
      return true;
    }
    switch (field.kind) {
      case FieldKind::String:
        if (s.type != Scalar::Str) return wrong_type();
        values_[slot] = std::move(*s.text);
        return true;
      case FieldKind::I64:
        if (s.type == Scalar::Int) {
          values_[slot] = s.i;
          return true;
        }
        if (s.type == Scalar::Uint &&
            s.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          values_[slot] = static_cast<std::int64_t>(s.u);
          return true;
        }
        if (s.type == Scalar::Uint || (s.type == Scalar::Float && is_integer_literal(*s.text))) {
          return fail(fmt::format("invalid value: {}, expected i64", describe(s)), off);
        }
        return wrong_type();
    }
    return wrong_type();
  }

  std::string_view text_;
  const Record& record_;
  const char* const* cursor_;
  Values values_;
  std::vector<bool> seen_;
  Shape shape_ = Shape::None;
  int depth_ = 0;
  std::size_t pending_ = NO_SLOT;
  std::size_t elements_ = 0;
  std::string error_;
};

}  // namespace

std::expected<Values, std::string> read_record(std::string_view text, const Record& record) {
  // The parser would skip a byte-order mark; a strict reader does not.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected("expected value, found a byte-order mark at line 1 column 1");
  }
  if (auto nul = nul_at(text)) {
    return std::unexpected(fmt::format("unexpected NUL byte at {}", line_column(text, *nul + 1)));
  }
  const char* cursor = text.data();
  RecordReader reader(text, record, &cursor);
  CountingIterator first{text.data(), &cursor};
  CountingIterator last{text.data() + text.size(), nullptr};
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(first, last, &reader);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!ok) return std::unexpected(reader.error());
  return reader.take_values();
}

// ---- plain JSON text --------------------------------------------------------------

namespace {

std::string position_text(std::string_view text, std::size_t offset) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

}  // namespace

namespace {

// Walks `text` from `from` and calls `stop(i)` for every byte outside strings
// but their opening quotes; ends where `stop` returns true, or at the end.
template <class Stop>
std::size_t scan_outside_strings(std::string_view text, std::size_t from, Stop stop) {
  bool in_string = false;
  std::size_t i = from;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (stop(i)) {
      break;
    }
  }
  return std::min(i, text.size());
}

}  // namespace

std::optional<std::size_t> too_deep_at(std::string_view text, int limit) {
  int depth = 0;
  const std::size_t at = scan_outside_strings(text, 0, [&](std::size_t i) {
    if (text[i] == '[' || text[i] == '{') return ++depth > limit;
    if (text[i] == ']' || text[i] == '}') --depth;
    return false;
  });
  if (at == text.size()) return std::nullopt;
  return at;
}

std::string without_read_excerpt(std::string_view message) {
  constexpr std::string_view MARK = "; last read: '";
  // What the reader may name after the excerpt: "; expected " and a token kind.
  constexpr std::string_view EXPECTED[] = {
      "<uninitialized>",
      "true literal",
      "false literal",
      "null literal",
      "string literal",
      "number literal",
      "'['",
      "'{'",
      "']'",
      "'}'",
      "':'",
      "','",
      "<parse error>",
      "end of input",
      "'[', '{', or a literal",
      "unknown token",
  };
  const auto at = message.find(MARK);
  if (at == std::string_view::npos) return std::string(message);
  std::string out(message.substr(0, at));
  // The excerpt may itself hold "'; expected ...": only a suffix that starts
  // after its opening quote counts.
  const std::string_view rest = message.substr(at + MARK.size());
  for (std::string_view name : EXPECTED) {
    std::string suffix = "'; expected ";
    suffix.append(name);
    if (rest.ends_with(suffix)) {
      out.append(std::string_view(suffix).substr(1));
      break;
    }
  }
  return out;
}

std::string without_long_token(std::string_view message) {
  // The one message of the reader that quotes a token whole.
  constexpr std::string_view OVERFLOW_MARK = "number overflow parsing '";
  const auto at = message.find(OVERFLOW_MARK);
  if (at == std::string_view::npos || !message.ends_with('\'')) return std::string(message);
  const std::size_t from = at + OVERFLOW_MARK.size();
  return fmt::format("{}{}'", message.substr(0, from),
                     excerpt(message.substr(from, message.size() - 1 - from)));
}

namespace {

// What no JSON text may hold, found before the reader sees it.
std::optional<std::string> refused_before_reading(std::string_view text) {
  // The parser would skip a byte-order mark; a JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return "syntax error: unexpected byte-order mark at line 1, column 1";
  }
  if (auto at = too_deep_at(text, strict_json::MAX_DEPTH)) {
    return "recursion limit exceeded at " + position_text(text, *at);
  }
  if (auto at = nul_at(text)) {
    return "syntax error: unexpected NUL byte at " + position_text(text, *at);
  }
  return std::nullopt;
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
// without the tag and without the excerpt.
std::string reader_message(const std::exception& e) {
  std::string_view what = e.what();
  if (auto tag_end = what.find("] ");
      what.starts_with("[json.exception.") && tag_end != std::string_view::npos) {
    what.remove_prefix(tag_end + 2);
  }
  return without_long_token(without_read_excerpt(what));
}

// Reads a text through and keeps nothing but the reader's first complaint.
class Checker {
 public:
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(std::int64_t) { return true; }
  bool number_unsigned(std::uint64_t) { return true; }
  bool number_float(double, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(std::string&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = reader_message(e);
    return false;
  }

  std::string take_error() { return std::move(error_); }

 private:
  std::string error_;
};

std::size_t skip_white_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_text(std::string_view text) {
  if (auto refused = refused_before_reading(text)) return std::unexpected(std::move(*refused));
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(reader_message(e));
  }
}

std::expected<void, std::string> check_json_text(std::string_view text) {
  if (auto refused = refused_before_reading(text)) return std::unexpected(std::move(*refused));
  Checker checker;
  if (!nlohmann::json::sax_parse(text, &checker)) return std::unexpected(checker.take_error());
  return {};
}

namespace {

// What nlohmann::json allocates on a 64-bit glibc system, rounded up: every
// value is 16 bytes in its parent, whose vector grows by doubling and so may
// hold twice that (32). Freeing a value moves the values it holds onto a
// growing stack of its own while their parent still holds its room: 48 more
// at the stack's last growth. An array adds its vector, an object its map,
// an object member a tree node that holds its key; a string value is a
// separate allocation, and text past the 15 bytes kept inline is another.
constexpr std::size_t VALUE_COST = 80;
constexpr std::size_t ARRAY_COST = 32;
constexpr std::size_t OBJECT_COST = 64;
constexpr std::size_t MEMBER_COST = 72;
constexpr std::size_t STRING_COST = 48;
constexpr std::size_t INLINE_TEXT = 15;
constexpr std::size_t TEXT_OVERHEAD = 24;

bool is_literal_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '+' || c == '.';
}

// How much longer the terminal filter can make the string text starting at
// `at`: a raw DEL or C0 byte grows to "\x7f", a C1 control to "\u0085", a
// bidirectional control or mark to "\u202e" (is_bidi_control). Escapes
// written in the JSON text are at least as long as what they become, so they
// add nothing.
std::size_t escape_growth(std::string_view text, std::size_t at) {
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c == 0x7F) return 3;
  if (at + 1 >= text.size()) return 0;
  const auto next = static_cast<unsigned char>(text[at + 1]);
  if (c == 0xC2 && next >= 0x80 && next <= 0x9F) return 4;
  if (c == 0xD8 && next == 0x9C) return 4;  // U+061C
  if (c == 0xE2 && at + 2 < text.size()) {
    const auto last = static_cast<unsigned char>(text[at + 2]);
    if ((next == 0x80 && ((last >= 0xAA && last <= 0xAE) || last == 0x8E || last == 0x8F)) ||
        (next == 0x81 && last >= 0xA6 && last <= 0xA9)) {
      return 3;
    }
  }
  return 0;
}

// What the JSON reader holds of its longest token (a string, a key or a
// number), in multiples of the token's length, besides the value it makes.
// It keeps the token twice while reading it, in buffers that grow by
// doubling: reading a valid text takes up to four times the token more.
// When it fails on the token or right after it, its message quotes the token
// in several copies made before any of them can be cut: nearly eleven
// times the token in all. Whether a text fails is known only once it has
// been read, so the failure is what is charged.
constexpr std::size_t READER_COPIES = 12;

// What a part of a text costs: its values, the growth of its strings on a
// terminal, and what reading its longest token holds.
struct PartCost {
  std::size_t values = 0;
  std::size_t growth = 0;
  std::size_t longest = 0;

  std::size_t total() const { return values + growth + longest * READER_COPIES; }
};

}  // namespace

JsonCost json_cost(std::string_view text) {
  JsonCost out;
  PartCost whole;
  PartCost element;
  std::size_t element_begin = 0;  // where the current element's text starts
  int depth = 0;
  bool in_literal = false;
  const std::size_t n = text.size();
  std::size_t i = skip_white_space(text, 0);
  out.is_array = i < n && text[i] == '[';
  // An element's row (in a table) is at most its text plus the growth, so a
  // reader that takes one element at a time also holds that much.
  auto end_element = [&](std::size_t end) {
    out.largest_element = std::max(out.largest_element, element.total() + (end - element_begin));
    element = PartCost{};
    element_begin = end;
  };
  auto add = [&](std::size_t values, std::size_t growth, std::size_t length) {
    for (PartCost* part : {&whole, &element}) {
      part->values += values;
      part->growth += growth;
      part->longest = std::max(part->longest, length);
    }
  };
  // Every byte outside strings is one step; a string is read to its end at once.
  std::size_t literal_begin = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool literal = is_literal_byte(c);
    if (literal && !in_literal) {
      add(VALUE_COST, 0, 0);
      literal_begin = i;
    }
    // The reader copies a number while it reads it, as it does a string.
    if (!literal && in_literal) add(0, 0, i - literal_begin);
    in_literal = literal;
    switch (c) {
      case '"': {
        std::size_t length = 0;
        std::size_t growth = 0;
        ++i;
        while (i < n && text[i] != '"') {
          const std::size_t step = text[i] == '\\' ? 2 : 1;
          growth += escape_growth(text, i);
          length += step;
          i += step;
        }
        ++i;
        // A key is the string before a colon; the member's node holds it.
        const std::size_t after = skip_white_space(text, i);
        const bool key = after < n && text[after] == ':';
        std::size_t values = key ? MEMBER_COST : VALUE_COST + STRING_COST;
        if (length > INLINE_TEXT) values += length + TEXT_OVERHEAD;
        add(values, growth, length);
        continue;
      }
      case '[':
        add(VALUE_COST + ARRAY_COST, 0, 0);
        ++depth;
        // The array itself is not part of its first element.
        if (out.is_array && depth == 1) {
          element = PartCost{};
          element_begin = i + 1;
        }
        break;
      case '{':
        add(VALUE_COST + OBJECT_COST, 0, 0);
        ++depth;
        break;
      case ']':
      case '}':
        --depth;
        break;
      case ',':
        if (out.is_array && depth == 1) end_element(i);
        break;
      default:
        break;
    }
    ++i;
  }
  if (in_literal) add(0, 0, n - literal_begin);
  if (out.is_array) end_element(n);
  out.value = whole.total();
  return out;
}

std::optional<std::string> beyond_memory_limit(std::string_view text, std::size_t cost,
                                               std::size_t limit) {
  const std::size_t needed = text.size() + cost;
  if (needed <= limit) return std::nullopt;
  return fmt::format("it would need about {} of memory, more than the {} allowed",
                     mib_text_over(needed, limit), mib_text(limit));
}

bool for_each_array_element(std::string_view text,
                            const std::function<void(std::string_view)>& each) {
  std::size_t at = skip_white_space(text, 0);
  if (at >= text.size() || text[at] != '[') return false;
  at = skip_white_space(text, at + 1);
  if (at < text.size() && text[at] == ']') return true;
  while (at < text.size()) {
    // The element ends at the first "," or "]" outside strings and nesting.
    const std::size_t start = at;
    int depth = 0;
    at = scan_outside_strings(text, at, [&](std::size_t i) {
      const char c = text[i];
      if (c == '[' || c == '{') {
        ++depth;
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      } else if (depth == 0 && (c == ',' || c == ']')) {
        return true;
      }
      return false;
    });
    std::size_t end = at;
    while (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                           text[end - 1] == '\r')) {
      --end;
    }
    each(text.substr(start, end - start));
    if (at >= text.size() || text[at] == ']') break;
    at = skip_white_space(text, at + 1);
  }
  return true;
}

}  // namespace quorvanta::strict_json
