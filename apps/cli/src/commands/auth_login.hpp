#pragma once

// `auth login`: an API key (client-credentials grant) or the browser
// (authorization code with PKCE, returning to a loopback listener).

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/auth_cmd.hpp"
#include "context.hpp"
#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

inline constexpr std::array<Column, 4> LOGIN_COLUMNS = {{
    {"PROFILE", "profile"},
    {"METHOD", "method"},
    {"ORG", "org_id"},
    {"SCOPE", "scope"},
}};

// The lifetime assumed for a code-exchange answer that states none.
inline constexpr std::int64_t BROWSER_TOKEN_LIFETIME = 3600;

using ApiKey = std::pair<std::string, std::string>;  // (client id, client secret)

// Signs the profile in and prints the result; the method is chosen from the
// flags and QUORVANTA_API_KEY.
boost::asio::awaitable<std::expected<void, CliError>> auth_login(const Context& ctx,
                                                                 cli::LoginArgs args);

boost::asio::awaitable<std::expected<void, CliError>> api_key_login(const Context& ctx,
                                                                    cli::LoginArgs args);
boost::asio::awaitable<std::expected<void, CliError>> browser_login(const Context& ctx,
                                                                    cli::LoginArgs args);

// The key from the flags, else QUORVANTA_API_KEY, else a prompt on the
// terminal (what is typed is not echoed).
std::expected<ApiKey, CliError> resolve_api_key(const cli::LoginArgs& args, const Context& ctx);

// "client_id:client_secret", split at the first ":"; both parts non-empty.
std::expected<ApiKey, CliError> parse_api_key(std::string_view text);

std::vector<std::string> login_next_steps();

}  // namespace quorvanta
