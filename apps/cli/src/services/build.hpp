#pragma once

// Typed calls to the build service.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"

namespace quorvanta::services {

// The workspace (repository) list: GET /api/repos, with `project_id` only
// when a project is given (an empty one included).
boost::asio::awaitable<http::JsonResult> list_repos(const ApiClient& client,
                                                    std::optional<std::string> project);

}  // namespace quorvanta::services
