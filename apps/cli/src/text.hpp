#pragma once

// UTF-8 text: well-formedness, decoding one character at a time, Unicode
// white space, ASCII case and the control-character filter.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvanta {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// One step through UTF-8 text.
struct Utf8Char {
  bool valid = false;  // a complete well-formed sequence
  // Valid: the sequence's length. Invalid: the length of the longest start of
  // a well-formed sequence there (at least 1), which is what one U+FFFD replaces.
  std::size_t len = 1;
  char32_t cp = 0;  // the code point; valid only
};

// The character at text[i] (i < text.size()).
Utf8Char next_utf8_char(std::string_view text, std::size_t i);

// Unicode White_Space.
bool is_unicode_space(char32_t c);
// Removes Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// ASCII case: protocol words (URL schemes, header names, option values) are
// case-insensitive in ASCII only, whatever the locale says.
constexpr char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string ascii_lower(std::string_view s);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
// True when `lower_needle` (lower case) occurs in `text` in any ASCII casing.
bool contains_ignoring_ascii_case(std::string_view text, std::string_view lower_needle);

// The escape that every double-quoted syntax this program writes (TOML,
// YAML, the readers' debug quoting) shares for a character: quote,
// backslash, line feed, tab and carriage return; none for any other.
std::string_view common_escape(char32_t c);

// `s` in POSIX shell single quotes: nothing inside is special but the
// quote itself, written as '\''.
std::string sh_quote(std::string_view s);

// A size in bytes for a message, never shown larger than it is: a whole
// number of MiB as such ("16 MiB"); otherwise rounded down, to one decimal
// below 10 MiB ("1.9 MiB") and to whole MiB above ("64 MiB"); in bytes below
// a tenth of a MiB.
std::string mib_text(std::size_t bytes);
// mib_text of a size known to be over `limit`, for "{size}, more than the
// {limit} allowed": in bytes where the rounded figure would not be above the
// limit ("1048676 bytes" beside "1 MiB", never "1.0 MiB" or "1 MiB").
std::string mib_text_over(std::size_t size, std::size_t limit);

// The bidirectional controls (U+202A-U+202E, U+2066-U+2069) and marks
// (U+200E, U+200F, U+061C): invisible, they reorder the text around them.
bool is_bidi_control(char32_t cp);

// Text from outside the program (a service's answer, a token claim, a stored
// value) made safe for a terminal: C0 controls other than line feed and tab,
// DEL and C1 controls become visible escapes ("\x1b", "\u009b"), and a byte
// that is not part of well-formed UTF-8 becomes "\xNN", so nothing a server
// sends can move the cursor, retitle the window or write the clipboard. The
// bidirectional controls and marks (is_bidi_control) become "\u202e" and the
// like, so nothing can reorder what the user reads.
std::string escape_controls(std::string_view text);

// escape_controls for text placed inside one line (an error message, a field
// of a console line): a line feed becomes "\n" as well, so outside text
// cannot forge a line of its own.
std::string escape_line(std::string_view text);

// escape_controls for the text of a table cell: a tab becomes "\t" as well,
// as a terminal would move it to its next tab stop, past the cell's measure.
std::string escape_cell(std::string_view text);

// escape_controls for log text on its way to a terminal: what `less -R` lets
// through passes as well, the colour sequences (ESC "[" digits and ";" ... "m")
// and a carriage return directly before a line feed.
std::string escape_log_text(std::string_view text);

// The same controls (all of C0, line feed and tab included, DEL, C1, the
// bidirectional controls) and every byte that is not well-formed UTF-8
// removed rather than shown. For a short code from a peer that the program
// quotes inside its own line (the reason of a refused browser sign-in, a
// header in the debug log): none of those characters is meant for the
// reader there, and escapes would only bury the code in noise.
std::string strip_controls(std::string_view text);

}  // namespace quorvanta
