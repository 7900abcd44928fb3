/*
 * Defines the `org` and `workspace` commands and reads their matches into OrgCmd and WorkspaceCmd
 * variants. Each command has its own SubcommandTable. define_* adds the table's entries to the
 * given Command, makes a sub-command required and sets the examples text, and read_* later maps
 * the chosen sub-command's Matches through that same table. view and switch share one required
 * "id" positional and the generic read_id reader. workspace create declares three mutually
 * conflicting source options and reads every arg back by the same ids.
 */
#include "cli/org_cmd.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/engine/subcommands.hpp"
#include "resolve.hpp"

namespace quorvanta::cli {

namespace {

constexpr std::string_view ORG_EXAMPLES =
    "EXAMPLES\n"
    "quorvanta org list                # your orgs; the active one comes from your token\n"
    "quorvanta org view <id>           # one org's details\n"
    "quorvanta org switch <id>         # change active org (browser sessions only; API keys are "
    "single-org)\n"
    "\n"
    "After switching, `project list` / `app list` operate on the new org.";

// The workspace examples around the import example's host and the git
// service's default base URL.
constexpr std::string_view WORKSPACE_EXAMPLES_HEAD =
    "EXAMPLES\n"
    "quorvanta workspace create idp                              # empty workspace\n"
    "quorvanta workspace create idp --project <id> --description \"OAuth IdP\"\n"
    "quorvanta workspace create web --template node             # scaffold a Node.js stack\n"
    "quorvanta workspace create shop --from-template quorvanta/starter-node   # from a "
    "marketplace template\n"
    "quorvanta workspace create fork --import-url ";
constexpr std::string_view IMPORT_EXAMPLE_HOST = "https://example.com";
constexpr std::string_view WORKSPACE_EXAMPLES_MIDDLE =
    "/acme/repo.git\n"
    "quorvanta workspace list                                   # workspaces in the active org\n"
    "quorvanta workspace list -o json | jq '.[].clone_url'      # clone URLs\n"
    "\n"
    "Creating a workspace needs the `git:write` scope. `--template`, `--from-template`,\n"
    "and `--import-url` are mutually exclusive.\n"
    "\n"
    "To clone/push a workspace with plain git, run `quorvanta git setup` once\n"
    "(registers this CLI as git's credential helper), then:\n"
    "git clone ";
constexpr std::string_view WORKSPACE_EXAMPLES_TAIL = "/<org>/<name>.git";

// Assembles the text as HEAD, import host, MIDDLE, DEFAULT_GIT_URL, TAIL. The import line uses the
// fixed sample host, while the closing `git clone` line follows the git service's default base
// URL.
std::string workspace_examples() {
  std::string text(WORKSPACE_EXAMPLES_HEAD);
  text += IMPORT_EXAMPLE_HOST;
  text += WORKSPACE_EXAMPLES_MIDDLE;
  text += DEFAULT_GIT_URL;
  text += WORKSPACE_EXAMPLES_TAIL;
  return text;
}

// The id must stay "id", because read_id looks up exactly that id.
Arg id_arg() {
  return Arg::positional("id", "ID").is_required();
}

// The three ways to seed a new workspace; at most one may be given.
Arg source_option(std::string id, std::string long_name, std::string value_name, std::string help,
                  std::vector<std::string> others) {
  // Each source lists the other two as conflicts. Conflicts are symmetric, so giving e.g.
  // --template together with --import-url is a usage error from the parser whichever side is
  // checked.
  return Arg::option(std::move(id), std::move(long_name), std::move(value_name))
      .about(std::move(help))
      .conflicts(std::move(others));
}

// Shared by view and switch, both of which are read by read_id.
void declare_id(Command& cmd) {
  cmd.add_arg(id_arg());
}

void declare_workspace_create(Command& cmd) {
  cmd.add_arg(Arg::positional("name", "NAME")
                  .about("Workspace name — a URL-safe slug (lowercase alphanumeric + hyphens)")
                  .is_required());
  cmd.add_arg(
      Arg::option("description", "description", "DESCRIPTION").about("Optional description"));
  // Because of this default, a create without --kind still has a kind value "app", with source
  // Default, and the reader's required_one succeeds.
  cmd.add_arg(Arg::option("kind", "kind", "KIND")
                  .about("Kind: app (default) or document")
                  .default_to("app"));
  cmd.add_arg(
      Arg::option("project", "project", "PROJECT").about("Assign to a project (project id)"));
  // Ids use underscores (from_template, import_url) while long names use hyphens; the conflict
  // lists and read_workspace_create use the ids, not the long names.
  cmd.add_arg(source_option("template", "template", "TEMPLATE",
                            "Scaffold a stack: node | python | rust | go",
                            {"from_template", "import_url"}));
  cmd.add_arg(source_option("from_template", "from-template", "FROM_TEMPLATE",
                            "Instantiate from a marketplace template, as `org/slug`",
                            {"template", "import_url"}));
  cmd.add_arg(source_option("import_url", "import-url", "IMPORT_URL",
                            "Import from an existing git repo URL", {"template", "from_template"}));
}

// Builds WorkspaceCreate positionally, so the values must follow the struct's field order: name,
// description, kind, project, template_, from_template, import_url. Options that were not given
// become empty optionals, and the conflict rules leave at most one source set.
Read<WorkspaceCreate> read_workspace_create(const Matches& m) {
  auto name = required_one(m, "name");
  if (!name) return std::unexpected(name.error());
  auto description = m.one("description");
  // --kind always holds at least its default.
  auto kind = required_one(m, "kind");
  if (!kind) return std::unexpected(kind.error());
  return WorkspaceCreate{std::move(*name),   std::move(description), std::move(*kind),
                         m.one("project"),   m.one("template"),      m.one("from_template"),
                         m.one("import_url")};
}

// Order matches OrgCmd (OrgList 0, OrgView 1, OrgSwitch 2). list declares nothing and reads as an
// empty OrgList.
constexpr SubcommandTable<OrgCmd> ORG_SUBCOMMANDS{
    {"list", "List organizations you belong to", no_arguments, read_empty<OrgList>},
    {"view", "Show one organization", declare_id, read_id<OrgView>},
    {"switch", "Switch the active organization (browser-login sessions only)", declare_id,
     read_id<OrgSwitch>},
};

// Order matches WorkspaceCmd (WorkspaceCreate 0, WorkspaceList 1). The list entry declares and
// reads its single optional --project filter inline.
constexpr SubcommandTable<WorkspaceCmd> WORKSPACE_SUBCOMMANDS{
    {"create", "Create a workspace (git repo) in the active organization", declare_workspace_create,
     read_workspace_create},
    {"list", "List workspaces in the active organization",
     [](Command& cmd) {
       cmd.add_arg(Arg::option("project", "project", "PROJECT").about("Filter by project id"));
     },
     [](const Matches& m) -> Read<WorkspaceList> { return WorkspaceList{m.one("project")}; }},
};

}  // namespace

// As with git, require_subcommand makes a bare `org` print the short help to stderr with exit code
// 2. The examples here are fixed text.
void define_org_command(Command& cmd) {
  ORG_SUBCOMMANDS.define(cmd);
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(ORG_EXAMPLES));
}

// Same steps as define_org_command, but the examples are built at run time so that they include
// DEFAULT_GIT_URL.
void define_workspace_command(Command& cmd) {
  WORKSPACE_SUBCOMMANDS.define(cmd);
  cmd.require_subcommand();
  cmd.set_after_long_help(workspace_examples());
}

// Each reader expects the Matches of its own command level; a missing or unknown sub-command
// yields the engine's reader-error message.
std::expected<OrgCmd, std::string> read_org_command(const Matches& m) {
  return ORG_SUBCOMMANDS.read(m);
}

std::expected<WorkspaceCmd, std::string> read_workspace_command(const Matches& m) {
  return WORKSPACE_SUBCOMMANDS.read(m);
}

}  // namespace quorvanta::cli
