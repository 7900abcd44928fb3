/*
 * Runs the `app` subcommands against the registry service: list, view, deploy, redeploy, stop,
 * start, logs, revisions and rollback. run_app_command builds one registry ApiClient and visits
 * the AppCmd variant. Most handlers build their request and a Shown description and return
 * show_answer, which awaits the request and then prints confirmation, answer and footer in that
 * order. app_list and app_logs await the answer themselves: the list streams rows from the raw
 * text and counts them, and logs go through print_log_lines.
 */
#include "commands/app.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/request.hpp"
#include "commands/handler.hpp"
#include "commands/log_lines.hpp"
#include "services/registry.hpp"

namespace quorvanta {

namespace {

using nlohmann::json;
using Request = boost::asio::awaitable<http::JsonResult>;

// What a successful sub-command shows besides the answer itself.
struct Shown {
  std::optional<std::string> confirmation;  // human format only, before the data
  // Which keys become table columns when the answer is rendered.
  ColumnSet columns;
  std::optional<std::string> summary;
  std::vector<std::string> next_steps;
};

// Sends the one request; on success prints the confirmation line, the
// answer and the footer, on failure nothing at all.
Task show_answer(const Context& ctx, Request request, Shown shown) {
  // Awaiting first means the confirmation, e.g. "Stopping x.", appears only after the service has
  // answered successfully.
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  if (shown.confirmation && ctx.output == OutputFormat::Human) {
    print_line(*shown.confirmation);
  }
  render_value(ctx.output, *answer, shown.columns);
  print_guidance(ctx, shown.summary, shown.next_steps, {});
  co_return Result{};
}

// Named nullopts, so the positional Shown initialisers read by meaning.
constexpr std::nullopt_t NO_CONFIRMATION = std::nullopt;
constexpr std::nullopt_t NO_SUMMARY = std::nullopt;

// A lifecycle action without a summary: the confirmation, the deployment, the steps.
Task show_action(const Context& ctx, Request request, std::string confirmation,
                 std::vector<std::string> next_steps) {
  // The summary slot stays empty, so print_guidance receives no summary.
  return show_answer(
      ctx, std::move(request),
      {std::move(confirmation), DEPLOYMENT_COLUMNS, NO_SUMMARY, std::move(next_steps)});
}

Task app_list(const Context& ctx, const ApiClient& registry, cli::AppList cmd) {
  // An explicit --project, even an empty one, wins over the default project.
  std::optional<std::string> project = cmd.project ? cmd.project : ctx.project;
  auto answer = co_await services::list_deployments(registry, std::move(project), cmd.env);
  if (!answer) co_return std::unexpected(answer.error());
  // Rendered as it is read: a list can hold a hundred thousand deployments.
  const std::size_t count =
      render_json_text(ctx.output, answer->text, ColumnSet(DEPLOYMENT_LIST_COLUMNS), write_stdout);
  // The notes depend on the count: zero rows get troubleshooting hints, otherwise one line on
  // using the IDs.
  std::vector<std::string> notes;
  if (count == 0) {
    notes = {
        "No deployments matched. Check the org (`quorvanta org list`) / project filter, or "
        "create one in the portal.",
        "Filter explicitly with --project <id> and --env prod|dev.",
    };
  } else {
    notes = {"Each row's ID is what every other `quorvanta app ...` subcommand takes."};
  }
  // The env shown is "all" when --env was not given, e.g. "3 deployment(s) listed (env=all).".
  print_guidance(
      ctx, fmt::format("{} deployment(s) listed (env={}).", count, cmd.env.value_or("all")),
      {
          "quorvanta app view <id>                  \u2014 full config, status, image, hostname",
          "quorvanta logs <id>                      \u2014 tail recent logs",
          "quorvanta app deploy <id> --image <ref>  \u2014 ship a new image (needs "
          "deployment:write)",
          "Re-run with --output json to get parseable ids/status/image fields.",
      },
      notes);
  co_return Result{};
}

Task app_logs(const Context& ctx, const ApiClient& registry, cli::AppLogs cmd) {
  // cmd.tail is sent as given; the footer reports that requested count, not how many lines came
  // back.
  auto answer = co_await services::deployment_logs(registry, cmd.id, cmd.tail);
  if (!answer) co_return std::unexpected(answer.error());
  print_log_lines(ctx, *answer);
  print_guidance(
      ctx, fmt::format("Last {} log line(s) for {}.", cmd.tail, cmd.id),
      {
          fmt::format("quorvanta logs {} --tail 1000   \u2014 fetch more history (max 5000)",
                      cmd.id),
          fmt::format("quorvanta app view {}           \u2014 check status if logs look wrong",
                      cmd.id),
      },
      {});
  co_return Result{};
}

Task app_view(const Context& ctx, const ApiClient& registry, cli::AppView cmd) {
  const std::string& id = cmd.id;
  // Not a coroutine: it builds the request and Shown, then returns show_answer's task without
  // awaiting anything.
  return show_answer(
      ctx, services::get_deployment(registry, id),
      {NO_CONFIRMATION,
       DEPLOYMENT_COLUMNS,
       fmt::format("Deployment {}.", id),
       {
           fmt::format("quorvanta logs {}              \u2014 tail its logs", id),
           fmt::format("quorvanta app deploy {} --image <ref>  \u2014 deploy a new image", id),
           fmt::format("quorvanta app redeploy {}      \u2014 re-roll the current image", id),
           fmt::format("quorvanta app revisions {}     \u2014 see revision history to roll back",
                       id),
       }});
}

Task app_deploy(const Context& ctx, const ApiClient& registry, cli::AppDeploy cmd) {
  const std::string& id = cmd.id;
  // The confirmation and the summary both name image and id, e.g. "Deploying img:2 to d1." then
  // "Triggered a rollout of img:2 on d1.".
  return show_answer(
      ctx, services::update_deployment_image(registry, id, cmd.image),
      {fmt::format("Deploying {} to {}.", cmd.image, id),
       DEPLOYMENT_COLUMNS,
       fmt::format("Triggered a rollout of {} on {}.", cmd.image, id),
       {
           fmt::format("quorvanta app view {}     \u2014 watch status flip to running", id),
           fmt::format("quorvanta logs {}         \u2014 follow startup logs", id),
           fmt::format("quorvanta app rollback {} <revision>  \u2014 revert if it fails", id),
       }});
}

Task app_redeploy(const Context& ctx, const ApiClient& registry, cli::AppRedeploy cmd) {
  const std::string& id = cmd.id;
  // Redeploy, stop, start and rollback all go through show_action: a confirmation,
  // DEPLOYMENT_COLUMNS and no summary.
  return show_action(
      ctx, services::redeploy_deployment(registry, id), fmt::format("Redeploying {}.", id),
      {
          fmt::format("quorvanta app view {}   \u2014 confirm the new revision is running", id),
          fmt::format("quorvanta logs {}       \u2014 follow logs", id),
      });
}

Task app_stop(const Context& ctx, const ApiClient& registry, cli::AppStop cmd) {
  return show_action(ctx, services::stop_deployment(registry, cmd.id),
                     fmt::format("Stopping {}.", cmd.id),
                     {fmt::format("quorvanta app start {}   \u2014 start it again", cmd.id)});
}

Task app_start(const Context& ctx, const ApiClient& registry, cli::AppStart cmd) {
  return show_action(ctx, services::start_deployment(registry, cmd.id),
                     fmt::format("Starting {}.", cmd.id),
                     {fmt::format("quorvanta logs {}   \u2014 follow startup logs", cmd.id)});
}

Task app_revisions(const Context& ctx, const ApiClient& registry, cli::AppRevisions cmd) {
  // Revisions render with REVISION_COLUMNS and have neither a confirmation nor a summary.
  return show_answer(
      ctx, services::list_revisions(registry, cmd.id),
      {NO_CONFIRMATION,
       REVISION_COLUMNS,
       NO_SUMMARY,
       {fmt::format("quorvanta app rollback {} <revision>   \u2014 roll back to one of these",
                    cmd.id)}});
}

Task app_rollback(const Context& ctx, const ApiClient& registry, cli::AppRollback cmd) {
  const std::string& id = cmd.id;
  return show_action(
      ctx, services::rollback_deployment(registry, id, cmd.revision),
      fmt::format("Rolling back {} to revision {}.", id, cmd.revision),
      {
          fmt::format("quorvanta app view {}   \u2014 confirm the rolled-back revision is live",
                      id),
          fmt::format("quorvanta logs {}       \u2014 follow logs", id),
      });
}

}  // namespace

boost::asio::awaitable<Result> run_app_command(cli::AppCmd cmd, const Context& ctx) {
  // One registry client for every app subcommand; ctx.api supplies it for the registry URL.
  const ApiClient registry = ctx.api(ctx.urls.registry);
  // Each lambda moves the matched alternative into its handler, which takes it by value.
  co_return co_await std::visit(
      Overloaded{
          [&](cli::AppList& c) { return app_list(ctx, registry, std::move(c)); },
          [&](cli::AppView& c) { return app_view(ctx, registry, std::move(c)); },
          [&](cli::AppDeploy& c) { return app_deploy(ctx, registry, std::move(c)); },
          [&](cli::AppRedeploy& c) { return app_redeploy(ctx, registry, std::move(c)); },
          [&](cli::AppStop& c) { return app_stop(ctx, registry, std::move(c)); },
          [&](cli::AppStart& c) { return app_start(ctx, registry, std::move(c)); },
          [&](cli::AppLogs& c) { return app_logs(ctx, registry, std::move(c)); },
          [&](cli::AppRevisions& c) { return app_revisions(ctx, registry, std::move(c)); },
          [&](cli::AppRollback& c) { return app_rollback(ctx, registry, std::move(c)); },
      },
      cmd);
}

}  // namespace quorvanta
