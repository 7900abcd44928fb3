#include "cli/project_cmd.hpp"

#include <string_view>
#include <utility>

namespace quorvanta::cli {

namespace {

constexpr std::string_view PROJECT_EXAMPLES =
    "EXAMPLES\n"
    "quorvanta project list            # projects in the active org\n"
    "quorvanta project view <slug>     # one project\n"
    "quorvanta project use <id>        # set a default project filter for this profile\n"
    "\n"
    "Projects are optional groupings; deployments without one still appear in `quorvanta app "
    "list`.";

}  // namespace

void define_project_command(Command& cmd) {
  cmd.add_subcommand(
      Command("create")
          .set_about("Create a project (a grouping for workspaces/apps in the org)")
          .arg(Arg::positional("slug", "SLUG")
                   .about("URL-safe slug (lowercase alphanumeric + hyphens), e.g. `larchpond`")
                   .is_required())
          .arg(Arg::option("name", "name", "NAME").about("Display name (defaults to the slug)"))
          .arg(Arg::option("description", "description", "DESCRIPTION")
                   .about("Optional description")));
  cmd.add_subcommand(Command("list").set_about("List projects in the current organization"));
  cmd.add_subcommand(Command("view")
                         .set_about("Show one project by slug")
                         .arg(Arg::positional("slug", "SLUG").is_required()));
  cmd.add_subcommand(Command("use")
                         .set_about("Set the client-side default project for this profile")
                         .arg(Arg::positional("id", "ID").is_required()));
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(PROJECT_EXAMPLES));
}

std::expected<ProjectCmd, std::string> read_project_command(const Matches& m) {
  const std::string* name = m.subcommand_name();
  const Matches* sub = m.subcommand_matches();
  if (name == nullptr || sub == nullptr) return std::unexpected(missing_subcommand_message());
  if (*name == "create") {
    auto slug = required_one(*sub, "slug");
    if (!slug) return std::unexpected(slug.error());
    return ProjectCmd{ProjectCreate{std::move(*slug), sub->one("name"), sub->one("description")}};
  }
  if (*name == "list") return ProjectCmd{ProjectList{}};
  if (*name == "view") {
    auto slug = required_one(*sub, "slug");
    if (!slug) return std::unexpected(slug.error());
    return ProjectCmd{ProjectView{std::move(*slug)}};
  }
  if (*name == "use") {
    auto id = required_one(*sub, "id");
    if (!id) return std::unexpected(id.error());
    return ProjectCmd{ProjectUse{std::move(*id)}};
  }
  return std::unexpected(unrecognized_subcommand_message(*name));
}

}  // namespace quorvanta::cli
