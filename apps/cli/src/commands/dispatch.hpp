#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "error.hpp"

namespace quorvanta {

// Builds the Context (for every command alike) and runs the one chosen command.
boost::asio::awaitable<std::expected<void, CliError>> dispatch_command(cli::Cli cli);

}  // namespace quorvanta
