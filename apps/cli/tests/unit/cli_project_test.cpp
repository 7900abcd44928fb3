/*
 * Checks how the `project` command group is parsed: tables of argument lists with the
 * ProjectSubcommand expected or a usage error, and a check that global options after the
 * subcommand land in the global arguments. The help test checks the examples text and that only
 * long help prints it. It also checks the argument texts on the create page.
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

using test::contains;
using test::ended;
using test::parsed;
using test::run;
using test::show;

// The alternatives are tested as Create, List, then View, and the rest are read with std::get as
// ProjectUse; an alternative not named here throws.
std::string show(const ProjectSubcommand& cmd) {
  if (const auto* c = std::get_if<ProjectCreate>(&cmd)) {
    return "Create slug='" + c->slug + "' name=" + show(c->name) +
           " description=" + show(c->description);
  }
  if (std::holds_alternative<ProjectList>(cmd)) return "List";
  if (const auto* v = std::get_if<ProjectView>(&cmd)) return "View slug='" + v->slug + "'";
  return "Use id='" + std::get<ProjectUse>(cmd).id + "'";
}

TEST(CliProject, Records) {
  // Options may come before the slug. An empty "--description=" or "--name ''" gives an empty
  // string rather than an absent value. The slug is not checked at parse time, so "Mixed_Case"
  // parses. The use command accepts an empty ID.
  const std::vector<test::RecordCase<ProjectSubcommand>> cases = {
      {{"project", "create", "larchpond"}, ProjectCreate{"larchpond", std::nullopt, std::nullopt}},
      {{"project", "create", "larchpond", "--name", "Larch Pond", "--description", "Ponds"},
       ProjectCreate{"larchpond", "Larch Pond", "Ponds"}},
      {{"project", "create", "--description=", "--name", "", "Mixed_Case"},
       ProjectCreate{"Mixed_Case", "", ""}},
      {{"project", "list"}, ProjectList{}},
      {{"project", "view", "larchpond"}, ProjectView{"larchpond"}},
      {{"project", "use", "prj_1"}, ProjectUse{"prj_1"}},
      {{"project", "use", ""}, ProjectUse{""}},
  };
  test::expect_records(cases, [](const ProjectSubcommand& cmd) { return show(cmd); });

  // Global options given after the subcommand are still read into the global arguments, not into
  // the project record.
  auto globals = parsed(run({"project", "list", "-o", "json", "--profile", "staging"}));
  ASSERT_TRUE(globals);
  // The top-level command holds a ProjectCmd, whose own command field holds the subcommand record.
  EXPECT_TRUE(std::holds_alternative<ProjectList>(std::get<ProjectCmd>(globals->command).command));
  EXPECT_EQ(globals->global.output, "json");
  EXPECT_EQ(globals->global.profile, "staging");
}

TEST(CliProject, UsageErrors) {
  // A --name value never fills the missing slug. Options of create are refused on view. A repeated
  // option and an option without a value are errors.
  const std::vector<test::UsageErrorCase> cases = {
      {{"project", "create"},
       "error: the following required arguments were not provided:\n  <SLUG>"},
      {{"project", "create", "--name", "n"},
       "error: the following required arguments were not provided:\n  <SLUG>"},
      {{"project", "view"}, "error: the following required arguments were not provided:\n  <SLUG>"},
      {{"project", "use"},
       "error: the following required arguments were not provided:\n  <ID>",
       "quorvanta project use [OPTIONS] <ID>"},
      {{"project", "list", "x"}, "error: unexpected argument 'x' found"},
      {{"project", "view", "a", "b"}, "error: unexpected argument 'b' found"},
      {{"project", "create", "a", "--name", "n", "--name", "m"},
       "error: the argument '--name <NAME>' cannot be used multiple times"},
      {{"project", "create", "a", "--description"},
       "error: a value is required for '--description <DESCRIPTION>' but none was supplied"},
      {{"project", "view", "a", "--name", "n"}, "error: unexpected argument '--name' found"},
      {{"project", "delete", "a"}, "error: unrecognized subcommand 'delete'"},
  };
  test::expect_usage_errors(cases);
}

TEST(CliProject, Help) {
  Command root = cli_definition();
  const std::string& examples = root.find_subcommand("project")->after_long_help;
  EXPECT_EQ(examples,
            "EXAMPLES\n"
            "quorvanta project list            # projects in the active org\n"
            "quorvanta project view <slug>     # one project\n"
            "quorvanta project use <id>        # set a default project filter for this profile\n"
            "\n"
            "Projects are optional groupings; deployments without one still appear in `quorvanta "
            "app list`.");

  // A bare group prints short help on stderr and exits 2, and the commands appear in definition
  // order.
  ParseExit bare = ended(run({"project"}));
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with(
      "Projects: create, list, view, set default\n\n"
      "Usage: quorvanta project [OPTIONS] <COMMAND>\n\nCommands:\n"
      "  create  Create a project (a grouping for workspaces/apps in the org)\n"
      "  list    List projects in the current organization\n"
      "  view    Show one project by slug\n"
      "  use     Set the client-side default project for this profile\n"
      "  help    Print this message or the help of the given subcommand(s)\n"))
      << bare.err;
  EXPECT_FALSE(contains(bare.err, "EXAMPLES"));

  ParseExit longer = ended(run({"project", "--help"}));
  EXPECT_EQ(longer.code, 0);
  EXPECT_TRUE(longer.out.ends_with("\n\n" + examples + "\n"));
  EXPECT_EQ(ended(run({"help", "project"})).out, longer.out);
  // The -h flag exits 0 on stdout and leaves out the examples that --help ends with.
  ParseExit shorter = ended(run({"project", "-h"}));
  EXPECT_EQ(shorter.code, 0);
  EXPECT_FALSE(contains(shorter.out, "EXAMPLES"));

  std::string create = ended(run({"project", "create", "-h"})).out;
  EXPECT_TRUE(contains(create, "Usage: quorvanta project create [OPTIONS] <SLUG>\n")) << create;
  EXPECT_TRUE(contains(
      create, "  <SLUG>  URL-safe slug (lowercase alphanumeric + hyphens), e.g. `larchpond`\n"))
      << create;
  EXPECT_TRUE(contains(create, "Display name (defaults to the slug)\n"));
  EXPECT_TRUE(contains(create, "Optional description\n"));
  // The view slug has no help text, so it shows as a bare line.
  EXPECT_TRUE(contains(ended(run({"project", "view", "-h"})).out, "Arguments:\n  <SLUG>\n\n"));
}

}  // namespace
}  // namespace quorvanta::cli
