#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/auth_cmd.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

// login, logout, status, whoami and refresh.
boost::asio::awaitable<std::expected<void, CliError>> run_auth_command(cli::AuthCmd cmd,
                                                                       const Context& ctx);

}  // namespace quorvanta
