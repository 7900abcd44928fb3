/*
 * Runs a parsed command. It creates the shared Context first and stops on its error; it then sends
 * `auth`, `config` and `completion` to their handlers. Each other top-level command ends with a
 * "not implemented yet" error. Only the auth and config handlers are awaited; completion runs
 * synchronously.
 */
#include "cli/dispatch.hpp"

#include "commands/auth.hpp"
#include "commands/completion.hpp"
#include "commands/config_cmd.hpp"
#include "context.hpp"

namespace quorvanta::cli {

namespace {

using Result = std::expected<void, CliError>;

Result not_implemented() { return std::unexpected(CliError::other("not implemented yet")); }

}  // namespace

boost::asio::awaitable<Result> dispatch_command(Cli cli) {
  // Built for every command alike, so a broken configuration stops them all.
  auto created = Context::create(cli);
  if (!created) co_return std::unexpected(created.error());
  const Context& ctx = *created;

  // get_if yields a pointer only when this alternative is the active one, so exactly one branch
  // below runs.
  if (auto* auth = std::get_if<AuthCmd>(&cli.command)) {
    AuthCmd cmd = std::move(*auth);
    co_return co_await run_auth_command(std::move(cmd), ctx);
  }
  if (auto* config = std::get_if<ConfigCmd>(&cli.command)) {
    ConfigCmd cmd = std::move(*config);
    co_return co_await run_config_command(std::move(cmd), ctx);
  }
  if (auto* completion = std::get_if<CompletionCmd>(&cli.command)) {
    // Completion needs only the shell, not the Context, and its result is returned without
    // awaiting.
    co_return run_completion_command(completion->shell);
  }
  // Reached for org, project, workspace, app, build, ci, agent, email, git, logs and api.
  co_return not_implemented();
}

}  // namespace quorvanta::cli
