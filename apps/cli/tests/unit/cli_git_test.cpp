#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "config.hpp"
#include "support/cli_parse.hpp"

namespace quorvanta::cli {
namespace {

using test::contains;
using test::ended;
using test::first_line;
using test::line_count;
using test::parsed;
using test::run;

// Code points, for the texts whose length is known in characters.
std::size_t char_count(const std::string& s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string show(const GitCmd& cmd) {
  if (const auto* setup = std::get_if<SetupArgs>(&cmd)) {
    return std::string("Setup local=") + (setup->local ? "true" : "false");
  }
  if (const auto* clone = std::get_if<CloneArgs>(&cmd)) {
    return "Clone repo='" + clone->repo + "' dir=" + (clone->dir ? "'" + *clone->dir + "'" : "-") +
           " depth=" + (clone->depth ? std::to_string(*clone->depth) : "-");
  }
  return "CredentialHelper operation='" + std::get<CredentialHelper>(cmd).operation + "'";
}

TEST(CliGit, Records) {
  struct Case {
    std::vector<std::string> args;
    GitCmd expected;
  };
  const std::vector<Case> cases = {
      {{"git", "setup"}, SetupArgs{false}},
      {{"git", "setup", "--local"}, SetupArgs{true}},
      {{"git", "clone", "my-agent"}, CloneArgs{"my-agent", std::nullopt, std::nullopt}},
      {{"git", "clone", "quorvanta/compliance", "~/work/compliance", "--depth", "1"},
       CloneArgs{"quorvanta/compliance", "~/work/compliance", 1}},
      {{"git", "clone", "--depth", "1", "org/name", "dir"}, CloneArgs{"org/name", "dir", 1}},
      {{"git", "clone", "x", "--depth=0"}, CloneArgs{"x", std::nullopt, 0}},
      {{"git", "clone", "x", "--depth", "4294967295"},
       CloneArgs{"x", std::nullopt, std::uint32_t{4294967295U}}},
      {{"git", "clone", "x", "--depth", "007"}, CloneArgs{"x", std::nullopt, 7}},
      {{"git", "clone", "", ""}, CloneArgs{"", "", std::nullopt}},
      {{"git", "credential-helper", "get"}, CredentialHelper{"get"}},
      {{"git", "credential-helper", "store"}, CredentialHelper{"store"}},
      {{"git", "credential-helper", "bogus"}, CredentialHelper{"bogus"}},
      {{"git", "credential-helper", ""}, CredentialHelper{""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto cli = parsed(run(c.args));
    ASSERT_TRUE(cli);
    ASSERT_TRUE(std::holds_alternative<GitCmd>(cli->command));
    const auto& git = std::get<GitCmd>(cli->command);
    EXPECT_EQ(git.index(), c.expected.index());
    EXPECT_EQ(show(git), show(c.expected));
  }
}

TEST(CliGit, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const std::string bad_depth = "error: invalid value '";
  const std::vector<Case> cases = {
      {{"git", "clone"}, "error: the following required arguments were not provided:"},
      {{"git", "credential-helper"}, "error: the following required arguments were not provided:"},
      {{"git", "clone", "a", "b", "c"}, "error: unexpected argument 'c' found"},
      {{"git", "credential-helper", "get", "store"}, "error: unexpected argument 'store' found"},
      {{"git", "setup", "x"}, "error: unexpected argument 'x' found"},
      {{"git", "setup", "--depth", "1"}, "error: unexpected argument '--depth' found"},
      {{"git", "clone", "x", "--local"}, "error: unexpected argument '--local' found"},
      {{"git", "setup", "--local", "--local"},
       "error: the argument '--local' cannot be used multiple times"},
      {{"git", "clone", "x", "--depth", "1", "--depth", "2"},
       "error: the argument '--depth <DEPTH>' cannot be used multiple times"},
      {{"git", "clone", "x", "--depth"},
       "error: a value is required for '--depth <DEPTH>' but none was supplied"},
      // A value that begins with a dash is not taken as the option's value.
      {{"git", "clone", "x", "--depth", "-1"},
       "error: a value is required for '--depth <DEPTH>' but none was supplied"},
      {{"git", "clone", "x", "--depth=abc"},
       "error: invalid value 'abc' for '--depth <DEPTH>': invalid digit found in string"},
      {{"git", "clone", "x", "--depth=1.5"},
       "error: invalid value '1.5' for '--depth <DEPTH>': invalid digit found in string"},
      {{"git", "clone", "x", "--depth= 1"},
       "error: invalid value ' 1' for '--depth <DEPTH>': invalid digit found in string"},
      {{"git", "clone", "x", "--depth="},
       "error: invalid value '' for '--depth <DEPTH>': cannot parse integer from empty string"},
      {{"git", "push"}, "error: unrecognized subcommand 'push'"},
      {{"git", "-V"}, "error: unexpected argument '-V' found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    ParseExit e = ended(run(c.args));
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(first_line(e), c.first_line) << e.err;
  }
  EXPECT_TRUE(
      contains(ended(run({"git", "clone"})).err,
               "provided:\n  <REPO>\n\nUsage: quorvanta git clone [OPTIONS] <REPO> [DIR]\n"));
  EXPECT_TRUE(
      contains(ended(run({"git", "credential-helper"})).err, "provided:\n  <OPERATION>\n\n"));

  // Out of the unsigned 32-bit range, either side; the reason is the engine's.
  for (const std::string value : {"4294967296", "-1", "99999999999999999999"}) {
    ParseExit e = ended(run({"git", "clone", "x", "--depth=" + value}));
    EXPECT_EQ(e.code, 2);
    EXPECT_TRUE(
        first_line(e).starts_with("error: invalid value '" + value + "' for '--depth <DEPTH>': "))
        << e.err;
  }
}

TEST(CliGit, Texts) {
  Command root = cli_definition();
  const Command& git = *root.find_subcommand("git");
  const std::string url(DEFAULT_GIT_URL);

  EXPECT_EQ(git.long_about.size(), 587U + 2 * url.size());
  EXPECT_EQ(line_count(git.long_about), 11U);
  EXPECT_TRUE(
      contains(git.long_about, "at the git host\n(default " + url + "). `setup` registers"));
  EXPECT_TRUE(
      contains(git.long_about, "\nClone URL shape:  " + url + "/<org-slug>/<workspace>.git\n"));
  EXPECT_TRUE(git.long_about.ends_with("Create a repo:    `quorvanta workspace create <name>`"));

  EXPECT_EQ(git.after_long_help.size(), 1158U + url.size());
  EXPECT_EQ(line_count(git.after_long_help), 23U);
  EXPECT_TRUE(contains(git.after_long_help,
                       "\ngit clone " + url + "/<org>/<repo>.git   # then plain git works\n"));
  EXPECT_TRUE(git.after_long_help.ends_with("git <url>, then re-run setup."));

  const Command& setup = *git.find_subcommand("setup");
  EXPECT_EQ(char_count(setup.long_about), 568U);
  EXPECT_EQ(line_count(setup.long_about), 11U);
  EXPECT_TRUE(setup.after_long_help.empty());
  const Command& clone = *git.find_subcommand("clone");
  EXPECT_EQ(char_count(clone.long_about), 287U);
  EXPECT_EQ(line_count(clone.long_about), 6U);
  EXPECT_EQ(clone.after_long_help.size(), 135U);
  EXPECT_EQ(line_count(clone.after_long_help), 4U);
  const Command& helper = *git.find_subcommand("credential-helper");
  EXPECT_TRUE(helper.hidden);
  EXPECT_TRUE(helper.long_about.empty());
  EXPECT_EQ(helper.about, "Git credential protocol endpoint (invoked by git, not by hand)");
}

TEST(CliGit, Help) {
  Command root = cli_definition();
  const Command& git = *root.find_subcommand("git");

  ParseExit bare = ended(run({"git"}));
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with(
      "Git access: hook the system git up to the platform git host\n\n"
      "Usage: quorvanta git [OPTIONS] <COMMAND>\n\nCommands:\n"
      "  setup  Register this CLI as git's credential helper for the platform git host\n"
      "  clone  Clone a workspace by name — no prior `git setup` needed\n"
      "  help   Print this message or the help of the given subcommand(s)\n\n"))
      << bare.err;
  EXPECT_FALSE(contains(bare.err, "EXAMPLES"));
  EXPECT_FALSE(contains(bare.err, "smart HTTP"));
  EXPECT_TRUE(contains(bare.err, "Print help (see more with '--help')"));
  EXPECT_EQ(ended(run({"git", "-h"})).out, bare.err);

  ParseExit longer = ended(run({"git", "--help"}));
  EXPECT_EQ(longer.code, 0);
  EXPECT_TRUE(longer.out.starts_with(git.long_about + "\n\nUsage: quorvanta git")) << longer.out;
  EXPECT_TRUE(longer.out.ends_with("\n\n" + git.after_long_help + "\n"));
  EXPECT_TRUE(contains(longer.out, "Print help (see a summary with '-h')"));
  EXPECT_FALSE(contains(longer.out, "credential-helper  "));
  EXPECT_FALSE(contains(longer.out, "Git credential protocol endpoint"));
  EXPECT_EQ(ended(run({"help", "git"})).out, longer.out);

  std::string setup_short = ended(run({"git", "setup", "-h"})).out;
  EXPECT_TRUE(setup_short.starts_with(
      "Register this CLI as git's credential helper for the platform git host\n\nUsage:"));
  EXPECT_FALSE(contains(setup_short, "Idempotent"));
  EXPECT_TRUE(contains(setup_short, "Print help (see more with '--help')"));
  EXPECT_TRUE(contains(setup_short, "--local  "));
  EXPECT_TRUE(contains(ended(run({"git", "setup", "--help"})).out, "Idempotent — re-running"));

  std::string clone_short = ended(run({"git", "clone", "-h"})).out;
  std::string clone_long = ended(run({"git", "clone", "--help"})).out;
  EXPECT_FALSE(contains(clone_short, "EXAMPLES"));
  EXPECT_TRUE(contains(clone_short, "  <REPO>  Workspace name, or `<org>/<name>`\n"))
      << clone_short;
  EXPECT_TRUE(
      contains(clone_short, "  [DIR]   Target directory (defaults to the workspace name)\n"))
      << clone_short;
  EXPECT_TRUE(contains(clone_short, "--depth <DEPTH>  "));
  EXPECT_TRUE(clone_long.ends_with("quorvanta git clone my-agent --depth 1\n")) << clone_long;

  // Hidden, yet reachable by name; no long text, so plain "Print help".
  std::string helper = ended(run({"git", "credential-helper", "-h"})).out;
  EXPECT_TRUE(helper.starts_with("Git credential protocol endpoint (invoked by git, not by hand)"));
  EXPECT_TRUE(contains(helper, "  -h, --help               Print help\n")) << helper;
  EXPECT_TRUE(contains(helper, "<OPERATION>  Operation requested by git: get | store | erase"));
}

}  // namespace
}  // namespace quorvanta::cli
