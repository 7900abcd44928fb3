/*
 * Declares the `project` command's four subcommands and turns parsed matches back into a
 * ProjectCmd. One table, PROJECT_SUBCOMMANDS, pairs each subcommand's name and help text with a
 * function that adds its arguments to a Command and a function that reads them back into one
 * alternative of ProjectSubcommand. define_project_command must have set up the Command that
 * produced the Matches, because each reader looks up only the argument ids its declarer added.
 */
#include "cli/project_cmd.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "cli/engine/subcommands.hpp"

namespace quorvanta::cli {

namespace {

// Appended after the long help by define_project_command.
constexpr std::string_view PROJECT_EXAMPLES =
    "EXAMPLES\n"
    "quorvanta project list            # projects in the active org\n"
    "quorvanta project view <slug>     # one project\n"
    "quorvanta project use <id>        # set a default project filter for this profile\n"
    "\n"
    "Projects are optional groupings; deployments without one still appear in `quorvanta app "
    "list`.";

void declare_create(Command& cmd) {
  cmd.add_arg(Arg::positional("slug", "SLUG")
                  .about("URL-safe slug (lowercase alphanumeric + hyphens), e.g. `larchpond`")
                  .is_required());
  cmd.add_arg(Arg::option("name", "name", "NAME").about("Display name (defaults to the slug)"));
  cmd.add_arg(
      Arg::option("description", "description", "DESCRIPTION").about("Optional description"));
}

// A missing slug returns the lookup's error unchanged; name and description stay empty optionals
// when not given, and the slug is not copied into name here.
Read<ProjectCreate> read_create(const Matches& m) {
  auto slug = required_one(m, "slug");
  if (!slug) return std::unexpected(slug.error());
  return ProjectCreate{std::move(*slug), m.one("name"), m.one("description")};
}

// `view` and `use`: one required positional, the record's only field.
template <class Record>
Read<Record> read_single(const Matches& m, const std::string& id) {
  // The id passed in must match the one its declarer gave the positional: "slug" for view, "id"
  // for use.
  auto value = required_one(m, id);
  if (!value) return std::unexpected(value.error());
  return Record{std::move(*value)};
}

// Entries follow the order of ProjectSubcommand's alternatives: Create, List, View, Use.
constexpr SubcommandTable<ProjectSubcommand> PROJECT_SUBCOMMANDS{
    {"create", "Create a project (a grouping for workspaces/apps in the org)", declare_create,
     read_create},
    {"list", "List projects in the current organization", no_arguments, read_empty<ProjectList>},
    {"view", "Show one project by slug",
     [](Command& cmd) { cmd.add_arg(Arg::positional("slug", "SLUG").is_required()); },
     [](const Matches& m) { return read_single<ProjectView>(m, "slug"); }},
    {"use", "Set the client-side default project for this profile",
     [](Command& cmd) { cmd.add_arg(Arg::positional("id", "ID").is_required()); },
     [](const Matches& m) { return read_single<ProjectUse>(m, "id"); }},
};

}  // namespace

void define_project_command(Command& cmd) {
  PROJECT_SUBCOMMANDS.define(cmd);
  // Makes one of the four subcommands mandatory on the command line.
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(PROJECT_EXAMPLES));
}

std::expected<ProjectCmd, std::string> read_project_command(const Matches& m) {
  // Picks whichever subcommand matched and wraps its record in ProjectCmd; a reader's error string
  // passes through unchanged.
  return PROJECT_SUBCOMMANDS.read<ProjectCmd>(m);
}

}  // namespace quorvanta::cli
