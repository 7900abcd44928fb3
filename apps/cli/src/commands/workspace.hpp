#pragma once

// `workspace`: workspaces (git repositories): create, list.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_workspace_command(cli::WorkspaceCmd cmd,
                                                                            const Context& ctx);

}  // namespace quorvanta
