#pragma once

// `auth`: login, logout, status, whoami and refresh.

#include <array>
#include <cstdint>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/auth_cmd.hpp"
#include "context.hpp"
#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

inline constexpr std::array<Column, 6> AUTH_STATUS_COLUMNS = {{
    {"PROFILE", "profile"},
    {"LOGGED IN", "logged_in"},
    {"METHOD", "method"},
    {"CLIENT ID", "client_id"},
    {"ORG", "org_id"},
    {"EXPIRES IN", "token_expires_in_secs"},
}};

inline constexpr std::array<Column, 3> USER_COLUMNS = {{
    {"ID", "id"},
    {"EMAIL", "email"},
    {"NAME", "name"},
}};

boost::asio::awaitable<std::expected<void, CliError>> run_auth_command(cli::AuthCmd cmd,
                                                                       const Context& ctx);

// Forgets the profile's login on this machine; no service is told.
std::expected<void, CliError> auth_logout(const Context& ctx);
// The local sign-in state; sends nothing.
std::expected<void, CliError> auth_status(const Context& ctx);
// Who the identity service says the token belongs to.
boost::asio::awaitable<std::expected<void, CliError>> auth_whoami(const Context& ctx);
// Drops the cached access token and obtains a new one.
boost::asio::awaitable<std::expected<void, CliError>> auth_refresh(const Context& ctx);

// Seconds from `now` until `expires_at`: 0 when that is not later, and the
// largest signed 64-bit value when the difference does not fit in one.
std::int64_t seconds_left(std::int64_t expires_at, std::int64_t now);

}  // namespace quorvanta
