#pragma once

// `app`: deployments: list, view, deploy, redeploy, stop, start, logs, revisions, rollback.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_app_command(cli::AppCmd cmd,
                                                                      const Context& ctx);

}  // namespace quorvanta
