#include "commands/logs.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_logs_command(cli::LogsCmd cmd,
                                                                       const Context& ctx) {
  (void)cmd;
  (void)ctx;
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
