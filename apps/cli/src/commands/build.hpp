/*
 * Table layouts for the `build` command, each pairing a column header with a field of the build
 * service's JSON, and the entry point that runs a parsed build command.
 */
#pragma once

// `build`: the builds of one app: list, view, logs.

#include <array>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/build_cmd.hpp"
#include "context.hpp"
#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

// The list table leaves out WORKFLOW to keep one row per build narrow.
inline constexpr std::array<Column, 5> BUILD_LIST_COLUMNS = {{
    {"ID", "id"},
    {"STATUS", "status"},
    {"BRANCH", "branch"},
    {"COMMIT", "commit_sha"},
    {"CREATED", "created_at"},
}};

// The single-build view adds WORKFLOW between COMMIT and CREATED.
inline constexpr std::array<Column, 6> BUILD_COLUMNS = {{
    {"ID", "id"},
    {"STATUS", "status"},
    {"BRANCH", "branch"},
    {"COMMIT", "commit_sha"},
    {"WORKFLOW", "workflow"},
    {"CREATED", "created_at"},
}};

// Takes the command by value, since the returned coroutine may outlive the caller's copy.
boost::asio::awaitable<std::expected<void, CliError>> run_build_command(cli::BuildCmd cmd,
                                                                        const Context& ctx);

}  // namespace quorvanta
