#pragma once

// `org`: organizations: list, view, switch.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_org_command(cli::OrgCmd cmd,
                                                                      const Context& ctx);

}  // namespace quorvanta
