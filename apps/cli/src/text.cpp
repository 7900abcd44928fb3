/*
 * Decodes UTF-8 one character at a time and builds the program's text helpers on that decoder:
 * validation, trimming Unicode white space, ASCII case, shell quoting, size wording and
 * control-character filtering. Every scan advances by the `len` that next_utf8_char reports, so a
 * malformed sequence is stepped over as a unit and never splits a well-formed character. The
 * escape function does the terminal escaping, and a Keep mode decides which extra characters (line
 * feed, tab, colour sequences) it escapes or lets through; the four public escape wrappers differ
 * only in that mode. mib_text_over relies on mib_text's rounding down to decide when to fall back
 * to bytes.
 */
#include "text.hpp"

#include <algorithm>
#include <cstdint>

namespace quorvanta {

namespace {

// The character ending at `end` (exclusive), with its start; none when the
// bytes before `end` are not a well-formed sequence.
bool utf8_char_before(std::string_view text, std::size_t end, std::size_t& start, char32_t& cp) {
  // Steps back over at most three continuation bytes (10xxxxxx) to reach a possible lead byte;
  // `end` must be above zero.
  std::size_t s = end - 1;
  while (s > 0 && end - s < 4 && (static_cast<unsigned char>(text[s]) >> 6) == 2) --s;
  Utf8Char c = next_utf8_char(text, s);
  // The decoded sequence must end exactly at `end`, so a stray continuation byte, or a lead whose
  // sequence would run past `end`, stops the trim there.
  if (!c.valid || s + c.len != end) return false;
  start = s;
  cp = c.cp;
  return true;
}

}  // namespace

Utf8Char next_utf8_char(std::string_view text, std::size_t i) {
  auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return {true, 1, b};
  // The lead byte sets the length and the allowed range of the second byte,
  // which rules out overlongs, surrogates and values past U+10FFFF.
  std::size_t len;
  char32_t cp;
  // Only the second byte gets the narrowed range; for example E0 needs A0..BF, so the overlong E0
  // 80 80 is refused, and ED stops at 9F, keeping out U+D800..U+DFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // Bytes 0x80..0xC1 and 0xF5..0xFF cannot start a sequence and give the default {false, 1, 0}.
    return {};
  }
  for (std::size_t k = 1; k < len; ++k) {
    // On an invalid sequence, `k` is the number of bytes that formed a well-formed prefix; for
    // example a lone E2 82 at the end of text gives len 2.
    if (i + k >= text.size()) return {false, k, 0};
    auto c = static_cast<unsigned char>(text[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return {false, k, 0};
    // Worked example: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (c & 0x3F);
  }
  return {true, len, cp};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = next_utf8_char(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    Utf8Char c = next_utf8_char(text, begin);
    if (!c.valid || !is_unicode_space(c.cp)) break;
    begin += c.len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start;
    char32_t cp;
    // Trimming from the back stops at a malformed sequence, or at a character that would start
    // inside the part already trimmed from the front.
    if (!utf8_char_before(text, end, start, cp) || start < begin || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view common_escape(char32_t c) {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\t':
      return "\\t";
    case '\r':
      return "\\r";
    default:
      return {};
  }
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The size test comes first, so std::equal never reads past the end of `b`.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_needle) {
  // Only the text is lowered, so an upper-case letter in the needle never matches.
  return std::search(text.begin(), text.end(), lower_needle.begin(), lower_needle.end(),
                     [](char a, char b) { return ascii_lower(a) == b; }) != text.end();
}

std::string sh_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, writes an escaped quote and reopens: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

namespace {

constexpr std::size_t MIB = std::size_t{1024} * 1024;
constexpr std::size_t TEN_MIB = 10 * MIB;

}  // namespace

std::string mib_text(std::size_t bytes) {
  if (bytes % MIB == 0 || bytes >= TEN_MIB) return std::to_string(bytes / MIB) + " MiB";
  // Rounds down to tenths: 2044723 bytes gives 19 tenths, shown as "1.9 MiB"; anything under
  // 104858 bytes gives 0 tenths and is shown in bytes.
  const std::size_t tenths = bytes * 10 / MIB;
  if (tenths == 0) return std::to_string(bytes) + " bytes";
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MiB";
}

std::string mib_text_over(std::size_t size, std::size_t limit) {
  // Whether the figure mib_text shows for `size` is above the limit. Below
  // 10 MiB the limit is smaller still, so neither product can overflow.
  bool above = true;
  if (size >= TEN_MIB) {
    // Compares the whole-MiB figure that would be shown: a size of 704 MiB plus one byte against a
    // 704 MiB limit shows as 704 MiB, which is not above the limit, so the size is given in bytes.
    above = size / MIB * MIB > limit;
  } else if (size % MIB != 0) {
    // Both sides are scaled by ten: 1048676 bytes against 1 MiB gives 10 tenths, not above 10, so
    // bytes are shown. An exact multiple of a MiB keeps `above` true, since its figure is exact.
    above = size * 10 / MIB * MIB > limit * 10;
  }
  return above ? mib_text(size) : std::to_string(size) + " bytes";
}

namespace {

enum class Keep : std::uint8_t { LineBreaks, OneLine, LogText, TableCell };

// C0, DEL, C1 and the bidirectional controls: what both the escapes and
// strip_controls act on.
bool is_terminal_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || is_bidi_control(cp);
}

// The length of the colour sequence (ESC "[" digits and ";" "m") at text[i],
// or 0 when none begins there.
std::size_t sgr_length(std::string_view text, std::size_t i) {
  if (text.substr(i, 2) != "\x1b[") return 0;
  for (std::size_t k = i + 2; k < text.size(); ++k) {
    if (text[k] == 'm') return k + 1 - i;
    if (!(text[k] >= '0' && text[k] <= '9') && text[k] != ';') return 0;
  }
  // A sequence that never reaches its 'm' is not passed through.
  return 0;
}

std::string escape(std::string_view text, Keep keep) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Writes the nibbles from the highest down: 0x1b with 2 digits gives "1b", 0x9b with 4 gives
  // "009b".
  auto hex = [&](std::string& out, std::string_view prefix, char32_t v, int digits) {
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += HEX[(v >> shift) & 0xF];
  };
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    Utf8Char c = next_utf8_char(text, i);
    if (!c.valid) {
      // Exactly one byte is escaped per step, so every byte of a malformed sequence shows as its
      // own \xNN.
      hex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    if (keep == Keep::LogText) {
      if (std::size_t n = sgr_length(text, i); n > 0) {
        out.append(text.substr(i, n));
        i += n;
        continue;
      }
      if (c.cp == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        // The line feed that follows goes through the normal path, which keeps it in this mode.
        out += '\r';
        ++i;
        continue;
      }
    }
    if (c.cp == '\n' && keep == Keep::OneLine) {
      out += "\\n";
    } else if (c.cp == '\t' && keep == Keep::TableCell) {
      out += "\\t";
    } else if (is_terminal_control(c.cp) && c.cp != '\n' && c.cp != '\t') {
      // Below U+0080 as the byte it is, above as the code point.
      if (c.cp < 0x80) {
        hex(out, "\\x", c.cp, 2);
      } else {
        hex(out, "\\u", c.cp, 4);
      }
    } else {
      out.append(text.substr(i, c.len));
    }
    i += c.len;
  }
  return out;
}

}  // namespace

bool is_bidi_control(char32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E ||
         cp == 0x200F || cp == 0x061C;
}

std::string escape_controls(std::string_view text) {
  return escape(text, Keep::LineBreaks);
}

std::string escape_line(std::string_view text) {
  return escape(text, Keep::OneLine);
}

std::string escape_cell(std::string_view text) {
  return escape(text, Keep::TableCell);
}

std::string escape_log_text(std::string_view text) {
  return escape(text, Keep::LogText);
}

std::string strip_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    Utf8Char c = next_utf8_char(text, i);
    if (!c.valid) {
      // Not UTF-8: a stray byte may be a C1 control to an 8-bit terminal.
      ++i;
      continue;
    }
    // Unlike escape, line feed and tab are dropped as well, because is_terminal_control counts
    // them.
    if (!is_terminal_control(c.cp)) out.append(text.substr(i, c.len));
    i += c.len;
  }
  return out;
}

}  // namespace quorvanta
