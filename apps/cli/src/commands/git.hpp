#pragma once

// `git`: git: setup, clone and the credential helper.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/cli.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_git_command(cli::GitCmd cmd,
                                                                      const Context& ctx);

}  // namespace quorvanta
