#pragma once

// What the fuzz targets share: a property that ends the run as a finding when
// an input breaks it, and an oracle for text that may reach a terminal, kept
// apart from the program's own UTF-8 code so that it cannot share its faults.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::fuzz {

inline void check(bool ok, std::string_view what,
                  std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "%s:%u: check failed: %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<int>(what.size()), what.data());
  std::abort();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A reader that also writes: what it reads is written, read back unchanged,
// and written again the same way.
template <class Parse, class Render>
void check_round_trip(std::string_view text, Parse parse, Render render) {
  auto first = parse(text);
  if (!first) return;
  std::string written = render(*first);
  auto again = parse(written);
  check(again.has_value(), "what is written reads back");
  check(*again == *first, "what is written reads back unchanged");
  check(render(*again) == written, "writing is stable");
}

// Well-formed UTF-8, by the table of well-formed byte sequences: no
// overlongs, no surrogates, nothing past U+10FFFF.
inline bool is_well_formed_utf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = s[i];
    std::size_t len = 1;
    unsigned char lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xc2 && b <= 0xdf) {
      len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
      len = 3;
      if (b == 0xe0) lo = 0xa0;
      if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      len = 4;
      if (b == 0xf0) lo = 0x90;
      if (b == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    if (i + len > n || s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xbf) return false;
    }
    i += len;
  }
  return true;
}

// Well-formed UTF-8 holding no C0 control but line feed and tab, no DEL and
// no C1 control (U+0080-U+009F, encoded as C2 80 to C2 9F).
inline bool is_terminal_safe(std::string_view text) {
  if (!is_well_formed_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7f) return false;
    if (b == 0xc2 && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return false;
  }
  return true;
}

// The input cut at NUL bytes, as a process's arguments arrive.
inline std::vector<std::string> split_at_nul(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t nul = text.find('\0', start);
    pieces.emplace_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) return pieces;
    start = nul + 1;
  }
}

}  // namespace quorvanta::fuzz
