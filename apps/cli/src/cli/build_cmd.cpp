/*
 * Defines the `build` and `ci` command trees and reads their matches into BuildCmd and CiCmd. Both
 * list sub-commands share declare_list and read_list, taking a required app and a --limit that
 * defaults to DEFAULT_LIMIT. The view-like sub-commands share declare_app_and and read_app_and,
 * parameterised by the name of the second positional. Each definer and its reader must be given
 * the same argument name, since the reader looks values up by that name.
 */
#include "cli/build_cmd.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "cli/engine/subcommands.hpp"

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

// `build list` and `ci list` take the same arguments.
void declare_list(Command& cmd) {
  cmd.add_arg(app_arg());
  // Typed as an unsigned 32-bit value and given a default, so required_u32 in read_list finds a
  // value without --limit; with the default that value is 20.
  cmd.add_arg(Arg::option("limit", "limit", "LIMIT")
                  .of_type(ValueType::U32)
                  .default_to(std::string(DEFAULT_LIMIT)));
}

// Record must be constructible from an app string and a 32-bit limit, as BuildList and CiList are;
// the app is checked before the limit, so its error wins when both fail.
template <class Record>
Read<Record> read_list(const Matches& m) {
  auto app = required_one(m, "app");
  if (!app) return std::unexpected(app.error());
  auto limit = required_u32(m, "limit");
  if (!limit) return std::unexpected(limit.error());
  return Record{std::move(*app), *limit};
}

// The view-like sub-commands: the app, then the id under `id_name`.
void declare_app_and(Command& cmd, const std::string& id_name, std::string value_name) {
  // The app is added first, so on the command line the app precedes the id.
  cmd.add_arg(app_arg());
  cmd.add_arg(Arg::positional(id_name, std::move(value_name)).is_required());
}

template <class Record>
Read<Record> read_app_and(const Matches& m, const std::string& id_name) {
  auto app = required_one(m, "app");
  if (!app) return std::unexpected(app.error());
  auto id = required_one(m, id_name);
  if (!id) return std::unexpected(id.error());
  return Record{std::move(*app), std::move(*id)};
}

void declare_app_and_id(Command& cmd) {
  declare_app_and(cmd, "id", "ID");
}

template <class Record>
Read<Record> read_app_and_id(const Matches& m) {
  return read_app_and<Record>(m, "id");
}

constexpr SubcommandTable<BuildCmd> BUILD_SUBCOMMANDS{
    {"list", "List builds for an app/repo", declare_list, read_list<BuildList>},
    {"view", "Show one build", declare_app_and_id, read_app_and_id<BuildView>},
    {"logs", "Fetch a build's logs", declare_app_and_id, read_app_and_id<BuildLogs>},
};

// CI's view names its second positional `run_id`, so it wraps the generic pair in lambdas instead
// of using the id shortcuts.
constexpr SubcommandTable<CiCmd> CI_SUBCOMMANDS{
    {"list", "List CI runs for an app/repo", declare_list, read_list<CiList>},
    {"view", "Show one CI run (jobs + steps)",
     [](Command& cmd) { declare_app_and(cmd, "run_id", "RUN_ID"); },
     [](const Matches& m) { return read_app_and<CiView>(m, "run_id"); }},
};

}  // namespace

// require_subcommand rejects a bare `build`, and likewise a bare `ci` below.
void define_build_command(Command& cmd) {
  BUILD_SUBCOMMANDS.define(cmd);
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(BUILD_EXAMPLES));
}

void define_ci_command(Command& cmd) {
  CI_SUBCOMMANDS.define(cmd);
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(CI_EXAMPLES));
}

std::expected<BuildCmd, std::string> read_build_command(const Matches& m) {
  return BUILD_SUBCOMMANDS.read(m);
}

std::expected<CiCmd, std::string> read_ci_command(const Matches& m) {
  return CI_SUBCOMMANDS.read(m);
}

}  // namespace quorvanta::cli
