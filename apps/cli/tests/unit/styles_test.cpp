/*
 * Checks wants_styles against a table of rows, each giving whether output is a terminal, the
 * NO_COLOR, CLICOLOR, CLICOLOR_FORCE and TERM values, and the expected answer. The rows pin down
 * precedence: a non-empty NO_COLOR beats forcing, and forcing beats CLICOLOR and TERM.
 */
#include "platform/styles.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorvanta::platform {
namespace {

TEST(StylesTest, TerminalAndEnvironmentDecide) {
  using Text = std::optional<std::string>;
  struct Case {
    bool terminal;
    Text no_color, clicolor, clicolor_force, term;
    bool styled;
  };
  // An unset variable, which some rows must tell apart from one set to empty text.
  const Text none;
  const std::vector<Case> cases = {
      {true, none, none, none, "xterm", true},
      {false, none, none, none, "xterm", false},
      {true, none, none, none, "dumb", false},
      {true, none, none, none, none, false},
      {true, "1", none, none, "xterm", false},
      {true, "", none, none, "xterm", true},  // an empty NO_COLOR switches nothing off
      {true, none, "0", none, "xterm", false},
      {true, none, "1", none, "xterm", true},
      {false, none, "1", none, "xterm", false},  // CLICOLOR alone never styles a pipe
      {false, none, none, "1", none, true},
      {false, none, "0", "1", "dumb", true},  // forcing wins over CLICOLOR and TERM
      {false, none, none, "0", "xterm", false},
      {false, none, none, "", "xterm", false},
      {false, "1", none, "1", "xterm", false},  // NO_COLOR wins over forcing
  };
  for (const Case& c : cases) {
    // The braced list follows the order of Case's fields, and the message prints "<unset>" for
    // absent values so a failing row can be identified.
    EXPECT_EQ(wants_styles(c.terminal, {c.no_color, c.clicolor, c.clicolor_force, c.term}),
              c.styled)
        << "terminal " << c.terminal << " NO_COLOR " << c.no_color.value_or("<unset>")
        << " CLICOLOR " << c.clicolor.value_or("<unset>") << " CLICOLOR_FORCE "
        << c.clicolor_force.value_or("<unset>") << " TERM " << c.term.value_or("<unset>");
  }
}

}  // namespace
}  // namespace quorvanta::platform
