#include "commands/org.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_org_command(cli::OrgCmd cmd,
                                                                      const Context& ctx) {
  (void)cmd;
  (void)ctx;
  co_return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
