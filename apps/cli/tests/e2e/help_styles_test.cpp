// Help and usage errors as a person sees them: styled on a terminal, plain
// in a pipe or when the user switched colour off, the same words either way.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/pty.hpp"

namespace quorvanta::test {
namespace {

std::string without_styles(const std::string& text) {
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, sgr, "");
}

// What the terminal showed, with its line ends turned back into "\n".
std::string on_terminal(const TempHome& home, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& extra_env = {}) {
  std::vector<std::string> argv = {cli_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto env = home.env();
  env["TERM"] = "xterm";
  for (const auto& [k, v] : extra_env) env[k] = v;
  const PtyResult r = run_in_pty(argv, env, home.root());
  EXPECT_FALSE(r.timed_out);
  return std::regex_replace(r.terminal, std::regex("\r\n"), "\n");
}

struct Shown {
  std::vector<std::string> args;
  int exit_code;
  const char* styled_part;  // a piece only the styled text has
};

const std::vector<Shown> kShown = {
    {{"--help"}, 0, "\x1b[1;4mCommands:\x1b[0m\n  \x1b[1mauth\x1b[0m  "},
    {{"config", "profile", "-h"}, 0, "\x1b[1;4mUsage:\x1b[0m \x1b[1mquorvanta config profile"},
    {{"apps"}, 2, "\x1b[1;31merror:\x1b[0m unrecognized subcommand 'apps'"},
    {{"apps"}, 2, "  \x1b[32mtip:\x1b[0m a similar subcommand exists: 'app'"},
    {{"git"}, 2, "\x1b[1;4mOptions:\x1b[0m"},  // help printed as an error
};

TEST(HelpStylesTest, StyledOnATerminalWithTheWordsOfThePlainText) {
  TempHome home;
  for (const Shown& s : kShown) {
    const RunResult piped = run_cli(home, s.args);
    EXPECT_EQ(piped.exit_code, s.exit_code);
    const std::string plain = piped.out + piped.err;
    EXPECT_EQ(plain.find('\x1b'), std::string::npos) << "a pipe gets plain text";

    const std::string styled = on_terminal(home, s.args);
    EXPECT_NE(styled.find(s.styled_part), std::string::npos) << styled;
    EXPECT_EQ(without_styles(styled), plain);
  }
}

TEST(HelpStylesTest, UserChoicesSwitchStylesOffAndOn) {
  TempHome home;
  for (const auto& [name, value] :
       std::map<std::string, std::string>{{"NO_COLOR", "1"}, {"CLICOLOR", "0"}, {"TERM", "dumb"}}) {
    const std::string shown = on_terminal(home, {"apps"}, {{name, value}});
    EXPECT_EQ(shown.find('\x1b'), std::string::npos) << name << "=" << value << "\n" << shown;
    EXPECT_NE(shown.find("error: unrecognized subcommand 'apps'"), std::string::npos) << shown;
  }
  // Forced styles reach a pipe; NO_COLOR still wins.
  const RunResult forced = run_cli(home, {"--help"}, {{"CLICOLOR_FORCE", "1"}});
  EXPECT_EQ(forced.out, on_terminal(home, {"--help"}));
  EXPECT_EQ(run_cli(home, {"--help"}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}).out,
            run_cli(home, {"--help"}).out);
  // The version line is never styled.
  EXPECT_EQ(on_terminal(home, {"--version"}), "quorvanta 0.1.1\n");
}

}  // namespace
}  // namespace quorvanta::test
