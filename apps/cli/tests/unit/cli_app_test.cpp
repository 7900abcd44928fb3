/*
 * Tests how the `app` command group, its `deployment` alias and the top-level `logs` shortcut
 * parse. Table-driven cases pair an argument list either with the record it must produce or with
 * the exact usage-error text, and hand these to the shared helpers from support/cli_parse.hpp. The
 * help tests instead call run and ended directly, then inspect the exit code, stdout and stderr.
 * The long-help examples are read from cli_definition() rather than restated, so the help checks
 * follow whatever text the definition holds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "support/cli_parse.hpp"

namespace quorvanta::cli {
namespace {

using test::ended;
using test::first_line;
using test::run;

// The fixture adds nothing of its own; each TEST_F here runs with the setup of test::CliParseTest.
class CliAppTest : public test::CliParseTest {};

// Named extremes for the --tail edge rows, so the expected records state the values that the
// decimal argument strings must round-trip to.
constexpr std::int64_t I64_MAX = INT64_MAX;
constexpr std::int64_t I64_MIN = INT64_MIN;

TEST_F(CliAppTest, AppRecords) {
  // Each row pairs an argument list with the AppCmd record it must parse into. Rows that start
  // with `deployment` expect the same records as `app`, and a row without --tail expects 200.
  const std::vector<test::RecordCase<AppCmd>> cases = {
      {{"app", "list"}, AppList{}},
      {{"deployment", "list"}, AppList{}},
      // Any environment text passes; an empty project is present, not absent.
      {{"app", "list", "--project", "", "--env", "staging"}, AppList{"", "staging"}},
      {{"app", "list", "--env=prod"}, AppList{std::nullopt, "prod"}},
      {{"app", "view", "d-1"}, AppView{"d-1"}},
      {{"app", "view", ""}, AppView{""}},
      {{"app", "view", "--", "-x"}, AppView{"-x"}},
      {{"app", "deploy", "d-1", "--image", "registry.example/app:2"},
       AppDeploy{"d-1", "registry.example/app:2"}},
      {{"app", "deploy", "--image=img", "d-1"}, AppDeploy{"d-1", "img"}},
      {{"app", "redeploy", "d-1"}, AppRedeploy{"d-1"}},
      {{"app", "stop", "d-1"}, AppStop{"d-1"}},
      {{"deployment", "start", "d-1"}, AppStart{"d-1"}},
      {{"app", "logs", "d-1"}, AppLogs{"d-1", 200}},
      // No bound of 5000 applies; zero and negatives pass.
      {{"app", "logs", "d-1", "--tail", "100000"}, AppLogs{"d-1", 100000}},
      {{"app", "logs", "d-1", "--tail", "0"}, AppLogs{"d-1", 0}},
      {{"app", "logs", "--tail=-5", "d-1"}, AppLogs{"d-1", -5}},
      {{"app", "logs", "d-1", "--tail", "9223372036854775807"}, AppLogs{"d-1", I64_MAX}},
      {{"app", "logs", "d-1", "--tail=-9223372036854775808"}, AppLogs{"d-1", I64_MIN}},
      {{"app", "revisions", "d-1"}, AppRevisions{"d-1"}},
      // The revision stays text.
      {{"app", "rollback", "d-1", "7"}, AppRollback{"d-1", "7"}},
  };
  test::expect_records(cases);
}

TEST_F(CliAppTest, LogsRecords) {
  // The shortcut keeps the same id and the same --tail default of 200, but produces a LogsCmd
  // whose braced fields are id first, tail second.
  const std::vector<test::RecordCase<LogsCmd>> cases = {
      {{"logs", "d-1"}, {"d-1", 200}},
      {{"logs", "d-1", "--tail", "1000"}, {"d-1", 1000}},
      {{"logs", "--tail=-1", "d-1"}, {"d-1", -1}},
      // Without sub-commands `logs` has no `help` sub-command: it is the id.
      {{"logs", "help"}, {"help", 200}},
      {{"logs", ""}, {"", 200}},
  };
  test::expect_records(cases);
}

TEST_F(CliAppTest, UsageErrors) {
  // Shared prefix of the required-argument error; each case appends the names that were not
  // supplied, one indented line each.
  const std::string missing = "error: the following required arguments were not provided:";
  // The optional third string in a case is that command's usage line; here deploy's usage shows
  // --image as a required option ahead of <ID>.
  const std::vector<test::UsageErrorCase> cases = {
      {{"app", "nope"}, "error: unrecognized subcommand 'nope'"},
      {{"app", "view"}, missing + "\n  <ID>"},
      {{"app", "deploy", "d-1"},
       missing + "\n  --image <IMAGE>",
       "quorvanta app deploy [OPTIONS] --image <IMAGE> <ID>"},
      {{"app", "rollback", "d-1"}, missing + "\n  <REVISION>"},
      {{"logs"}, missing + "\n  <ID>"},
      {{"app", "logs", "d-1", "--tail", "abc"},
       "error: invalid value 'abc' for '--tail <TAIL>': invalid digit found in string"},
      {{"app", "logs", "d-1", "--tail", "1.5"},
       "error: invalid value '1.5' for '--tail <TAIL>': invalid digit found in string"},
      {{"logs", "d-1", "--tail", "9223372036854775808"},
       "error: invalid value '9223372036854775808' for '--tail <TAIL>': number too large to fit "
       "in target type"},
      {{"logs", "d-1", "--tail", " 5"},
       "error: invalid value ' 5' for '--tail <TAIL>': invalid digit found in string"},
      {{"logs", "d-1", "--tail", "1", "--tail", "2"},
       "error: the argument '--tail <TAIL>' cannot be used multiple times"},
      {{"app", "deploy", "d-1", "--image", "a", "--image", "b"},
       "error: the argument '--image <IMAGE>' cannot be used multiple times"},
      {{"app", "view", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"app", "list", "--image", "x"}, "error: unexpected argument '--image' found"},
      {{"logs", "d-1", "--project", "p"}, "error: unexpected argument '--project' found"},
  };
  test::expect_usage_errors(cases);
}

// A bare group is a usage error with exit code 2. The short help goes to stderr, stdout stays
// empty, and the EXAMPLES block is left out; both spellings of the group are checked.
TEST_F(CliAppTest, AppAloneShowsShortHelpAsError) {
  for (const char* name : {"app", "deployment"}) {
    ParseExit e = ended(run({name}));
    EXPECT_EQ(e.code, 2);
    EXPECT_EQ(e.out, "");
    EXPECT_TRUE(e.err.starts_with(
        "Apps / deployments: list, deploy, logs, lifecycle\n\n"
        "Usage: quorvanta app [OPTIONS] <COMMAND>\n\nCommands:\n"
        "  list       List deployments (optionally filtered by project / environment)\n"
        "  view       Show one deployment\n"
        "  deploy     Deploy a new image to a deployment\n"
        "  redeploy   Redeploy (roll out a fresh revision, pulling the latest image)\n"
        "  stop       Stop a deployment\n"
        "  start      Start a stopped deployment\n"
        "  logs       Fetch recent logs\n"
        "  revisions  List revision history\n"
        "  rollback   Roll back to a prior revision\n"
        "  help       Print this message or the help of the given subcommand(s)\n"))
        << e.err;
    EXPECT_EQ(e.err.find("EXAMPLES"), std::string::npos);
  }
  // A value at that level turns the page into the missing-sub-command error.
  ParseExit e = ended(run({"app", "--quiet"}));
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(first_line(e), "error: 'quorvanta app' requires a subcommand but one was not provided");
}

TEST_F(CliAppTest, ExamplesOnlyInLongHelp) {
  Command root = cli_definition();
  // The examples live in each subcommand's after_long_help, so they are compared here once and
  // then reused as the expected text below.
  const std::string& app_examples = root.find_subcommand("app")->after_long_help;
  const std::string& logs_examples = root.find_subcommand("logs")->after_long_help;
  EXPECT_EQ(
      app_examples,
      "EXAMPLES\n"
      "quorvanta app list                               # all deployments in the active org\n"
      "quorvanta app list --project <id> --env prod     # filtered\n"
      "quorvanta app list -o json                       # parseable: id, name, status, image, "
      "hostname\n"
      "quorvanta app view <id>                          # full config + status of one deployment\n"
      "quorvanta app deploy <id> --image registry.../app:tag   # roll out a new image "
      "(deployment:write)\n"
      "quorvanta logs <id> --tail 500                   # tail logs (alias of `quorvanta logs`)\n"
      "quorvanta app revisions <id>                     # history; then: quorvanta app rollback "
      "<id> <revision>\n"
      "\n"
      "The ID column from `app list` is the <id> every other subcommand expects. `deployment` is "
      "an alias for `app`.");
  EXPECT_EQ(logs_examples,
            "EXAMPLES\n"
            "quorvanta logs <deployment-id>              # last 200 lines\n"
            "quorvanta logs <deployment-id> --tail 1000  # more history (max 5000)\n"
            "\n"
            "Get the deployment id from `quorvanta app list`. This is a shortcut for `quorvanta "
            "app logs`.");

  // Each row pairs an invocation with the examples text it should show. Rows with an empty string
  // are the forms that should not show the group's examples: short -h and help for a nested
  // subcommand.
  test::expect_help({
      {{"app", "--help"}, app_examples},
      {{"help", "app"}, app_examples},
      {{"help", "deployment"}, app_examples},
      {{"app", "-h"}, ""},
      {{"logs", "--help"}, logs_examples},
      {{"help", "logs"}, logs_examples},
      {{"logs", "-h"}, ""},
      {{"app", "logs", "--help"}, ""},
      {{"app", "help", "deploy"}, ""},
  });
}

TEST_F(CliAppTest, ArgumentHelpTexts) {
  // Matched byte for byte, padding included; both `app logs -h` and `logs -h` must print this
  // exact row with its [default: 200] suffix.
  const std::string tail_row =
      "      --tail <TAIL>        Number of tail lines (default 200, max 5000) [default: 200]\n";
  std::string app_logs = ended(run({"app", "logs", "-h"})).out;
  std::string logs = ended(run({"logs", "-h"})).out;
  EXPECT_NE(app_logs.find(tail_row), std::string::npos) << app_logs;
  EXPECT_NE(logs.find(tail_row), std::string::npos) << logs;
  // Only the shortcut describes its id.
  EXPECT_NE(app_logs.find("Arguments:\n  <ID>\n\n"), std::string::npos) << app_logs;
  EXPECT_NE(logs.find("Arguments:\n  <ID>  Deployment id (from `quorvanta app list`)\n"),
            std::string::npos)
      << logs;
  // The shortcut has its own about line and usage name, not those of `app logs`.
  EXPECT_TRUE(
      logs.starts_with("Stream a deployment's logs (shortcut for `app logs`)\n\n"
                       "Usage: quorvanta logs [OPTIONS] <ID>\n"));

  std::string list = ended(run({"app", "list", "-h"})).out;
  // The list filters are matched as two consecutive rows, so their order on the page is part of
  // the check.
  EXPECT_NE(list.find("      --project <PROJECT>  Project id filter (defaults to the profile's "
                      "default project)\n"
                      "      --env <ENV>          Environment filter: dev | prod\n"),
            std::string::npos)
      << list;
  std::string deploy = ended(run({"app", "deploy", "-h"})).out;
  EXPECT_NE(deploy.find("      --image <IMAGE>      Container image reference (e.g. "
                        "registry.../app:tag)\n"),
            std::string::npos)
      << deploy;
  // Rollback's usage must list <ID> before <REVISION>, which matches the positional order in
  // AppRollback.
  EXPECT_NE(ended(run({"app", "rollback", "--help"}))
                .out.find("Usage: quorvanta app rollback [OPTIONS] <ID> <REVISION>\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvanta::cli
