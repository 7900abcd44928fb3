#include "commands/git.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_git_command(cli::GitCmd cmd,
                                                                      const Context& ctx) {
  (void)cmd;
  (void)ctx;
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
