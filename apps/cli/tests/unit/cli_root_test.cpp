/*
 * Checks the root of the command tree: its exact about texts, the order and aliases of the
 * top-level commands, how bare, short and long help and --version are printed, how global options
 * are read at any depth and from the output environment value, and the usage errors that exit with
 * 2. It also parses the config and completion commands and checks the default constants. Most
 * checks go through test::run; ended gives the exit code and both streams, and ok gives the parsed
 * Cli. The second argument of run sets the value that the output option reads from the
 * environment.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "config_files.hpp"
#include "resolve.hpp"
#include "support/cli_parse.hpp"

namespace quorvanta::cli {
namespace {

using test::ended;
using test::first_line;
using test::ok;
using test::run;

// The texts are compared whole, so any edit to them must be copied here.
TEST(CliRootTexts, LongAboutAndQuickstartAreCopiedWhole) {
  Command root = cli_definition();
  EXPECT_EQ(root.about, "Quorvanta platform CLI — drive the cloud platform from anywhere");
  EXPECT_EQ(
      root.long_about,
      "Quorvanta CLI — a standalone, agent- and human-friendly client for the cloud platform.\n"
      "\n"
      "It mirrors the web portal (organizations, projects, apps/deployments, builds, CI, logs) "
      "over the same REST APIs, and is designed to be driven by AI agents as well as people.\n"
      "\n"
      "MENTAL MODEL\n"
      "• You authenticate once (`quorvanta auth login`), which fixes an ACTIVE ORGANIZATION in "
      "your token.\n"
      "• Most nouns are scoped to that org: org → projects → apps/deployments; repos → builds/ci.\n"
      "• Every command takes `--help` with examples. Unknown ids? List first (e.g. `quorvanta app "
      "list`).\n"
      "\n"
      "OUTPUT (agent contract)\n"
      "• `--output json` (or `-o json`) prints the raw API object/array on STDOUT — parse this.\n"
      "• A short summary + concrete 'Next steps' are printed on STDERR to guide the next call.\n"
      "Silence them with `--quiet`. Errors include a `next_steps` list naming the fix.\n"
      "\n"
      "EXIT CODES\n"
      "0 ok · 2 usage · 3 not-authenticated · 4 forbidden/missing-scope · 5 not-found\n"
      "6 conflict · 7 rate-limited · 8 network · 9 server\n"
      "\n"
      "AUTH NOTES\n"
      "• Browser login carries normal scopes; destructive `:manage` actions need an API key\n"
      "(`quorvanta auth login --with-token`, or env QUORVANTA_API_KEY=client_id:client_secret).\n"
      "• Headless/agents: set QUORVANTA_API_KEY and QUORVANTA_NO_INPUT=1 (no prompts).");

  // The git service's default base URL and every service's variable are
  // the configuration's.
  const std::string url(DEFAULT_GIT_URL);
  // After_long_help holds the quickstart, escape hatch and environment sections, and only --help
  // prints it.
  EXPECT_EQ(
      root.after_long_help,
      "QUICKSTART\n"
      "quorvanta auth login                         # browser sign-in (or --with-token for an API "
      "key)\n"
      "quorvanta org list                           # see your orgs / active org\n"
      "quorvanta app list -o json                   # deployments as JSON (parse stdout)\n"
      "quorvanta logs <id> --tail 500               # tail a deployment's logs\n"
      "quorvanta app deploy <id> --image <ref>      # ship a new image\n"
      "quorvanta git setup                          # once: then plain `git clone/push` works\n"
      "git clone " +
          url +
          "/<org>/<repo>.git   # repo URLs: `workspace list -o json`\n"
          "\n"
          "ESCAPE HATCH (any endpoint)\n"
          "quorvanta api GET registry:/api/deployments\n"
          "quorvanta api POST identity:/organizations/<org>/credentials -f name=ci\n"
          "\n"
          "ENVIRONMENT\n"
          "QUORVANTA_PROFILE, QUORVANTA_OUTPUT, QUORVANTA_NO_INPUT, QUORVANTA_QUIET, "
          "QUORVANTA_API_KEY, QUORVANTA_PROJECT,\n"
          "QUORVANTA_{IDENTITY,REGISTRY,BUILD,STORAGE,BILLING,MONITOR,AUDIT,LOBBY,GIT}_URL");
}

TEST(CliRootTexts, TopLevelCommandsInOrder) {
  Command root = cli_definition();
  std::vector<std::string> names;
  // Subcommands keep definition order. Aliases are not separate entries, so ws and deployment
  // don't appear in this list.
  for (const auto& c : root.subcommands) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"auth", "org", "project", "workspace", "app", "build",
                                             "ci", "agent", "email", "git", "logs", "api", "config",
                                             "completion"}));
  // find_subcommand resolves an alias to the same command object as its real name, so the pointers
  // compare equal.
  EXPECT_EQ(root.find_subcommand("ws"), root.find_subcommand("workspace"));
  EXPECT_EQ(root.find_subcommand("deployment"), root.find_subcommand("app"));
  // These commands take their own arguments, so they don't require a subcommand, while config
  // does.
  for (const char* name : {"logs", "api", "completion"}) {
    EXPECT_FALSE(root.find_subcommand(name)->subcommand_required) << name;
  }
  EXPECT_TRUE(root.find_subcommand("config")->subcommand_required);
}

TEST(CliRootHelp, NoArgumentsPrintsShortHelpAsError) {
  // With no arguments the short help goes to stderr with exit 2 and an empty stdout.
  ParseExit e = ended(run({}));
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_TRUE(e.err.starts_with(
      "Quorvanta platform CLI — drive the cloud platform from anywhere\n\n"
      "Usage: quorvanta [OPTIONS] <COMMAND>\n\nCommands:\n  auth        Authenticate"))
      << e.err;
  EXPECT_NE(e.err.find("\n  completion  Generate shell completion scripts\n"
                       "  help        Print this message or the help of the given subcommand(s)\n"),
            std::string::npos)
      << e.err;
  EXPECT_EQ(e.err.find("QUICKSTART"), std::string::npos);
  EXPECT_EQ(e.err.find("MENTAL MODEL"), std::string::npos);
  // Aliases are never shown in the command list.
  EXPECT_EQ(e.err.find(" ws "), std::string::npos);
  EXPECT_EQ(e.err.find("deployment "), std::string::npos);
  // The output option line carries its environment note.
  EXPECT_NE(e.err.find("  -o, --output <OUTPUT>    Output format: human | json | yaml "
                       "[env: QUORVANTA_OUTPUT=]\n"),
            std::string::npos)
      << e.err;
}

TEST(CliRootHelp, OutputFromEnvironmentTurnsHelpIntoMissingSubcommandError) {
  // Setting the output value from the environment, even to an empty string, counts as a given
  // global option. The bare call then becomes the missing-subcommand error instead of printing
  // help.
  for (const std::string value : {"", "json"}) {
    ParseExit e = ended(run({}, value));
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.err,
              "error: 'quorvanta' requires a subcommand but one was not provided\n"
              "  [subcommands: auth, org, project, workspace, app, build, ci, agent, email, git, "
              "logs, api, config, completion, help]\n\n"
              "Usage: quorvanta [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");
  }
}

TEST(CliRootHelp, ShortLongAndHelpSubcommand) {
  ParseExit longer = ended(run({"--help"}));
  ParseExit shorter = ended(run({"-h"}));
  ParseExit help = ended(run({"help"}));
  // All three forms exit 0 and print only on stdout.
  for (const auto* e : {&longer, &shorter, &help}) {
    EXPECT_EQ(e->code, 0);
    EXPECT_EQ(e->err, "");
  }
  Command root = cli_definition();
  // Long help starts with long_about and the usage line, and it ends with after_long_help plus a
  // newline; "help" alone prints the same.
  EXPECT_TRUE(
      longer.out.starts_with(root.long_about + "\n\nUsage: quorvanta [OPTIONS] <COMMAND>\n"));
  EXPECT_TRUE(longer.out.ends_with("\n\n" + root.after_long_help + "\n"));
  EXPECT_NE(longer.out.find("EXIT CODES"), std::string::npos);
  EXPECT_NE(longer.out.find("Print help (see a summary with '-h')"), std::string::npos);
  EXPECT_EQ(help.out, longer.out);

  // Short help starts with the short about line and leaves out every long section.
  EXPECT_TRUE(shorter.out.starts_with(root.about + "\n\nUsage:"));
  EXPECT_EQ(shorter.out.find("QUICKSTART"), std::string::npos);
  EXPECT_EQ(shorter.out.find("AUTH NOTES"), std::string::npos);
  EXPECT_NE(shorter.out.find("  -h, --help               Print help (see more with '--help')\n"
                             "  -V, --version            Print version\n"),
            std::string::npos)
      << shorter.out;

  // The usage line names the program as started; the version line does not.
  ParseExit renamed = ended(parse_cli_args({"/opt/bin/qv", "-h"}));
  // Only the last path part of the program name is used in the usage line.
  EXPECT_NE(renamed.out.find("Usage: qv [OPTIONS] <COMMAND>\n"), std::string::npos);
  EXPECT_EQ(ended(parse_cli_args({"/opt/bin/qv", "-V"})).out, "quorvanta 0.1.1\n");
}

TEST(CliRootHelp, HelpFollowsAliases) {
  ParseExit e = ended(run({"help", "ws"}));
  EXPECT_EQ(e.code, 0);
  EXPECT_NE(e.out.find("Usage: quorvanta workspace [OPTIONS]"), std::string::npos) << e.out;
  EXPECT_EQ(ended(run({"help", "deployment"})).out, ended(run({"app", "--help"})).out);
  EXPECT_EQ(ended(run({"help", "config", "profile"})).out,
            ended(run({"config", "profile", "--help"})).out);

  ParseExit bad = ended(run({"help", "nope"}));
  EXPECT_EQ(bad.code, 2);
  EXPECT_EQ(first_line(bad), "error: unrecognized subcommand 'nope'");
}

TEST(CliRootVersion, RootOnly) {
  // The lone flag takes a short cut past the command tree; with a global
  // option beside it the tree answers. Both must print the same line.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--version"}, {"-V"}, {"-q", "--version"}, {"--output", "json", "-V"}}) {
    ParseExit e = ended(run(args));
    EXPECT_EQ(e.code, 0) << args.back();
    EXPECT_EQ(e.out, "quorvanta 0.1.1\n");
    EXPECT_EQ(e.err, "");
  }
  // The version flag exists only at the root; below it, it is an unknown argument.
  ParseExit e = ended(run({"auth", "-V"}));
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(first_line(e), "error: unexpected argument '-V' found");
}

TEST(CliRootGlobals, ReadFromAnyDepth) {
  // Each case gives the arguments, an optional output value from the environment and the global
  // arguments expected.
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    GlobalArgs expected;
  };
  // The rows show how globals are read. They are found before or after subcommands at any depth.
  // An explicit -o wins over the environment value. An empty profile or environment value is kept
  // as given, not treated as absent.
  const std::vector<Case> cases = {
      {{"config", "show"}, std::nullopt, GlobalArgs{}},
      {{"-o", "json", "config", "show"},
       std::nullopt,
       GlobalArgs{std::nullopt, "json", false, false}},
      {{"config", "show", "-o", "json"},
       std::nullopt,
       GlobalArgs{std::nullopt, "json", false, false}},
      {{"config", "profile", "list", "--output=json"},
       std::nullopt,
       GlobalArgs{std::nullopt, "json", false, false}},
      {{"config", "show"}, "yaml", GlobalArgs{std::nullopt, "yaml", false, false}},
      {{"config", "show", "-o", "json"}, "yaml", GlobalArgs{std::nullopt, "json", false, false}},
      {{"config", "show"}, "", GlobalArgs{std::nullopt, "", false, false}},
      {{"--profile", "", "config", "show"},
       std::nullopt,
       GlobalArgs{"", std::nullopt, false, false}},
      {{"config", "show", "--profile", "staging"},
       std::nullopt,
       GlobalArgs{"staging", std::nullopt, false, false}},
      {{"config", "show", "--quiet"},
       std::nullopt,
       GlobalArgs{std::nullopt, std::nullopt, false, true}},
      {{"-q", "config", "profile", "--no-input", "list"},
       std::nullopt,
       GlobalArgs{std::nullopt, std::nullopt, true, true}},
  };
  // The first lambda compares only the four global fields as a tuple, and the second runs each
  // case with its environment value.
  test::expect_records(
      cases, [](const GlobalArgs& g) { return std::tie(g.profile, g.output, g.no_input, g.quiet); },
      [](const Case& c) { return run(c.args, c.env); });
}

TEST(CliRootErrors, UsageErrorsExitTwo) {
  // A tip stands between blank lines after the error.
  auto tip = [](const std::string& text) { return "\n\n  tip: " + text + "\n\n"; };
  // Each row gives the arguments, the expected error line, an empty usage text and, for some rows,
  // a tip. Near-miss names get a suggestion, and matching is case-sensitive, so "Auth" is refused.
  // A global flag given twice is refused before or after the subcommand. An argument that is not
  // valid UTF-8 is refused.
  const std::vector<test::UsageErrorCase> cases = {
      {{"apps"},
       "error: unrecognized subcommand 'apps'",
       "",
       tip("a similar subcommand exists: 'app'")},
      {{"wo"},
       "error: unrecognized subcommand 'wo'",
       "",
       tip("a similar subcommand exists: 'workspace'")},
      {{"Auth"},
       "error: unrecognized subcommand 'Auth'",
       "",
       tip("a similar subcommand exists: 'auth'")},
      {{"--quiet", "--quiet", "config", "show"},
       "error: the argument '--quiet' cannot be used multiple times"},
      {{"config", "show", "-q", "-q"},
       "error: the argument '--quiet' cannot be used multiple times"},
      {{"--outptu", "json"},
       "error: unexpected argument '--outptu' found",
       "",
       tip("a similar argument exists: '--output'")},
      {{"config", "show", "--output"},
       "error: a value is required for '--output <OUTPUT>' but none was supplied"},
      {{"config", "profile", "use", "\xff"},
       "error: invalid UTF-8 was detected in one or more arguments"},
  };
  test::expect_usage_errors(cases);
}

TEST(CliConfig, Records) {
  Cli show = ok(run({"config", "show"}));
  ASSERT_TRUE(std::holds_alternative<ConfigCmd>(show.command));
  EXPECT_TRUE(std::holds_alternative<ConfigShow>(std::get<ConfigCmd>(show.command).command));

  // Unwraps both levels of command variant down to the profile subcommand record; std::get throws
  // if the parse gave another command.
  auto profile_of = [](const Cli& cli) {
    return std::get<ConfigProfileCmd>(std::get<ConfigCmd>(cli.command).command).command;
  };
  EXPECT_TRUE(
      std::holds_alternative<ProfileList>(profile_of(ok(run({"config", "profile", "list"})))));
  EXPECT_EQ(std::get<ProfileUse>(profile_of(ok(run({"config", "profile", "use", "prod"})))).name,
            "prod");
  EXPECT_EQ(std::get<ProfileUse>(profile_of(ok(run({"config", "profile", "use", ""})))).name, "");

  // The three set-url positionals are taken in order and none is checked: a URL in the name slot
  // or an unknown service still parses.
  for (const auto& values : std::vector<std::vector<std::string>>{
           {"prod", "auth", "https://id.example"},
           {"prod", "lobby", ""},
           {"https://x.example", "prod", "registry"},  // by position, not by meaning
           {" Prod ", "NOPE", "not a url"}}) {
    std::vector<std::string> args{"config", "profile", "set-url"};
    args.insert(args.end(), values.begin(), values.end());
    auto set_url = std::get<ProfileSetUrl>(profile_of(ok(run(args))));
    EXPECT_EQ(set_url.name, values[0]);
    EXPECT_EQ(set_url.service, values[1]);
    EXPECT_EQ(set_url.url, values[2]);
  }
}

TEST(CliConfig, UsageErrors) {
  // A bare config or config profile prints its short help as an error with exit 2.
  ParseExit e = ended(run({"config"}));
  EXPECT_EQ(e.code, 2);
  EXPECT_TRUE(
      e.err.starts_with("Manage CLI configuration and profiles\n\n"
                        "Usage: quorvanta config [OPTIONS] <COMMAND>\n\nCommands:\n"
                        "  show     Show the resolved configuration for the active profile\n"
                        "  profile  Profile management\n"
                        "  help     Print this message or the help of the given "
                        "subcommand(s)\n"))
      << e.err;
  e = ended(run({"config", "profile"}));
  EXPECT_EQ(e.code, 2);
  EXPECT_TRUE(
      e.err.starts_with("Profile management\n\nUsage: quorvanta config profile [OPTIONS] "
                        "<COMMAND>\n"))
      << e.err;

  e = ended(run({"config", "profile", "set-url", "prod", "lobby"}));
  // The whole error layout is pinned: the error, a blank line, the usage line, a blank line and
  // the hint to try --help.
  EXPECT_EQ(e.err,
            "error: the following required arguments were not provided:\n  <URL>\n\n"
            "Usage: quorvanta config profile set-url [OPTIONS] <NAME> <SERVICE> <URL>\n\n"
            "For more information, try '--help'.\n");
  e = ended(run({"config", "profile", "use"}));
  EXPECT_EQ(e.code, 2);
  EXPECT_NE(e.err.find("provided:\n  <NAME>\n\n"), std::string::npos) << e.err;
  e = ended(run({"config", "show", "extra"}));
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(first_line(e), "error: unexpected argument 'extra' found");
  e = ended(run({"config", "profile", "use", "a", "b"}));
  EXPECT_EQ(first_line(e), "error: unexpected argument 'b' found");
  e = ended(run({"config", "remove"}));
  EXPECT_EQ(first_line(e), "error: unrecognized subcommand 'remove'");
}

TEST(CliConfig, SetUrlHelpPage) {
  ParseExit e = ended(run({"config", "profile", "set-url", "--help"}));
  EXPECT_EQ(e.code, 0);
  // Global options are listed on every subcommand page. Set-url has no long text, so its help flag
  // reads plain "Print help".
  EXPECT_EQ(
      e.out,
      "Create or update a profile's service base URL\n\n"
      "Usage: quorvanta config profile set-url [OPTIONS] <NAME> <SERVICE> <URL>\n\n"
      "Arguments:\n"
      "  <NAME>\n"
      "  <SERVICE>  Service: identity|registry|build|storage|billing|monitor|audit|lobby|git\n"
      "  <URL>\n\n"
      "Options:\n"
      "      --profile <PROFILE>  Configuration profile to use (default: prod, or "
      "$QUORVANTA_PROFILE)\n"
      "  -o, --output <OUTPUT>    Output format: human | json | yaml [env: QUORVANTA_OUTPUT=]\n"
      "      --no-input           Never prompt; fail instead of asking for input (also "
      "auto-on for non-TTY stdin)\n"
      "  -q, --quiet              Suppress the stderr guidance footer (summary / next steps "
      "/ notes)\n"
      "  -h, --help               Print help\n");
  // The environment value at definition time shows in help.
  EXPECT_NE(ended(run({"config", "show", "-h"}, "yaml")).out.find("[env: QUORVANTA_OUTPUT=yaml]"),
            std::string::npos);
}

TEST(CliCompletion, ShellValues) {
  // Each shell name maps to its enum value.
  const std::vector<std::pair<std::string, Shell>> shells = {{"bash", Shell::Bash},
                                                             {"elvish", Shell::Elvish},
                                                             {"fish", Shell::Fish},
                                                             {"powershell", Shell::Powershell},
                                                             {"zsh", Shell::Zsh}};
  for (const auto& [name, shell] : shells) {
    Cli cli = ok(run({"completion", name}));
    ASSERT_TRUE(std::holds_alternative<CompletionCmd>(cli.command));
    EXPECT_EQ(std::get<CompletionCmd>(cli.command).shell, shell) << name;
  }
  // Only the exact lowercase names are accepted, so other casing, prefixes, other names and the
  // empty string are refused.
  for (const std::string bad : {"ZSH", "sh", "pwsh", "", "bas"}) {
    ParseExit e = ended(run({"completion", bad}));
    EXPECT_EQ(e.code, 2);
    // Compares the error up to the first blank line, which covers the list of possible values.
    EXPECT_EQ(e.err.substr(0, e.err.find("\n\n")),
              "error: invalid value '" + bad +
                  "' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]");
  }
  ParseExit e = ended(run({"completion"}));
  EXPECT_EQ(e.code, 2);
  EXPECT_NE(e.err.find("provided:\n  <SHELL>\n\nUsage: quorvanta completion [OPTIONS] <SHELL>\n"),
            std::string::npos)
      << e.err;
  EXPECT_EQ(first_line(ended(run({"completion", "zsh", "bash"}))),
            "error: unexpected argument 'bash' found");

  // Completion has no long text, so -h and --help print the same page.
  std::string help = ended(run({"completion", "--help"})).out;
  EXPECT_EQ(help, ended(run({"completion", "-h"})).out);
  EXPECT_TRUE(help.starts_with("Generate shell completion scripts\n\n"));
  EXPECT_NE(help.find("  <SHELL>  Target shell [possible values: bash, elvish, fish, powershell, "
                      "zsh]\n"),
            std::string::npos)
      << help;
  EXPECT_NE(help.find("  -h, --help               Print help\n"), std::string::npos) << help;
}

TEST(CliDefaults, Texts) {
  // The defaults are compared as text, not as numbers.
  EXPECT_EQ(DEFAULT_TAIL, "200");
  EXPECT_EQ(DEFAULT_LIMIT, "20");
  EXPECT_EQ(DEFAULT_FORWARD_TIMEOUT, "30");
  EXPECT_EQ(DEFAULT_STREAM_DELAY_MS, "40");
}

}  // namespace
}  // namespace quorvanta::cli
