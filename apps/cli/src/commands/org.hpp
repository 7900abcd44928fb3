#pragma once

// `org`: organizations: list, view, switch.

#include <array>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/org_cmd.hpp"
#include "context.hpp"
#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

inline constexpr std::array<Column, 4> ORG_COLUMNS = {{
    {"ID", "id"},
    {"NAME", "name"},
    {"SLUG", "slug"},
    {"ROLE", "role"},
}};

boost::asio::awaitable<std::expected<void, CliError>> run_org_command(cli::OrgCmd cmd,
                                                                      const Context& ctx);

// Makes `org_id` the profile's active organization: a new access token (and,
// when one comes back, a new refresh token) for it is stored.
boost::asio::awaitable<std::expected<void, CliError>> org_switch(const Context& ctx,
                                                                 const std::string& org_id);

}  // namespace quorvanta
