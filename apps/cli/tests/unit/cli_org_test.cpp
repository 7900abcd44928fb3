/*
 * Checks how the `org` and `workspace` (alias `ws`) command groups are parsed, using tables of
 * argument lists with the records or usage errors expected, and checks their help pages. Local
 * show overloads turn each record into one line and use test::show for optional fields. One test
 * captures gtest failures with a fake reporter. It checks that the record table fails a row whose
 * printer throws, names that row, and goes on to the next. gtest-spi.h supplies that reporter.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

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
using test::show;

// Records as one line of text, so a table mismatch shows every field.
std::string show(const OrgCmd& cmd) {
  // The alternatives are tested as List, then View, and the rest are read with std::get as
  // OrgSwitch; an alternative not named here throws.
  if (std::holds_alternative<OrgList>(cmd)) return "List";
  if (const auto* view = std::get_if<OrgView>(&cmd)) return "View id='" + view->id + "'";
  return "Switch id='" + std::get<OrgSwitch>(cmd).id + "'";
}

// The List alternative is tested first; anything else is read with std::get as WorkspaceCreate.
std::string show(const WorkspaceCmd& cmd) {
  if (const auto* list = std::get_if<WorkspaceList>(&cmd))
    return "List project=" + show(list->project);
  const auto& c = std::get<WorkspaceCreate>(cmd);
  // Kind is plain text and is quoted directly, while the optional fields go through test::show, so
  // absent and empty values print differently.
  return "Create name='" + c.name + "' description=" + show(c.description) + " kind='" + c.kind +
         "' project=" + show(c.project) + " template=" + show(c.template_) +
         " from_template=" + show(c.from_template) + " import_url=" + show(c.import_url);
}

TEST(CliOrg, Records) {
  using Case = test::RecordCase<OrgCmd>;
  // A quoted text ID is kept exactly: spaces at either end and an empty string both survive. After
  // "--", "-x" is taken as the ID, not as an option. A global -o given after the subcommand is
  // accepted and leaves the OrgList record unchanged.
  const std::vector<Case> cases = {
      {{"org", "list"}, OrgList{}},
      {{"org", "view", "42"}, OrgView{"42"}},  // a text, never a number
      {{"org", "switch", "org_7"}, OrgSwitch{"org_7"}},
      {{"org", "switch", ""}, OrgSwitch{""}},
      {{"org", "view", "--", "-x"}, OrgView{"-x"}},
      {{"org", "view", " Org A "}, OrgView{" Org A "}},
      {{"org", "list", "-o", "json"}, OrgList{}},
  };
  test::expect_records(cases, [](const OrgCmd& cmd) { return show(cmd); });
}

// A printer written before a record was added throws on it; the table then
// fails that row by its arguments and the record parsed, and goes on.
TEST(CliOrg, APrinterWithoutACaseFailsTheRowByName) {
  // Only OrgList is handled here; std::get throws std::bad_variant_access for any other record.
  auto list_only = [](const OrgCmd& cmd) {
    (void)std::get<OrgList>(cmd);
    return std::string("List");
  };
  // The failing row comes first, so the passing list row after it shows that the table keeps going
  // after a throw.
  const std::vector<test::RecordCase<OrgCmd>> cases = {
      {{"org", "switch", "org_7"}, OrgSwitch{"org_7"}},
      {{"org", "list"}, OrgList{}},
  };
  // Collects the failures reported in this thread, so the two rows' results don't count against
  // this test.
  testing::TestPartResultArray failures;
  {
    // The reporter is active only inside this block. The assertions below therefore report to
    // gtest as usual.
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
    test::expect_records(cases, list_only);
  }
  // Exactly one failure: the switch row fails and the list row passes.
  ASSERT_EQ(failures.size(), 1);
  const std::string message = failures.GetTestPartResult(0).message();
  // The failure names the row by its arguments written as a brace list.
  EXPECT_TRUE(contains(message, R"({ "org", "switch", "org_7" })")) << message;
  // The failure also names the record parsed, by variant index and type name, which show could not
  // print.
  EXPECT_TRUE(contains(message, "parsed as 2 (quorvanta::cli::OrgSwitch)")) << message;
}

// The --project option belongs to workspace list, not org list, and credential-helper is reachable
// only under git.
TEST(CliOrg, UsageErrors) {
  const std::string missing = "error: the following required arguments were not provided:";
  const std::vector<test::UsageErrorCase> cases = {
      {{"org", "switch"}, missing + "\n  <ID>", "quorvanta org switch [OPTIONS] <ID>"},
      {{"org", "view"}, missing + "\n  <ID>"},
      {{"org", "view", "1", "2"}, "error: unexpected argument '2' found"},
      {{"org", "list", "x"}, "error: unexpected argument 'x' found"},
      {{"org", "list", "--project", "p"}, "error: unexpected argument '--project' found"},
      {{"org", "show"}, "error: unrecognized subcommand 'show'"},
      {{"org", "credential-helper"}, "error: unrecognized subcommand 'credential-helper'"},
  };
  test::expect_usage_errors(cases);
}

TEST(CliOrg, ExamplesOnlyInLongHelp) {
  Command root = cli_definition();
  // Examples sit in after_long_help, which only --help prints.
  const std::string& examples = root.find_subcommand("org")->after_long_help;
  EXPECT_EQ(examples,
            "EXAMPLES\n"
            "quorvanta org list                # your orgs; the active one comes from your token\n"
            "quorvanta org view <id>           # one org's details\n"
            "quorvanta org switch <id>         # change active org (browser sessions only; API "
            "keys are single-org)\n"
            "\n"
            "After switching, `project list` / `app list` operate on the new org.");

  // A bare group prints its short help on stderr with exit 2; the command list appears in
  // definition order, with help last.
  ParseExit bare = ended(run({"org"}));
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with(
      "Organizations: list, view, switch\n\nUsage: quorvanta org [OPTIONS] <COMMAND>\n\n"
      "Commands:\n"
      "  list    List organizations you belong to\n"
      "  view    Show one organization\n"
      "  switch  Switch the active organization (browser-login sessions only)\n"
      "  help    Print this message or the help of the given subcommand(s)\n"))
      << bare.err;
  EXPECT_FALSE(contains(bare.err, "EXAMPLES"));
  EXPECT_TRUE(contains(bare.err, "Print help (see more with '--help')"));

  // A global value at that level turns the help into the missing-sub-command error.
  ParseExit with_value = ended(run({"org", "--quiet"}));
  // The error names every subcommand of the group, including help.
  EXPECT_EQ(with_value.code, 2);
  EXPECT_EQ(first_line(with_value),
            "error: 'quorvanta org' requires a subcommand but one was not provided");
  EXPECT_TRUE(contains(with_value.err, "[subcommands: list, view, switch, help]"));

  // Long help exits 0 and ends with the examples and a newline. "help org" prints the same text,
  // and -h leaves the examples out.
  ParseExit longer = ended(run({"org", "--help"}));
  EXPECT_EQ(longer.code, 0);
  EXPECT_TRUE(longer.out.ends_with("\n\n" + examples + "\n")) << longer.out;
  EXPECT_TRUE(contains(longer.out, "Print help (see a summary with '-h')"));
  EXPECT_EQ(ended(run({"help", "org"})).out, longer.out);
  EXPECT_FALSE(contains(ended(run({"org", "-h"})).out, "EXAMPLES"));

  // The ID has no help text of its own.
  std::string view = ended(run({"org", "view", "-h"})).out;
  // With no text of its own, the ID shows as a bare line, and the help flag reads plain "Print
  // help".
  EXPECT_TRUE(contains(view, "Arguments:\n  <ID>\n\n")) << view;
  EXPECT_TRUE(contains(view, "  -h, --help               Print help\n")) << view;
}

TEST(CliWorkspace, Records) {
  using Case = test::RecordCase<WorkspaceCmd>;
  // Sets only name and kind, leaving every optional field absent. The rows without --kind expect
  // "app", so the parser fills that default.
  auto create = [](std::string name, std::string kind) {
    WorkspaceCreate c;
    c.name = std::move(name);
    c.kind = std::move(kind);
    return c;
  };
  // Sets description, project and from_template, the three options passed in one row in mixed
  // order.
  WorkspaceCreate full = create("idp", "document");
  full.description = "OAuth IdP";
  full.project = "p1";
  full.from_template = "a/b";
  WorkspaceCreate web = create("web", "document");
  web.template_ = "node";
  // Neither the template nor the kind is checked against a list at parse time, so "cobol" and
  // "library" parse.
  WorkspaceCreate unknown_stack = create("x", "library");
  unknown_stack.template_ = "cobol";
  WorkspaceCreate imported = create("fork", "app");
  imported.import_url = "https://example.com/acme/repo.git";
  // Every field is given as an empty string, which must differ from the absent fields in create's
  // output.
  WorkspaceCreate empties = create("", "");
  empties.description = "";
  empties.project = "";

  // The ws alias gives the same record as workspace. Options may come before the name. The name is
  // not checked as a slug at parse time. An empty "--project=" gives an empty project, not an
  // absent one.
  const std::vector<Case> cases = {
      {{"workspace", "create", "idp"}, create("idp", "app")},
      {{"ws", "create", "idp"}, create("idp", "app")},
      {{"workspace", "create", "web", "--template", "node", "--kind", "document"}, web},
      {{"ws", "create", "--kind=document", "--project", "p1", "--description", "OAuth IdP",
        "--from-template", "a/b", "idp"},
       full},
      {{"workspace", "create", "x", "--template", "cobol", "--kind", "library"}, unknown_stack},
      {{"workspace", "create", "fork", "--import-url", "https://example.com/acme/repo.git"},
       imported},
      {{"workspace", "create", "", "--kind", "", "--description", "", "--project", ""}, empties},
      {{"workspace", "create", "Not A Slug!"}, create("Not A Slug!", "app")},
      {{"workspace", "list"}, WorkspaceList{}},
      {{"ws", "list", "--project", "p1"}, WorkspaceList{"p1"}},
      {{"workspace", "list", "--project="}, WorkspaceList{""}},
  };
  test::expect_records(cases, [](const WorkspaceCmd& cmd) { return show(cmd); });
}

TEST(CliWorkspace, UsageErrors) {
  const std::string missing = "error: the following required arguments were not provided:";
  // Template, from-template and import-url are pairwise exclusive, and each pair is refused with
  // both option names. A missing name gives the same usage line under either spelling of the
  // group.
  const std::vector<test::UsageErrorCase> cases = {
      {{"workspace", "create"},
       missing + "\n  <NAME>",
       "quorvanta workspace create [OPTIONS] <NAME>"},
      {{"ws", "create"}, missing + "\n  <NAME>", "quorvanta workspace create [OPTIONS] <NAME>"},
      {{"workspace", "create", "x", "--template", "node", "--import-url", "y"},
       "error: the argument '--template <TEMPLATE>' cannot be used with '--import-url "
       "<IMPORT_URL>'"},
      {{"ws", "create", "x", "--import-url", "y", "--from-template", "a/b"},
       "error: the argument '--import-url <IMPORT_URL>' cannot be used with '--from-template "
       "<FROM_TEMPLATE>'"},
      {{"ws", "create", "x", "--from-template", "a/b", "--template", "node"},
       "error: the argument '--from-template <FROM_TEMPLATE>' cannot be used with '--template "
       "<TEMPLATE>'"},
      {{"workspace", "create", "x", "--kind", "app", "--kind", "document"},
       "error: the argument '--kind <KIND>' cannot be used multiple times"},
      {{"workspace", "create", "x", "--kind"},
       "error: a value is required for '--kind <KIND>' but none was supplied"},
      {{"workspace", "create", "x", "y"}, "error: unexpected argument 'y' found"},
      {{"workspace", "list", "--kind", "app"}, "error: unexpected argument '--kind' found"},
      {{"workspace", "delete", "x"}, "error: unrecognized subcommand 'delete'"},
  };
  test::expect_usage_errors(cases);

  // All three sources together: still one conflict error.
  ParseExit e = ended(run({"workspace", "create", "x", "--template", "a", "--from-template", "b",
                           "--import-url", "c"}));
  EXPECT_EQ(e.code, 2);
  // Only the start is pinned, since the rows above don't settle which of the three pairs is
  // reported first.
  EXPECT_TRUE(first_line(e).starts_with("error: the argument '--")) << e.err;
}

TEST(CliWorkspace, Help) {
  Command root = cli_definition();
  // Read through the ws alias, which find_subcommand resolves to the same command as workspace.
  const std::string& examples = root.find_subcommand("ws")->after_long_help;
  const std::string url(DEFAULT_GIT_URL);
  EXPECT_EQ(
      examples,
      "EXAMPLES\n"
      "quorvanta workspace create idp                              # empty workspace\n"
      "quorvanta workspace create idp --project <id> --description \"OAuth IdP\"\n"
      "quorvanta workspace create web --template node             # scaffold a Node.js stack\n"
      "quorvanta workspace create shop --from-template quorvanta/starter-node   # from a "
      "marketplace template\n"
      "quorvanta workspace create fork --import-url https://example.com/acme/repo.git\n"
      "quorvanta workspace list                                   # workspaces in the active org\n"
      "quorvanta workspace list -o json | jq '.[].clone_url'      # clone URLs\n"
      "\n"
      "Creating a workspace needs the `git:write` scope. `--template`, `--from-template`,\n"
      "and `--import-url` are mutually exclusive.\n"
      "\n"
      "To clone/push a workspace with plain git, run `quorvanta git setup` once\n"
      "(registers this CLI as git's credential helper), then:\n"
      "git clone " +
          url + "/<org>/<name>.git");

  ParseExit longer = ended(run({"ws", "--help"}));
  EXPECT_EQ(longer.code, 0);
  // Long help under the alias and "help workspace" must print the same text.
  EXPECT_EQ(longer.out, ended(run({"help", "workspace"})).out);
  EXPECT_TRUE(longer.out.ends_with("\n\n" + examples + "\n"));
  // The bare alias prints the short help, and its usage line names the group by its real name,
  // workspace.
  ParseExit bare = ended(run({"ws"}));
  EXPECT_EQ(bare.code, 2);
  EXPECT_TRUE(
      bare.err.starts_with("Workspaces (git repo + editor + SDLC): create, list\n\n"
                           "Usage: quorvanta workspace [OPTIONS] <COMMAND>\n"))
      << bare.err;
  EXPECT_FALSE(contains(bare.err, "EXAMPLES"));

  std::string create = ended(run({"workspace", "create", "--help"})).out;
  EXPECT_TRUE(contains(create, "Usage: quorvanta workspace create [OPTIONS] <NAME>\n")) << create;
  EXPECT_TRUE(contains(
      create, "  <NAME>  Workspace name — a URL-safe slug (lowercase alphanumeric + hyphens)\n"))
      << create;
  // The default for kind is stated in the help text and again by the "[default: app]" note.
  EXPECT_TRUE(contains(create, "Kind: app (default) or document [default: app]\n")) << create;
  for (const char* line :
       {"--description <DESCRIPTION>", "--project <PROJECT>", "--template <TEMPLATE>",
        "--from-template <FROM_TEMPLATE>", "--import-url <IMPORT_URL>",
        "Scaffold a stack: node | python | rust | go",
        "Instantiate from a marketplace template, as `org/slug`"}) {
    EXPECT_TRUE(contains(create, line)) << line;
  }
  // The list --project option carries its own filter text, indented to the options column.
  EXPECT_TRUE(contains(ended(run({"ws", "list", "-h"})).out,
                       "      --project <PROJECT>  Filter by project id\n"));
}

}  // namespace
}  // namespace quorvanta::cli
