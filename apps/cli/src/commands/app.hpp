#pragma once

// `app`: deployments: list, view, deploy, redeploy, stop, start, logs, revisions, rollback.

#include <array>
#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/app_cmd.hpp"
#include "context.hpp"
#include "error.hpp"
#include "output.hpp"

namespace quorvanta {

inline constexpr std::array<Column, 9> DEPLOYMENT_COLUMNS{{
    {"ID", "id"},
    {"NAME", "name"},
    {"SLUG", "slug"},
    {"ENV", "environment"},
    {"STATUS", "status"},
    {"IMAGE", "image_ref"},
    {"TAG", "image_tag"},
    {"REPLICAS", "replicas"},
    {"HOSTNAME", "hostname"},
}};

// The list shows the tag under "IMAGE": the full reference is too wide for a row.
inline constexpr std::array<Column, 6> DEPLOYMENT_LIST_COLUMNS{{
    {"ID", "id"},
    {"NAME", "name"},
    {"ENV", "environment"},
    {"STATUS", "status"},
    {"IMAGE", "image_tag"},
    {"HOSTNAME", "hostname"},
}};

inline constexpr std::array<Column, 3> REVISION_COLUMNS{{
    {"REVISION", "revision"},
    {"IMAGE", "image_tag"},
    {"CREATED", "created_at"},
}};

boost::asio::awaitable<std::expected<void, CliError>> run_app_command(cli::AppCmd cmd,
                                                                      const Context& ctx);

}  // namespace quorvanta
