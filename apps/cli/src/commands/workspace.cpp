#include "commands/workspace.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_workspace_command(cli::WorkspaceCmd cmd,
                                                                            const Context& ctx) {
  (void)cmd;
  (void)ctx;
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
