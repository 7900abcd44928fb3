#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

// Builds the Context (for every command alike) and runs the one chosen command
// with the output format main resolved.
boost::asio::awaitable<std::expected<void, CliError>> dispatch_command(cli::Cli cli,
                                                                       OutputFormat output);

}  // namespace quorvanta
