/*
 * Table layouts for CI runs and the entry point for a parsed `ci` command.
 */
#pragma once

// `ci`: the CI runs of one app: list, view.

#include <array>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/build_cmd.hpp"
#include "context.hpp"
#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

// Runs are keyed by `run_id`, not `id` as builds are.
inline constexpr std::array<Column, 5> CI_RUN_LIST_COLUMNS = {{
    {"RUN ID", "run_id"},
    {"STATUS", "status"},
    {"BRANCH", "branch"},
    {"COMMIT", "commit_sha"},
    {"CREATED", "created_at"},
}};

// The view drops CREATED, which the list table shows.
inline constexpr std::array<Column, 4> CI_RUN_COLUMNS = {{
    {"RUN ID", "run_id"},
    {"STATUS", "status"},
    {"BRANCH", "branch"},
    {"COMMIT", "commit_sha"},
}};

// Takes the command variant by value for the coroutine to own.
boost::asio::awaitable<std::expected<void, CliError>> run_ci_command(cli::CiCmd cmd,
                                                                     const Context& ctx);

}  // namespace quorvanta
