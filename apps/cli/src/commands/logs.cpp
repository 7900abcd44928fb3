/*
 * Fetches a deployment's recent log lines from the registry service and prints them, then prints
 * follow-up hints. A failed request ends the command with that request's error before anything is
 * printed.
 */
#include "commands/logs.hpp"

#include <fmt/format.h>

#include "commands/handler.hpp"
#include "commands/log_lines.hpp"
#include "services/registry.hpp"

namespace quorvanta {

Task run_logs_command(cli::LogsCmd cmd, const Context& ctx) {
  const ApiClient registry = ctx.api(ctx.urls.registry);
  // The tail goes out as typed: the service judges 0 or a negative value.
  auto request = services::deployment_logs(registry, cmd.id, cmd.tail);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  print_log_lines(ctx, *answer);
  // The summary repeats the tail that was asked for, not the number of lines that came back.
  print_guidance(
      ctx, fmt::format("Last {} log line(s) for {}.", cmd.tail, cmd.id),
      {fmt::format("quorvanta logs {} --tail 1000   \u2014 more history", cmd.id),
       fmt::format("quorvanta app view {}           \u2014 status if logs look wrong", cmd.id)},
      {});
  co_return Result{};
}

}  // namespace quorvanta
