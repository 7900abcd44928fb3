/*
 * Declares the coroutine behind the logs command. It takes the parsed command by value and yields
 * either nothing or a CliError.
 */
#pragma once

// `logs`: deployment logs.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/app_cmd.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_logs_command(cli::LogsCmd cmd,
                                                                       const Context& ctx);

}  // namespace quorvanta
