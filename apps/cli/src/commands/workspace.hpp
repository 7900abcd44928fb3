/*
 * Declares the workspace command's entry point and the columns used to render repositories. Each
 * column pairs a heading with a field name of the answer, and PROJECT shows project_id.
 */
#pragma once

// `workspace` (alias `ws`): the organization's git repositories: create, list.

#include <array>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/org_cmd.hpp"
#include "context.hpp"
#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

inline constexpr std::array<Column, 6> WORKSPACE_COLUMNS = {{
    {"NAME", "name"},
    {"KIND", "kind"},
    {"DEFAULT_BRANCH", "default_branch"},
    {"EMPTY", "empty"},
    {"PROJECT", "project_id"},
    {"CLONE_URL", "clone_url"},
}};

boost::asio::awaitable<std::expected<void, CliError>> run_workspace_command(cli::WorkspaceCmd cmd,
                                                                            const Context& ctx);

}  // namespace quorvanta
