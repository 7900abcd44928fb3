#include "commands/api.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_api_command(cli::ApiCmd cmd,
                                                                      const Context& ctx) {
  (void)cmd;
  (void)ctx;
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
