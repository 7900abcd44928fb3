/*
 * Checks how the `git` command group is parsed. Each accepted argument list must yield the
 * expected GitCmd record, each rejected one a fixed usage error with exit code 2, and the help
 * fields and printed help pages must carry exact texts. Records are turned into one line by show,
 * so a table mismatch prints every field. The texts test reads fields straight from
 * cli_definition, while the help test checks how run prints them. DEFAULT_GIT_URL is spliced into
 * the expected texts, so those checks follow whatever value that constant holds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "resolve.hpp"
#include "support/cli_parse.hpp"

namespace quorvanta::cli {
namespace {

using test::contains;
using test::ended;
using test::first_line;
using test::run;

// Tests the alternatives in the order Setup, then Clone, and reads anything else with std::get as
// CredentialHelper, so a GitCmd alternative not handled here throws instead of printing.
std::string show(const GitCmd& cmd) {
  if (const auto* setup = std::get_if<SetupArgs>(&cmd)) {
    return std::string("Setup local=") + (setup->local ? "true" : "false");
  }
  // An absent optional prints as a bare dash and a present one is quoted. That way an empty
  // directory ('') and no directory (-) give different lines.
  if (const auto* clone = std::get_if<CloneArgs>(&cmd)) {
    // Depth is printed through std::to_string, so an input of "007" shows as 7, matching the
    // record compared against.
    return "Clone repo='" + clone->repo + "' dir=" + (clone->dir ? "'" + *clone->dir + "'" : "-") +
           " depth=" + (clone->depth ? std::to_string(*clone->depth) : "-");
  }
  return "CredentialHelper operation='" + std::get<CredentialHelper>(cmd).operation + "'";
}

TEST(CliGit, Records) {
  // Each row pairs the arguments after the program name with the record expected. The rows show
  // several rules. Options may come before or after the positionals. --depth takes a separate or
  // an = value. Depth is an unsigned 32-bit number, so 4294967295 is its largest value, and
  // leading zeros drop away. Empty strings stay given values, not absent ones. The
  // credential-helper operation is free text at parse time, so "bogus" parses.
  const std::vector<test::RecordCase<GitCmd>> cases = {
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
  // Rows are compared through show, so a failing row reports both records as readable lines rather
  // than as variant contents.
  test::expect_records(cases, [](const GitCmd& cmd) { return show(cmd); });
}

TEST(CliGit, UsageErrors) {
  const std::string missing = "error: the following required arguments were not provided:";
  // Each row gives the arguments, the expected start of the error text and, for some rows, the
  // expected usage line. Clone takes at most two positionals, so a third is refused. Options
  // belong to one subcommand only: --depth is refused on setup and --local on clone. A flag given
  // twice is refused. A non-digit depth is reported together with the parser's reason.
  const std::vector<test::UsageErrorCase> cases = {
      {{"git", "clone"}, missing + "\n  <REPO>", "quorvanta git clone [OPTIONS] <REPO> [DIR]"},
      {{"git", "credential-helper"}, missing + "\n  <OPERATION>"},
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
  // Runs every row; each must end the parse with a usage error rather than a record.
  test::expect_usage_errors(cases);

  // Out of the unsigned 32-bit range, either side; the reason is the engine's.
  for (const std::string value : {"4294967296", "-1", "99999999999999999999"}) {
    // The = form is used so that "-1" reaches the number parser; given as a separate argument, it
    // would be refused as a missing value instead.
    ParseExit e = ended(run({"git", "clone", "x", "--depth=" + value}));
    // Every usage error exits with 2, matching the exit code table in the root long help.
    EXPECT_EQ(e.code, 2);
    // Only the prefix is pinned, since the text after the colon is the number parser's reason and
    // differs between overflow and a sign.
    EXPECT_TRUE(
        first_line(e).starts_with("error: invalid value '" + value + "' for '--depth <DEPTH>': "))
        << e.err;
  }
}

TEST(CliGit, Texts) {
  Command root = cli_definition();
  // The help fields are read straight from the command tree built by cli_definition, not from
  // printed output.
  const Command& git = *root.find_subcommand("git");
  // Turned into a std::string so it can be joined with the literals below; the URL appears twice
  // in the long text.
  const std::string url(DEFAULT_GIT_URL);

  EXPECT_EQ(git.long_about,
            "Git access: hook the system git up to the platform git host.\n"
            "\n"
            "Platform repos are served over authenticated smart HTTP at the git host\n"
            "(default " +
                url +
                "). `setup` registers this CLI as git's\n"
                "credential helper for that host, after which normal git commands work with no\n"
                "credentials in the URL — the helper supplies a short-lived token from your\n"
                "`quorvanta auth login` session (or QUORVANTA_API_KEY) on every git operation.\n"
                "\n"
                "Clone URL shape:  " +
                url +
                "/<org-slug>/<workspace>.git\n"
                "Discover repos:   `quorvanta workspace list -o json` (field: clone_url)\n"
                "Create a repo:    `quorvanta workspace create <name>`");
  // After_long_help holds the EXAMPLES block and the sections after it; the help test below checks
  // that only --help prints it.
  EXPECT_EQ(
      git.after_long_help,
      "EXAMPLES\n"
      "quorvanta auth login                        # once: browser sign-in (or --with-token)\n"
      "quorvanta git setup                         # once: register the credential helper\n"
      "git clone " +
          url +
          "/<org>/<repo>.git   # then plain git works\n"
          "git push                                    # needs the git:write scope\n"
          "\n"
          "ORG SCOPING\n"
          "Your session is pinned to one active org; only that org's repos are\n"
          "accessible. Cloning another org's repo fails with a message telling you to\n"
          "run `quorvanta org switch <id>` first. `quorvanta org list` shows both.\n"
          "\n"
          "HEADLESS / AGENTS\n"
          "QUORVANTA_API_KEY=client_id:client_secret quorvanta auth login --with-token --no-input\n"
          "quorvanta git setup\n"
          "API keys are single-org; no browser or TTY needed. The credential helper\n"
          "itself never prompts.\n"
          "\n"
          "TROUBLESHOOTING\n"
          "403 on clone/push  → token lacks git:read/git:write (re-run `quorvanta auth login`\n"
          "— pre-git sessions have no git scope) or wrong active org.\n"
          "prompted for creds → helper not registered for this host; re-run `quorvanta git setup`\n"
          "(check: git config --get-all credential.<git-url>.helper).\n"
          "custom host        → quorvanta config profile set-url <profile> git <url>, then re-run "
          "setup.");

  const Command& setup = *git.find_subcommand("setup");
  EXPECT_EQ(setup.long_about,
            "Register this CLI as git's credential helper for the platform git host.\n"
            "\n"
            "Writes two settings to ~/.gitconfig (or ./.git/config with --local):\n"
            "credential.<git-url>.helper       = !<this-binary> git credential-helper\n"
            "credential.<git-url>.useHttpPath  = true\n"
            "\n"
            "Idempotent — re-running replaces the previous registration (e.g. after the\n"
            "binary moved). Only requests for the platform git host are handled; other\n"
            "hosts fall through to your existing helpers. Warns if the current session\n"
            "has no git scope (sessions from before git support need a fresh\n"
            "`quorvanta auth login`).");
  // Setup has no text after its options, so its --help page ends with the option list.
  EXPECT_TRUE(setup.after_long_help.empty());
  const Command& clone = *git.find_subcommand("clone");
  EXPECT_EQ(clone.long_about,
            "Clone a workspace by name — no prior `git setup` needed.\n"
            "\n"
            "Resolves the clone URL via the platform API and runs `git clone` with the\n"
            "credential helper wired in for just this invocation, so it works on a\n"
            "machine with zero git configuration. Accepts `<name>` (active org) or\n"
            "`<org>/<name>`.");
  EXPECT_EQ(clone.after_long_help,
            "EXAMPLES\n"
            "quorvanta git clone my-agent\n"
            "quorvanta git clone quorvanta/compliance ~/work/compliance\n"
            "quorvanta git clone my-agent --depth 1");
  // The credential helper is hidden from command lists, and it has only a short about line. The
  // help test relies on this: with no long text, its help flag reads plain "Print help".
  const Command& helper = *git.find_subcommand("credential-helper");
  EXPECT_TRUE(helper.hidden);
  EXPECT_TRUE(helper.long_about.empty());
  EXPECT_EQ(helper.about, "Git credential protocol endpoint (invoked by git, not by hand)");
}

TEST(CliGit, Help) {
  Command root = cli_definition();
  const Command& git = *root.find_subcommand("git");

  // A bare group prints its short help to stderr and exits 2, with nothing on stdout. The command
  // list shows setup and clone but not the hidden credential-helper.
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
  // The short form leaves out both the long about text ("smart HTTP") and the examples.
  EXPECT_FALSE(contains(bare.err, "EXAMPLES"));
  EXPECT_FALSE(contains(bare.err, "smart HTTP"));
  EXPECT_TRUE(contains(bare.err, "Print help (see more with '--help')"));
  // Running "git -h" prints on stdout the same text that the bare group prints on stderr.
  EXPECT_EQ(ended(run({"git", "-h"})).out, bare.err);

  // Long help exits 0. It begins with long_about followed by the usage line, and it ends with
  // after_long_help plus a newline.
  ParseExit longer = ended(run({"git", "--help"}));
  EXPECT_EQ(longer.code, 0);
  EXPECT_TRUE(longer.out.starts_with(git.long_about + "\n\nUsage: quorvanta git")) << longer.out;
  EXPECT_TRUE(longer.out.ends_with("\n\n" + git.after_long_help + "\n"));
  EXPECT_TRUE(contains(longer.out, "Print help (see a summary with '-h')"));
  // The hidden helper is missing from the long command list too. The two trailing spaces match a
  // command list entry, not a mention inside the prose.
  EXPECT_FALSE(contains(longer.out, "credential-helper  "));
  EXPECT_FALSE(contains(longer.out, "Git credential protocol endpoint"));
  // "help git" must print byte for byte what "git --help" prints.
  EXPECT_EQ(ended(run({"help", "git"})).out, longer.out);

  // Setup has a long about text, so -h shows the short about line and offers --help for more,
  // while --help shows the "Idempotent" paragraph.
  std::string setup_short = ended(run({"git", "setup", "-h"})).out;
  EXPECT_TRUE(setup_short.starts_with(
      "Register this CLI as git's credential helper for the platform git host\n\nUsage:"));
  EXPECT_FALSE(contains(setup_short, "Idempotent"));
  EXPECT_TRUE(contains(setup_short, "Print help (see more with '--help')"));
  EXPECT_TRUE(contains(setup_short, "--local  "));
  EXPECT_TRUE(contains(ended(run({"git", "setup", "--help"})).out, "Idempotent — re-running"));

  std::string clone_short = ended(run({"git", "clone", "-h"})).out;
  std::string clone_long = ended(run({"git", "clone", "--help"})).out;
  // The short clone help still lists both positionals with their texts and the --depth option. The
  // long help ends with the last example line.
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
  // The help page starts with the about line, since the helper has no long text.
  EXPECT_TRUE(helper.starts_with("Git credential protocol endpoint (invoked by git, not by hand)"));
  EXPECT_TRUE(contains(helper, "  -h, --help               Print help\n")) << helper;
  // The operation help names get, store and erase, although the parser accepts any text there, as
  // the record table shows.
  EXPECT_TRUE(contains(helper, "<OPERATION>  Operation requested by git: get | store | erase"));
}

}  // namespace
}  // namespace quorvanta::cli
