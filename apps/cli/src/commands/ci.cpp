/*
 * Runs the `ci` subcommands against the build service, which also serves CI runs. run_ci_command
 * makes one API client and visits the command variant. Each handler awaits one services call,
 * returns its error unchanged, or renders the answer with the column sets from ci.hpp.
 */
#include "commands/ci.hpp"

#include <fmt/format.h>

#include "commands/handler.hpp"
#include "services/build.hpp"

namespace quorvanta {

namespace {

// Lists up to `list.limit` runs for the app, then prints a count and the view command to try next.
Task ci_list(const Context& ctx, const ApiClient& build, const cli::CiList& list) {
  auto answer = co_await services::list_ci_runs(build, list.app, list.limit);
  if (!answer) co_return std::unexpected(answer.error());
  // Rows use CI_RUN_LIST_COLUMNS, which include the creation time.
  render_value(ctx.output, *answer, ColumnSet(CI_RUN_LIST_COLUMNS));
  print_guidance(
      ctx, fmt::format("{} CI run(s) for {}.", list_count(*answer), list.app),
      {fmt::format("quorvanta ci view {} <run_id>   \u2014 jobs, steps and status for a run",
                   list.app)},
      {});
  co_return Result{};
}

// Fetches one run by `run_id`. The four-column view has no CREATED column.
Task ci_view(const Context& ctx, const ApiClient& build, const cli::CiView& view) {
  auto answer = co_await services::get_ci_run(build, view.app, view.run_id);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, *answer, ColumnSet(CI_RUN_COLUMNS));
  co_return Result{};
}

}  // namespace

// `build` must outlive the handler coroutine that holds a reference to it; awaiting inside this
// frame guarantees that.
Task run_ci_command(cli::CiCmd cmd, const Context& ctx) {
  const ApiClient build = ctx.api(ctx.urls.build);
  co_return co_await std::visit(
      Overloaded{
          [&](const cli::CiList& list) { return ci_list(ctx, build, list); },
          [&](const cli::CiView& view) { return ci_view(ctx, build, view); },
      },
      cmd);
}

}  // namespace quorvanta
