#include "commands/email.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_email_command(cli::EmailCmd cmd,
                                                                        const Context& ctx) {
  (void)cmd;
  (void)ctx;
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
