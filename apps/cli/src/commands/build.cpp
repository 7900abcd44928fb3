/*
 * Runs the `build` subcommands against the build service. run_build_command makes one API client
 * from the context's build URL and sends the parsed command variant to the matching handler. Each
 * handler awaits a single services call and hands any error back unchanged. On success, list and
 * view render the JSON answer through the column sets in build.hpp, and logs goes to
 * print_build_logs.
 */
#include "commands/build.hpp"

#include <fmt/format.h>

#include "commands/handler.hpp"
#include "commands/log_lines.hpp"
#include "services/build.hpp"

namespace quorvanta {

namespace {

// Lists the app's builds up to `list.limit`, then prints a count and the commands that usually
// follow.
Task build_list(const Context& ctx, const ApiClient& build, const cli::BuildList& list) {
  auto answer = co_await services::list_builds(build, list.app, list.limit);
  // On failure nothing is rendered; the service error becomes the command's result.
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, *answer, ColumnSet(BUILD_LIST_COLUMNS));
  // The summary count comes from list_count on the answer, e.g. "3 build(s) for web.". The notes
  // list is empty.
  print_guidance(
      ctx, fmt::format("{} build(s) for {}.", list_count(*answer), list.app),
      {fmt::format("quorvanta build view {} <id>   \u2014 status, branch, commit, workflow",
                   list.app),
       fmt::format("quorvanta build logs {} <id>   \u2014 full build logs", list.app),
       fmt::format("quorvanta ci list {}           \u2014 Quorvanta CI runs for the same repo",
                   list.app)},
      {});
  co_return Result{};
}

// Shows one build by id in the wider six-column layout.
Task build_view(const Context& ctx, const ApiClient& build, const cli::BuildView& view) {
  auto answer = co_await services::get_build(build, view.app, view.id);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, *answer, ColumnSet(BUILD_COLUMNS));
  co_return Result{};
}

// Fetches the build's logs and leaves all formatting to print_build_logs.
Task build_logs(const Context& ctx, const ApiClient& build, const cli::BuildLogs& logs) {
  auto answer = co_await services::get_build_logs(build, logs.app, logs.id);
  if (!answer) co_return std::unexpected(answer.error());
  print_build_logs(ctx, *answer);
  co_return Result{};
}

}  // namespace

Task run_build_command(cli::BuildCmd cmd, const Context& ctx) {
  // The handlers take this client by reference. That is sound only because the co_await below
  // keeps this frame alive until the chosen handler finishes.
  const ApiClient build = ctx.api(ctx.urls.build);
  // Each lambda only starts a handler coroutine; the visit result is awaited here, in the frame
  // that owns `build` and `ctx`.
  co_return co_await std::visit(
      Overloaded{
          [&](const cli::BuildList& list) { return build_list(ctx, build, list); },
          [&](const cli::BuildView& view) { return build_view(ctx, build, view); },
          [&](const cli::BuildLogs& logs) { return build_logs(ctx, build, logs); },
      },
      cmd);
}

}  // namespace quorvanta
