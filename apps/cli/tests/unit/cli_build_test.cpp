/*
 * Tests the `build` and `ci` command groups. Record tables check parsing of app names, ids and the
 * --limit option with its default of 20, and error tables fix the exact rejection text. The help
 * tests check the bare-group error page, the long-help examples and the `help <sub>` form.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "support/cli_parse.hpp"

namespace quorvanta::cli {
namespace {

using test::ended;
using test::run;

// Empty fixture; the tests run with the setup of test::CliParseTest.
class CliBuildTest : public test::CliParseTest {};

TEST_F(CliBuildTest, BuildRecords) {
  // --limit accepts 0 up to 4294967295, the top of its range, whether given as a separate value or
  // with `=`, and before or after the app. Build ids stay text, as in "42".
  const std::vector<test::RecordCase<BuildCmd>> cases = {
      {{"build", "list", "web"}, BuildList{"web", 20}},
      {{"build", "list", "web", "--limit", "5"}, BuildList{"web", 5}},
      {{"build", "list", "--limit=0", "web"}, BuildList{"web", 0}},
      {{"build", "list", "web", "--limit", "4294967295"}, BuildList{"web", 4294967295U}},
      {{"build", "list", ""}, BuildList{"", 20}},
      {{"build", "view", "web", "42"}, BuildView{"web", "42"}},
      {{"build", "logs", "web", "b-7"}, BuildLogs{"web", "b-7"}},
  };
  test::expect_records(cases);
}

TEST_F(CliBuildTest, CiRecords) {
  const std::vector<test::RecordCase<CiCmd>> cases = {
      {{"ci", "list", "web"}, CiList{"web", 20}},
      {{"ci", "list", "web", "--limit", "5"}, CiList{"web", 5}},
      {{"ci", "view", "web", "run-1"}, CiView{"web", "run-1"}},
      {{"ci", "view", "", ""}, CiView{"", ""}},
  };
  test::expect_records(cases);
}

TEST_F(CliBuildTest, UsageErrors) {
  const std::string missing = "error: the following required arguments were not provided:";
  // The two failure kinds give different reasons. 4294967296 is one above the top and -1 is below
  // the bottom, so both get a range message; "5x" and the empty value get parse messages.
  const std::vector<test::UsageErrorCase> cases = {
      // Out of range: the reason names the range.
      {{"build", "list", "web", "--limit", "4294967296"},
       "error: invalid value '4294967296' for '--limit <LIMIT>': 4294967296 is not in the range 0 "
       "to 4294967295"},
      {{"build", "list", "web", "--limit=-1"},
       "error: invalid value '-1' for '--limit <LIMIT>': -1 is not in the range 0 to 4294967295"},
      {{"ci", "list", "web", "--limit", "5x"},
       "error: invalid value '5x' for '--limit <LIMIT>': invalid digit found in string"},
      {{"ci", "list", "web", "--limit="},
       "error: invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string"},
      {{"build", "list", "web", "--limit", "1", "--limit", "2"},
       "error: the argument '--limit <LIMIT>' cannot be used multiple times"},
      {{"build", "list"}, missing + "\n  <APP>"},
      {{"build", "logs", "web"}, missing + "\n  <ID>", "quorvanta build logs [OPTIONS] <APP> <ID>"},
      {{"ci", "view", "web"},
       missing + "\n  <RUN_ID>",
       "quorvanta ci view [OPTIONS] <APP> <RUN_ID>"},
      {{"build", "view", "web", "1", "2"}, "error: unexpected argument '2' found"},
      {{"ci", "view", "web", "1", "--limit", "3"}, "error: unexpected argument '--limit' found"},
      {{"ci", "logs", "web", "1"}, "error: unrecognized subcommand 'logs'"},
  };
  test::expect_usage_errors(cases);
}

TEST_F(CliBuildTest, AloneShowsShortHelpAsError) {
  // A bare group exits 2 with its short help on stderr and no EXAMPLES; for `ci` the page is
  // matched only up to the start of the help row.
  ParseExit build = ended(run({"build"}));
  EXPECT_EQ(build.code, 2);
  EXPECT_EQ(build.out, "");
  EXPECT_TRUE(
      build.err.starts_with("Builds: list, view, logs\n\n"
                            "Usage: quorvanta build [OPTIONS] <COMMAND>\n\nCommands:\n"
                            "  list  List builds for an app/repo\n"
                            "  view  Show one build\n"
                            "  logs  Fetch a build's logs\n"
                            "  help  Print this message or the help of the given "
                            "subcommand(s)\n"))
      << build.err;
  EXPECT_EQ(build.err.find("EXAMPLES"), std::string::npos);

  ParseExit ci = ended(run({"ci"}));
  EXPECT_EQ(ci.code, 2);
  EXPECT_TRUE(
      ci.err.starts_with("Quorvanta CI runs: list, view\n\n"
                         "Usage: quorvanta ci [OPTIONS] <COMMAND>\n\nCommands:\n"
                         "  list  List CI runs for an app/repo\n"
                         "  view  Show one CI run (jobs + steps)\n"
                         "  help  "))
      << ci.err;
}

TEST_F(CliBuildTest, ExamplesOnlyInLongHelp) {
  Command root = cli_definition();
  const std::string& build_examples = root.find_subcommand("build")->after_long_help;
  const std::string& ci_examples = root.find_subcommand("ci")->after_long_help;
  EXPECT_EQ(
      build_examples,
      "EXAMPLES\n"
      "quorvanta build list <app>            # recent builds for a repo/app (the repo name)\n"
      "quorvanta build list <app> --limit 5\n"
      "quorvanta build view <app> <id>       # one build's status/branch/commit\n"
      "quorvanta build logs <app> <id>       # full build logs\n"
      "\n"
      "<app> is the repository/app name (see `quorvanta repo` in a later release, or the portal).");
  EXPECT_EQ(ci_examples,
            "EXAMPLES\n"
            "quorvanta ci list <app>               # recent Quorvanta CI runs for a repo/app\n"
            "quorvanta ci view <app> <run_id>      # jobs + steps + status for one run");

  // Rows with an empty string are the forms that should not show the group's examples: short -h
  // and the pages of nested subcommands.
  test::expect_help({
      {{"build", "--help"}, build_examples},
      {{"help", "build"}, build_examples},
      {{"ci", "--help"}, ci_examples},
      {{"help", "ci"}, ci_examples},
      {{"build", "-h"}, ""},
      {{"ci", "-h"}, ""},
      {{"build", "help", "list"}, ""},
      {{"build", "list", "--help"}, ""},
  });

  // `build help list` and `build list --help` must print the same page. Because --limit has no
  // description, its row shows only the default annotation.
  std::string list = ended(run({"build", "help", "list"})).out;
  EXPECT_TRUE(
      list.starts_with("List builds for an app/repo\n\n"
                       "Usage: quorvanta build list [OPTIONS] <APP>\n\n"
                       "Arguments:\n  <APP>\n\nOptions:\n"
                       "      --limit <LIMIT>      [default: 20]\n"))
      << list;
  EXPECT_EQ(list, ended(run({"build", "list", "--help"})).out);
}

}  // namespace
}  // namespace quorvanta::cli
