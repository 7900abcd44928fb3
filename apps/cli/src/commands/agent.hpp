#pragma once

// `agent`: the lobby agent: proxy, send, group.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/agent_cmd.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_agent_command(cli::AgentCmd cmd,
                                                                        const Context& ctx);

}  // namespace quorvanta
