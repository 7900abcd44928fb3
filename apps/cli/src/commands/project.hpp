#pragma once

// `project`: projects: create, list, view, use.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_project_command(cli::ProjectCmd cmd,
                                                                          const Context& ctx);

}  // namespace quorvanta
