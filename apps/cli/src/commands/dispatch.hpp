#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

namespace cli {
struct Cli;  // cli/cli.hpp: only main, which parses, and the dispatcher need all records
}  // namespace cli

// Builds the Context (for every command alike) and runs the one chosen command
// with the output format main resolved.
boost::asio::awaitable<std::expected<void, CliError>> dispatch_command(cli::Cli cli,
                                                                       OutputFormat output);

}  // namespace quorvanta
