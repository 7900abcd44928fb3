#include "commands/app.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_app_command(cli::AppCmd cmd,
                                                                      const Context& ctx) {
  (void)cmd;
  (void)ctx;
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
