#include "commands/ci.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_ci_command(cli::CiCmd cmd,
                                                                     const Context& ctx) {
  (void)cmd;
  (void)ctx;
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
