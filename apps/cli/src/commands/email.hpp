#pragma once

// `email`: the organization's email targets: create, list, delete.

#include <array>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/email_cmd.hpp"
#include "context.hpp"
#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

inline constexpr std::array<Column, 4> EMAIL_TARGET_COLUMNS = {{
    {"TAG", "tag"},
    {"ADDRESS", "address"},
    {"AGENTS", "agents"},
    {"DEFAULT", "default_agent"},
}};

boost::asio::awaitable<std::expected<void, CliError>> run_email_command(cli::EmailCmd cmd,
                                                                        const Context& ctx);

// Who may reach a target: the identity rule first, then one rule per domain,
// then one per address, each in the order given; everything else is denied.
nlohmann::json email_access_policy(bool identity, const std::vector<std::string>& allow_domains,
                                   const std::vector<std::string>& allow_addresses);

}  // namespace quorvanta
