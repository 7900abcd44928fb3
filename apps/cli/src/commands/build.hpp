#pragma once

// `build`: builds: list, view, logs.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_build_command(cli::BuildCmd cmd,
                                                                        const Context& ctx);

}  // namespace quorvanta
