/*
 * Declares the `config` entry point, its synchronous handlers, and the table layout for `config
 * show`.
 */
#pragma once

#include <array>
#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/config_cmd.hpp"
#include "context.hpp"
#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

// Each field names a key of the object config_show builds: "profile", "default_project", then one
// key per service. A column with no such key has nothing to show.
inline constexpr std::array<Column, 11> CONFIG_COLUMNS = {{
    {"PROFILE", "profile"},
    {"PROJECT", "default_project"},
    {"IDENTITY", "identity_url"},
    {"REGISTRY", "registry_url"},
    {"BUILD", "build_url"},
    {"STORAGE", "storage_url"},
    {"BILLING", "billing_url"},
    {"MONITOR", "monitor_url"},
    {"AUDIT", "audit_url"},
    {"LOBBY", "lobby_url"},
    {"GIT", "git_url"},
}};

// Awaitable wrapper over the synchronous handlers below.
boost::asio::awaitable<std::expected<void, CliError>> run_config_command(cli::ConfigCmd cmd,
                                                                         const Context& ctx);

// Renders the context's profile, project and service URLs.
std::expected<void, CliError> config_show(const Context& ctx);
std::expected<void, CliError> config_profile_list(const Context& ctx);
// Makes `name` the default profile, creating an empty entry if needed.
std::expected<void, CliError> config_profile_use(const Context& ctx, const std::string& name);
// `service` must name an entry of SERVICES, or a usage error listing the choices is returned.
std::expected<void, CliError> config_set_url(const Context& ctx, const std::string& name,
                                             const std::string& service, const std::string& url);

}  // namespace quorvanta
