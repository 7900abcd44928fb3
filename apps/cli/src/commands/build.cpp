#include "commands/build.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_build_command(cli::BuildCmd cmd,
                                                                        const Context& ctx) {
  (void)cmd;
  (void)ctx;
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
