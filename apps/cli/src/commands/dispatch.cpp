#include "commands/dispatch.hpp"

#include <utility>
#include <variant>

#include "cli/cli.hpp"
#include "commands/agent.hpp"
#include "commands/api.hpp"
#include "commands/app.hpp"
#include "commands/auth.hpp"
#include "commands/build.hpp"
#include "commands/ci.hpp"
#include "commands/completion.hpp"
#include "commands/config_cmd.hpp"
#include "commands/email.hpp"
#include "commands/git.hpp"
#include "commands/logs.hpp"
#include "commands/org.hpp"
#include "commands/project.hpp"
#include "commands/workspace.hpp"
#include "context.hpp"

namespace quorvanta {

namespace {

using Result = std::expected<void, CliError>;
using Task = boost::asio::awaitable<Result>;

Task run_completion(cli::CompletionCmd cmd) {
  co_return run_completion_command(cmd.shell);
}

// One overload per command record: a record without a handler does not
// compile. The operators only start the handlers' coroutines, which take the
// Context by reference from dispatch_command's frame; the runner itself is
// gone before they run.
struct Runner {
  const Context& ctx;
  Task operator()(cli::AuthCmd cmd) const { return run_auth_command(std::move(cmd), ctx); }
  Task operator()(cli::OrgCmd cmd) const { return run_org_command(std::move(cmd), ctx); }
  Task operator()(cli::ProjectCmd cmd) const { return run_project_command(std::move(cmd), ctx); }
  Task operator()(cli::WorkspaceCmd cmd) const {
    return run_workspace_command(std::move(cmd), ctx);
  }
  Task operator()(cli::AppCmd cmd) const { return run_app_command(std::move(cmd), ctx); }
  Task operator()(cli::BuildCmd cmd) const { return run_build_command(std::move(cmd), ctx); }
  Task operator()(cli::CiCmd cmd) const { return run_ci_command(std::move(cmd), ctx); }
  Task operator()(cli::AgentCmd cmd) const { return run_agent_command(std::move(cmd), ctx); }
  Task operator()(cli::EmailCmd cmd) const { return run_email_command(std::move(cmd), ctx); }
  Task operator()(cli::GitCmd cmd) const { return run_git_command(std::move(cmd), ctx); }
  Task operator()(cli::LogsCmd cmd) const { return run_logs_command(std::move(cmd), ctx); }
  Task operator()(cli::ApiCmd cmd) const { return run_api_command(std::move(cmd), ctx); }
  Task operator()(cli::ConfigCmd cmd) const { return run_config_command(std::move(cmd), ctx); }
  Task operator()(cli::CompletionCmd cmd) const { return run_completion(std::move(cmd)); }
};

}  // namespace

Task dispatch_command(cli::Cli cli, OutputFormat output) {
  // Built for every command alike, so a broken configuration stops them all.
  auto created = Context::create(cli, output);
  if (!created) co_return std::unexpected(created.error());
  const Context& ctx = *created;
  const Runner runner{ctx};
  co_return co_await std::visit(runner, std::move(cli.command));
}

}  // namespace quorvanta
