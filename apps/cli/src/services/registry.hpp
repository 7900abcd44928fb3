#pragma once

// Typed calls to the registry service's deployment endpoints. Each sends one
// request through request_json and returns its answer or error unchanged;
// ids and revisions go into the path verbatim, unless http::path_with refuses
// one that would change the path.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"

namespace quorvanta::services {

// GET /api/deployments with `project_id`, then `environment`, each only when
// given. The answer stays text: a list can be very long.
boost::asio::awaitable<http::JsonTextResult> list_deployments(
    const ApiClient& client, std::optional<std::string> project,
    std::optional<std::string> environment);
// GET /api/deployments/{id}
boost::asio::awaitable<http::JsonResult> get_deployment(const ApiClient& client, std::string id);
// POST /api/deployments/{id}/update-image with {"image": image}
boost::asio::awaitable<http::JsonResult> update_deployment_image(const ApiClient& client,
                                                                 std::string id, std::string image);
// POST /api/deployments/{id}/redeploy|stop|start, without a body.
boost::asio::awaitable<http::JsonResult> redeploy_deployment(const ApiClient& client,
                                                             std::string id);
boost::asio::awaitable<http::JsonResult> stop_deployment(const ApiClient& client, std::string id);
boost::asio::awaitable<http::JsonResult> start_deployment(const ApiClient& client, std::string id);
// GET /api/deployments/{id}/revisions
boost::asio::awaitable<http::JsonResult> list_revisions(const ApiClient& client, std::string id);
// POST /api/deployments/{id}/rollback/{revision}, without a body.
boost::asio::awaitable<http::JsonResult> rollback_deployment(const ApiClient& client,
                                                             std::string id, std::string revision);

// The recent log lines of a deployment: GET /api/deployments/{id}/logs with
// `tail` in decimal.
boost::asio::awaitable<http::JsonResult> deployment_logs(const ApiClient& client, std::string id,
                                                         std::int64_t tail);

}  // namespace quorvanta::services
