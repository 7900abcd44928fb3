/*
 * Builds the `app` command tree and the standalone `logs` shortcut, and reads parsed matches back
 * into the AppCmd variant or a LogsCmd. Each row of APP_SUBCOMMANDS pairs a name and help line
 * with a definer that registers arguments and a reader that extracts them. define_app_command and
 * read_app_command both walk that one table, so an argument name added in a definer must match the
 * name its reader looks up. The `logs` shortcut reuses the same id and tail builders, so its
 * --tail behaves exactly like the one on `app logs`.
 */
#include "cli/app_cmd.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "cli/engine/subcommands.hpp"

namespace quorvanta::cli {

namespace {

constexpr std::string_view APP_EXAMPLES =
    "EXAMPLES\n"
    "quorvanta app list                               # all deployments in the active org\n"
    "quorvanta app list --project <id> --env prod     # filtered\n"
    "quorvanta app list -o json                       # parseable: id, name, status, image, "
    "hostname\n"
    "quorvanta app view <id>                          # full config + status of one deployment\n"
    "quorvanta app deploy <id> --image registry.../app:tag   # roll out a new image "
    "(deployment:write)\n"
    "quorvanta logs <id> --tail 500                   # tail logs (alias of `quorvanta logs`)\n"
    "quorvanta app revisions <id>                     # history; then: quorvanta app rollback <id> "
    "<revision>\n"
    "\n"
    "The ID column from `app list` is the <id> every other subcommand expects. `deployment` is an "
    "alias for `app`.";

// The shortcut's examples around the default number of lines.
constexpr std::string_view LOGS_EXAMPLES_HEAD =
    "EXAMPLES\n"
    "quorvanta logs <deployment-id>              # last ";
constexpr std::string_view LOGS_EXAMPLES_TAIL =
    " lines\n"
    "quorvanta logs <deployment-id> --tail 1000  # more history (max 5000)\n"
    "\n"
    "Get the deployment id from `quorvanta app list`. This is a shortcut for `quorvanta app logs`.";

// Splices DEFAULT_TAIL between the two halves so the help text follows the real default; with
// DEFAULT_TAIL_LINES at 200 the line reads `# last 200 lines`.
std::string logs_examples() {
  std::string text(LOGS_EXAMPLES_HEAD);
  text += DEFAULT_TAIL;
  text += LOGS_EXAMPLES_TAIL;
  return text;
}

// Shared by every sub-command that names one deployment, so the positional is always called `id`
// and is always required.
Arg id_arg() {
  return Arg::positional("id", "ID").is_required();
}

// `--tail` of `logs` and `app logs`: the same option.
Arg tail_arg() {
  // Typed as a signed 64-bit integer and defaulted to the DEFAULT_TAIL text, so required_i64 finds
  // a value even when the user omits --tail.
  return Arg::option("tail", "tail", "TAIL")
      .about(fmt::format("Number of tail lines (default {}, max 5000)", DEFAULT_TAIL))
      .of_type(ValueType::I64)
      .default_to(std::string(DEFAULT_TAIL));
}

// The sub-commands that take nothing but the deployment id.
void declare_id(Command& cmd) {
  cmd.add_arg(id_arg());
}

// Row order fixes the sub-command order, and AppCmd lists its alternatives in this same order.
// Rows whose only argument is the id reuse declare_id together with read_id for their record type.
constexpr SubcommandTable<AppCmd> APP_SUBCOMMANDS{
    {"list", "List deployments (optionally filtered by project / environment)",
     [](Command& cmd) {
       cmd.add_arg(Arg::option("project", "project", "PROJECT")
                       .about("Project id filter (defaults to the profile's default project)"));
       cmd.add_arg(Arg::option("env", "env", "ENV").about("Environment filter: dev | prod"));
     },
     [](const Matches& m) -> Read<AppList> {
       // Both filters stay absent when not given; no default project is filled in at this point.
       return AppList{m.one("project"), m.one("env")};
     }},
    {"view", "Show one deployment", declare_id, read_id<AppView>},
    {"deploy", "Deploy a new image to a deployment",
     [](Command& cmd) {
       cmd.add_arg(id_arg());
       cmd.add_arg(Arg::option("image", "image", "IMAGE")
                       .about("Container image reference (e.g. registry.../app:tag)")
                       .is_required());
     },
     [](const Matches& m) -> Read<AppDeploy> {
       // The id is checked before the image, so when both are missing the id's error is the one
       // reported.
       auto id = required_one(m, "id");
       if (!id) return std::unexpected(id.error());
       auto image = required_one(m, "image");
       if (!image) return std::unexpected(image.error());
       return AppDeploy{std::move(*id), std::move(*image)};
     }},
    {"redeploy", "Redeploy (roll out a fresh revision, pulling the latest image)", declare_id,
     read_id<AppRedeploy>},
    {"stop", "Stop a deployment", declare_id, read_id<AppStop>},
    {"start", "Start a stopped deployment", declare_id, read_id<AppStart>},
    {"logs", "Fetch recent logs",
     [](Command& cmd) {
       cmd.add_arg(id_arg());
       cmd.add_arg(tail_arg());
     },
     [](const Matches& m) -> Read<AppLogs> {
       auto id = required_one(m, "id");
       if (!id) return std::unexpected(id.error());
       // Because of the option's default, this succeeds without --tail and yields 200.
       auto tail = required_i64(m, "tail");
       if (!tail) return std::unexpected(tail.error());
       return AppLogs{std::move(*id), *tail};
     }},
    {"revisions", "List revision history", declare_id, read_id<AppRevisions>},
    {"rollback", "Roll back to a prior revision",
     [](Command& cmd) {
       cmd.add_arg(id_arg());
       cmd.add_arg(Arg::positional("revision", "REVISION").is_required());
     },
     [](const Matches& m) -> Read<AppRollback> {
       // The revision stays text; whether it names a real revision is not checked here.
       auto id = required_one(m, "id");
       if (!id) return std::unexpected(id.error());
       auto revision = required_one(m, "revision");
       if (!revision) return std::unexpected(revision.error());
       return AppRollback{std::move(*id), std::move(*revision)};
     }},
};

}  // namespace

// require_subcommand makes a bare `app` a usage error rather than an empty command.
void define_app_command(Command& cmd) {
  APP_SUBCOMMANDS.define(cmd);
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(APP_EXAMPLES));
}

// Unlike `app logs`, the id positional here carries an about line pointing the user at `app list`.
void define_logs_command(Command& cmd) {
  cmd.add_arg(id_arg().about("Deployment id (from `quorvanta app list`)"));
  cmd.add_arg(tail_arg());
  cmd.set_after_long_help(logs_examples());
}

// The table's read picks the row whose sub-command matched and returns that row's record inside
// AppCmd.
std::expected<AppCmd, std::string> read_app_command(const Matches& m) {
  return APP_SUBCOMMANDS.read(m);
}

// Mirrors the `logs` row of APP_SUBCOMMANDS but yields a LogsCmd, so the top-level shortcut needs
// no AppCmd wrapper.
std::expected<LogsCmd, std::string> read_logs_command(const Matches& m) {
  auto id = required_one(m, "id");
  if (!id) return std::unexpected(id.error());
  auto tail = required_i64(m, "tail");
  if (!tail) return std::unexpected(tail.error());
  return LogsCmd{std::move(*id), *tail};
}

}  // namespace quorvanta::cli
