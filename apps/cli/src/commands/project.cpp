#include "commands/project.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_project_command(cli::ProjectCmd cmd,
                                                                          const Context& ctx) {
  (void)cmd;
  (void)ctx;
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
