#pragma once

// `api`: one raw request to any service path or absolute URL.

#include <expected>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/api_cmd.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_api_command(cli::ApiCmd cmd,
                                                                      const Context& ctx);

// All of standard input as one JSON value (the body of `--input -`).
std::expected<nlohmann::json, CliError> read_body_stdin();

}  // namespace quorvanta
