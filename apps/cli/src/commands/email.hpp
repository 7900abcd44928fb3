#pragma once

// `email`: email targets: list, create, delete.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_email_command(cli::EmailCmd cmd,
                                                                        const Context& ctx);

}  // namespace quorvanta
