#include "cli/build_cmd.hpp"

#include <string_view>
#include <utility>

#include "cli/cli.hpp"

namespace quorvanta::cli {

namespace {

constexpr std::string_view BUILD_EXAMPLES =
    "EXAMPLES\n"
    "quorvanta build list <app>            # recent builds for a repo/app (the repo name)\n"
    "quorvanta build list <app> --limit 5\n"
    "quorvanta build view <app> <id>       # one build's status/branch/commit\n"
    "quorvanta build logs <app> <id>       # full build logs\n"
    "\n"
    "<app> is the repository/app name (see `quorvanta repo` in a later release, or the portal).";

constexpr std::string_view CI_EXAMPLES =
    "EXAMPLES\n"
    "quorvanta ci list <app>               # recent Quorvanta CI runs for a repo/app\n"
    "quorvanta ci view <app> <run_id>      # jobs + steps + status for one run";

Arg app_arg() {
  return Arg::positional("app", "APP").is_required();
}

// `build list` and `ci list` take the same arguments; each keeps its own default text.
Command list_command(std::string about, std::string_view default_limit_text) {
  return Command("list")
      .set_about(std::move(about))
      .arg(app_arg())
      .arg(Arg::option("limit", "limit", "LIMIT")
               .of_type(ValueType::U32)
               .default_to(std::string(default_limit_text)));
}

// A view-like sub-command: the app, then the id under `id_name`.
Command app_and_id_command(std::string name, std::string about, const std::string& id_name,
                           std::string value_name) {
  return Command(std::move(name))
      .set_about(std::move(about))
      .arg(app_arg())
      .arg(Arg::positional(id_name, std::move(value_name)).is_required());
}

struct AppAndLimit {
  std::string app;
  std::uint32_t limit = 0;
};

std::expected<AppAndLimit, std::string> read_app_and_limit(const Matches& m) {
  auto app = required_one(m, "app");
  if (!app) return std::unexpected(app.error());
  auto limit = m.u32("limit");
  if (!limit) return std::unexpected(missing_argument_message("limit"));
  return AppAndLimit{std::move(*app), *limit};
}

// The app and the second positional, both required.
std::expected<std::pair<std::string, std::string>, std::string> read_app_and_id(
    const Matches& m, const std::string& id_name) {
  auto app = required_one(m, "app");
  if (!app) return std::unexpected(app.error());
  auto id = required_one(m, id_name);
  if (!id) return std::unexpected(id.error());
  return std::pair{std::move(*app), std::move(*id)};
}

}  // namespace

void define_build_command(Command& cmd) {
  cmd.add_subcommand(list_command("List builds for an app/repo", DEFAULT_LIMIT));
  cmd.add_subcommand(app_and_id_command("view", "Show one build", "id", "ID"));
  cmd.add_subcommand(app_and_id_command("logs", "Fetch a build's logs", "id", "ID"));
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(BUILD_EXAMPLES));
}

void define_ci_command(Command& cmd) {
  cmd.add_subcommand(list_command("List CI runs for an app/repo", DEFAULT_CI_LIMIT));
  cmd.add_subcommand(
      app_and_id_command("view", "Show one CI run (jobs + steps)", "run_id", "RUN_ID"));
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(CI_EXAMPLES));
}

std::expected<BuildCmd, std::string> read_build_command(const Matches& m) {
  const std::string* name = m.subcommand_name();
  const Matches* sub = m.subcommand_matches();
  if (name == nullptr || sub == nullptr) return std::unexpected(missing_subcommand_message());
  if (*name == "list") {
    auto list = read_app_and_limit(*sub);
    if (!list) return std::unexpected(list.error());
    return BuildList{std::move(list->app), list->limit};
  }
  if (*name == "view" || *name == "logs") {
    auto pair = read_app_and_id(*sub, "id");
    if (!pair) return std::unexpected(pair.error());
    if (*name == "view") return BuildView{std::move(pair->first), std::move(pair->second)};
    return BuildLogs{std::move(pair->first), std::move(pair->second)};
  }
  return std::unexpected(unrecognized_subcommand_message(*name));
}

std::expected<CiCmd, std::string> read_ci_command(const Matches& m) {
  const std::string* name = m.subcommand_name();
  const Matches* sub = m.subcommand_matches();
  if (name == nullptr || sub == nullptr) return std::unexpected(missing_subcommand_message());
  if (*name == "list") {
    auto list = read_app_and_limit(*sub);
    if (!list) return std::unexpected(list.error());
    return CiList{std::move(list->app), list->limit};
  }
  if (*name == "view") {
    auto pair = read_app_and_id(*sub, "run_id");
    if (!pair) return std::unexpected(pair.error());
    return CiView{std::move(pair->first), std::move(pair->second)};
  }
  return std::unexpected(unrecognized_subcommand_message(*name));
}

}  // namespace quorvanta::cli
