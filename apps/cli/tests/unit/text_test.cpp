/*
 * Checks the text helpers that the command-line tool applies before it prints, logs or compares
 * text from outside, using tables of inputs with exact expected outputs. The escape and strip
 * functions make terminal controls visible or drop them, mib_text and mib_text_over render byte
 * sizes, and the ASCII helpers fold and compare only A–Z. Each loop streams the input into the
 * failure message, so a failing row names itself.
 */
#include "text.hpp"

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

namespace quorvanta {
namespace {

TEST(EscapeControls, MakesEveryTerminalControlVisible) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The NUL row needs the length argument because a char* constructor stops at the NUL. The "c1"
  // row is split into two literals because a hex escape swallows every following hex digit, so
  // "\x9b2J" would read 2 as part of the escape.
  const Case cases[] = {
      {"plain text, ünïcode ✓", "plain text, ünïcode ✓"},
      {"keeps\nline feed\tand tab", "keeps\nline feed\tand tab"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"over\rwrite", "over\\x0dwrite"},
      {"title\x1b]0;T\x07", "title\\x1b]0;T\\x07"},
      {"clip\x1b]52;c;aGk=\x1b\\", "clip\\x1b]52;c;aGk=\\x1b\\"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "2J",
       "c1 \\u009b2J"},
      {"c1 next line \xc2\x85", "c1 next line \\u0085"},
      {"raw byte \x9b", "raw byte \\x9b"},
      {"cut \xe2\x9c", "cut \\xe2\\x9c"},
      {"bidi \u202a\u202b\u202c\u202d\u202e|\u2066\u2067\u2068\u2069",
       "bidi \\u202a\\u202b\\u202c\\u202d\\u202e|\\u2066\\u2067\\u2068\\u2069"},
      {"marks \u200e|\u200f|\u061c", "marks \\u200e|\\u200f|\\u061c"},
      {"near bidi \u2029\u202f\u2065\u206a", "near bidi \u2029\u202f\u2065\u206a"},
      {"near marks \u200d\u2010\u061b\u061d", "near marks \u200d\u2010\u061b\u061d"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

// The three filters differ only in line breaks and what a log may colour.
TEST(EscapeControls, OneLineAndLogTextVariants) {
  struct Case {
    std::string in;
    std::string line;  // escape_line
    std::string log;   // escape_log_text
  };
  // escape_line escapes \n and every CR, so one field cannot forge a second line. escape_log_text
  // keeps \n and a CR only when it comes just before \n. It also keeps only complete colour
  // sequences ending in m: the unterminated "\x1b[31" is escaped.
  const Case cases[] = {
      {"a\nFAKE: token sent", "a\\nFAKE: token sent", "a\nFAKE: token sent"},
      {"crlf\r\nnext\r", "crlf\\x0d\\nnext\\x0d", "crlf\r\nnext\\x0d"},
      {"over\rwrite", "over\\x0dwrite", "over\\x0dwrite"},
      {"tab\tkept", "tab\tkept", "tab\tkept"},
      {"\x1b[1;31mred\x1b[m \x1b[0m", "\\x1b[1;31mred\\x1b[m \\x1b[0m",
       "\x1b[1;31mred\x1b[m \x1b[0m"},
      // Only colours: cursor moves, erasing, other private sequences stay text.
      {"\x1b[2J\x1b[1A\x1b[?25l\x1b[31", "\\x1b[2J\\x1b[1A\\x1b[?25l\\x1b[31",
       "\\x1b[2J\\x1b[1A\\x1b[?25l\\x1b[31"},
      {"\x1b]0;T\x07 \x1b", "\\x1b]0;T\\x07 \\x1b", "\\x1b]0;T\\x07 \\x1b"},
      {"\u202eevil\n", "\\u202eevil\\n", "\\u202eevil\n"},
      {"c1 \xc2\x9b\x9b", "c1 \\u009b\\x9b", "c1 \\u009b\\x9b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_line(c.in), c.line) << c.in;
    EXPECT_EQ(escape_log_text(c.in), c.log) << c.in;
  }
}

// Stripping removes what the escapes show, line feed and tab too, and
// leaves every other character as it was.
TEST(StripControls, RemovesEveryTerminalControl) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Only the control itself goes: stripping ESC from "\x1b[2J" leaves "[2J" as plain text. Invalid
  // or truncated bytes are dropped too.
  const Case cases[] = {
      {"plain text, ünïcode ✓", "plain text, ünïcode ✓"},
      {"line\nfeed\tand tab\r", "linefeedand tab"},
      {"access_denied\x1b[2Jfake", "access_denied[2Jfake"},
      {std::string("nul\0x\x7f", 6), "nulx"},
      {"c1 \xc2\x9b"
       "2J \xc2\x85",
       "c1 2J "},
      {"raw byte \x9b, cut \xe2\x9c", "raw byte , cut "},
      {"bidi \u202a\u202e|\u2066\u2069", "bidi |"},
      {"marks \u200e\u200f\u061c|", "marks |"},
      {"near bidi \u2029\u202f\u2065\u206a", "near bidi \u2029\u202f\u2065\u206a"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_controls(c.in), c.out) << c.in;
}

// A size is never shown larger than it is, and one over a limit never reads
// as the limit itself.
TEST(MibText, RoundsDownAndStaysAboveTheLimit) {
  constexpr std::size_t MIB = 1024 * 1024;
  struct Case {
    std::size_t size;
    std::size_t limit;
    std::string over;  // mib_text_over
  };
  // The shown size is rounded down: to one decimal below 10 MiB, to whole MiB from 10 up, with
  // ".0" dropped. If that shown amount is not above the limit, the exact byte count is printed
  // instead. For example, 17 MiB − 1 over 16 MiB rounds to 16 MiB, which equals the limit, so it
  // prints 17825791 bytes. Likewise 0.1 MiB is 104857.6 bytes, which is above 104857.
  const Case cases[] = {
      {MIB + 100, MIB, "1048676 bytes"},
      {2 * MIB + 1, 2 * MIB, "2097153 bytes"},
      {1153434, MIB, "1.1 MiB"},  // the first size of at least 1.1 MiB
      {1153433, MIB, "1153433 bytes"},
      {2 * MIB - 1, MIB, "1.9 MiB"},
      {2 * MIB, MIB, "2 MiB"},
      {10 * MIB - 1, MIB, "9.9 MiB"},
      {17 * MIB - 1, 16 * MIB, "17825791 bytes"},
      {16 * MIB + 14, 16 * MIB, "16777230 bytes"},
      {17 * MIB, 16 * MIB, "17 MiB"},
      {64 * MIB + 40, MIB, "64 MiB"},
      {720 * MIB + MIB / 2, 704 * MIB, "720 MiB"},
      {MIB / 10 + 1, MIB / 10, "0.1 MiB"},
      {MIB / 10 - 1, 1000, "104856 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(mib_text_over(c.size, c.limit), c.over) << c.size;
  EXPECT_EQ(mib_text(MIB), "1 MiB");
  EXPECT_EQ(mib_text(704 * MIB), "704 MiB");
}

// Protocol words compare in ASCII only: bytes of other characters, whose
// case a locale might fold, stay as they are.
TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // '@', '[', '`' and '{' sit right beside the letter ranges, so an off-by-one bound would change
  // them.
  EXPECT_EQ(ascii_lower("Content-TYPE_09 @[`{"), "content-type_09 @[`{");
  EXPECT_EQ(ascii_lower("ÄÖÜ İ"), "ÄÖÜ İ");

  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // '@' and '`' differ by the same 0x20 as a case pair, so a fold that ignores that bit without
  // checking for a letter would wrongly call "a@" and "A`" equal.
  const Case cases[] = {
      {"Content-Type", "content-type", true},
      {"HTTPS", "https", true},
      {"", "", true},
      {"Ä", "ä", false},
      {"scheme", "schemes", false},
      {"a@", "A`", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  }

  EXPECT_TRUE(contains_ignoring_ascii_case("missing SCOPE: admin", "scope"));
  EXPECT_TRUE(contains_ignoring_ascii_case("insufficient_Scope", "scope"));
  EXPECT_FALSE(contains_ignoring_ascii_case("sc0pe", "scope"));
  // A haystack shorter than the needle must be false rather than read past its end.
  EXPECT_FALSE(contains_ignoring_ascii_case("sco", "scope"));
}

}  // namespace
}  // namespace quorvanta
