#include "cli/app_cmd.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "cli/cli.hpp"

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

constexpr std::string_view LOGS_EXAMPLES =
    "EXAMPLES\n"
    "quorvanta logs <deployment-id>              # last 200 lines\n"
    "quorvanta logs <deployment-id> --tail 1000  # more history (max 5000)\n"
    "\n"
    "Get the deployment id from `quorvanta app list`. This is a shortcut for `quorvanta app logs`.";

constexpr std::string_view TAIL_HELP = "Number of tail lines (default 200, max 5000)";

Arg id_arg() {
  return Arg::positional("id", "ID").is_required();
}

// `--tail` of `logs` and `app logs`: the same option, each with its own default text.
Arg tail_arg(std::string_view default_text) {
  return Arg::option("tail", "tail", "TAIL")
      .about(std::string(TAIL_HELP))
      .of_type(ValueType::I64)
      .default_to(std::string(default_text));
}

// The sub-commands that take nothing but the deployment id, with their about texts.
struct IdOnly {
  std::string_view name;
  std::string_view about;
};

Command id_only(const IdOnly& entry) {
  return Command(std::string(entry.name)).set_about(std::string(entry.about)).arg(id_arg());
}

std::expected<std::int64_t, std::string> required_i64(const Matches& m, const std::string& id) {
  auto value = m.i64(id);
  if (!value) return std::unexpected(missing_argument_message(id));
  return *value;
}

constexpr std::array<std::string_view, 9> APP_SUBCOMMANDS{
    "list", "view", "deploy", "redeploy", "stop", "start", "logs", "revisions", "rollback"};

std::expected<AppCmd, std::string> read_app_subcommand(const std::string& name, const Matches& m) {
  if (std::find(APP_SUBCOMMANDS.begin(), APP_SUBCOMMANDS.end(), name) == APP_SUBCOMMANDS.end()) {
    return std::unexpected(unrecognized_subcommand_message(name));
  }
  if (name == "list") return AppList{m.one("project"), m.one("env")};

  // Every other sub-command starts with the deployment id.
  auto id = required_one(m, "id");
  if (!id) return std::unexpected(id.error());
  if (name == "view") return AppView{std::move(*id)};
  if (name == "deploy") {
    auto image = required_one(m, "image");
    if (!image) return std::unexpected(image.error());
    return AppDeploy{std::move(*id), std::move(*image)};
  }
  if (name == "redeploy") return AppRedeploy{std::move(*id)};
  if (name == "stop") return AppStop{std::move(*id)};
  if (name == "start") return AppStart{std::move(*id)};
  if (name == "logs") {
    auto tail = required_i64(m, "tail");
    if (!tail) return std::unexpected(tail.error());
    return AppLogs{std::move(*id), *tail};
  }
  if (name == "revisions") return AppRevisions{std::move(*id)};
  auto revision = required_one(m, "revision");  // rollback
  if (!revision) return std::unexpected(revision.error());
  return AppRollback{std::move(*id), std::move(*revision)};
}

}  // namespace

void define_app_command(Command& cmd) {
  cmd.add_subcommand(
      Command("list")
          .set_about("List deployments (optionally filtered by project / environment)")
          .arg(Arg::option("project", "project", "PROJECT")
                   .about("Project id filter (defaults to the profile's default project)"))
          .arg(Arg::option("env", "env", "ENV").about("Environment filter: dev | prod")));
  cmd.add_subcommand(id_only({"view", "Show one deployment"}));
  cmd.add_subcommand(Command("deploy")
                         .set_about("Deploy a new image to a deployment")
                         .arg(id_arg())
                         .arg(Arg::option("image", "image", "IMAGE")
                                  .about("Container image reference (e.g. registry.../app:tag)")
                                  .is_required()));
  cmd.add_subcommand(
      id_only({"redeploy", "Redeploy (roll out a fresh revision, pulling the latest image)"}));
  cmd.add_subcommand(id_only({"stop", "Stop a deployment"}));
  cmd.add_subcommand(id_only({"start", "Start a stopped deployment"}));
  cmd.add_subcommand(
      Command("logs").set_about("Fetch recent logs").arg(id_arg()).arg(tail_arg(DEFAULT_APP_TAIL)));
  cmd.add_subcommand(id_only({"revisions", "List revision history"}));
  cmd.add_subcommand(Command("rollback")
                         .set_about("Roll back to a prior revision")
                         .arg(id_arg())
                         .arg(Arg::positional("revision", "REVISION").is_required()));
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(APP_EXAMPLES));
}

void define_logs_command(Command& cmd) {
  cmd.add_arg(id_arg().about("Deployment id (from `quorvanta app list`)"));
  cmd.add_arg(tail_arg(DEFAULT_TAIL));
  cmd.set_after_long_help(std::string(LOGS_EXAMPLES));
}

std::expected<AppCmd, std::string> read_app_command(const Matches& m) {
  const std::string* name = m.subcommand_name();
  const Matches* sub = m.subcommand_matches();
  if (name == nullptr || sub == nullptr) return std::unexpected(missing_subcommand_message());
  return read_app_subcommand(*name, *sub);
}

std::expected<LogsCmd, std::string> read_logs_command(const Matches& m) {
  auto id = required_one(m, "id");
  if (!id) return std::unexpected(id.error());
  auto tail = required_i64(m, "tail");
  if (!tail) return std::unexpected(tail.error());
  return LogsCmd{std::move(*id), *tail};
}

}  // namespace quorvanta::cli
