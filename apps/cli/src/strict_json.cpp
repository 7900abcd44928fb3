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
      if (is_integer_literal(*s.text)) return fmt::format("integer `{}`", *s.text);
      return fmt::format("float `{}`", *s.text);
    case Scalar::Str:
      return "string " + debug_quoted(*s.text);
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
    std::string copy = raw;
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
    error_ = std::string(what);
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
  return without_read_excerpt(what);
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
