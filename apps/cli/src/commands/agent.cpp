#include "commands/agent.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_agent_command(cli::AgentCmd cmd,
                                                                        const Context& ctx) {
  (void)cmd;
  (void)ctx;
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
