#pragma once

// `project`: projects of the active organization: create, list, view, and the
// profile's default project (use).

#include <array>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/project_cmd.hpp"
#include "context.hpp"
#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

inline constexpr std::array<Column, 3> PROJECT_COLUMNS = {{
    {"ID", "id"},
    {"NAME", "name"},
    {"SLUG", "slug"},
}};

boost::asio::awaitable<std::expected<void, CliError>> run_project_command(cli::ProjectCmd cmd,
                                                                          const Context& ctx);

// The organization of the profile's access token; an Auth error whatever the
// reason there is none (no login, a failed token request, no "org" claim),
// and another when the claim could not stand in a request's path ("", "..").
boost::asio::awaitable<std::expected<std::string, CliError>> current_org_required(
    const Context& ctx);

// Stores `id` as the profile's default project in config.toml. Sends nothing.
std::expected<void, CliError> project_use(const Context& ctx, const std::string& id);

}  // namespace quorvanta
