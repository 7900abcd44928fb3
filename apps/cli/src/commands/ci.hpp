#pragma once

// `ci`: CI runs: list, view.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_ci_command(cli::CiCmd cmd,
                                                                     const Context& ctx);

}  // namespace quorvanta
