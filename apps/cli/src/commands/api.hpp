#pragma once

// `api`: the raw request to any service.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_api_command(cli::ApiCmd cmd,
                                                                      const Context& ctx);

}  // namespace quorvanta
