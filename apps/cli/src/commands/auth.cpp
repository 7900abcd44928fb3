#include "commands/auth.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_auth_command(cli::AuthCmd,
                                                                       const Context&) {
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
