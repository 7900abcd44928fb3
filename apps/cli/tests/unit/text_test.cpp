#include "text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quorvanta {
namespace {

TEST(EscapeControls, MakesEveryTerminalControlVisible) {
  struct Case {
    std::string in;
    std::string out;
  };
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
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quorvanta
