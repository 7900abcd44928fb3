#include "cli/dispatch.hpp"

#include "commands/auth.hpp"
#include "commands/completion.hpp"
#include "commands/config_cmd.hpp"
#include "context.hpp"

namespace quorvanta::cli {

namespace {

using Result = std::expected<void, CliError>;

boost::asio::awaitable<Result> not_implemented() {
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace

boost::asio::awaitable<Result> dispatch_command(Cli cli) {
  auto created = Context::create(cli);
  if (!created) co_return std::unexpected(created.error());
  const Context& ctx = *created;

  switch (cli.command.index()) {
    case 0:
      co_return co_await run_auth_command(std::get<AuthCmd>(std::move(cli.command)), ctx);
    case 12:
      co_return co_await run_config_command(std::get<ConfigCmd>(std::move(cli.command)), ctx);
    case 13:
      co_return run_completion_command(std::get<CompletionCmd>(cli.command).shell);
    default:
      co_return co_await not_implemented();
  }
}

}  // namespace quorvanta::cli
