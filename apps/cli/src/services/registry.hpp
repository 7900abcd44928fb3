#pragma once

// Typed calls to the registry service.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"

namespace quorvanta::services {

// The recent log lines of a deployment: GET /api/deployments/{id}/logs with
// `tail` in decimal. The id goes into the path verbatim.
boost::asio::awaitable<http::JsonResult> deployment_logs(const ApiClient& client, std::string id,
                                                         std::int64_t tail);

}  // namespace quorvanta::services
