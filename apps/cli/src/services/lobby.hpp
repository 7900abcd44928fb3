#pragma once

// Typed calls to the lobby service's HTTP API: messaging groups bound to
// agents, and email targets. Ids and aliases go into the paths verbatim,
// unless http::path_with refuses one that would change the path.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"

namespace quorvanta::services {

// GET /api/v1/groups.
boost::asio::awaitable<http::JsonResult> list_groups(const ApiClient& client);
// GET /api/v1/groups/linkable.
boost::asio::awaitable<http::JsonResult> list_linkable_groups(const ApiClient& client);

// A group and the agents it routes to; `group` is its name when created and
// its id when bound.
struct GroupAgents {
  std::string group;
  std::vector<std::string> agents;
  std::optional<std::string> default_agent;
};
// The bodies POSTed by create_group and bind_group.
nlohmann::json group_create_body(const GroupAgents& group);
nlohmann::json group_bind_body(const GroupAgents& group);

// POST /api/v1/groups with {"agents", "name"[, "default_agent"]}.
boost::asio::awaitable<http::JsonResult> create_group(const ApiClient& client,
                                                      const GroupAgents& group);
// POST /api/v1/groups/bind with {"agents", "group_id"[, "default_agent"]}.
boost::asio::awaitable<http::JsonResult> bind_group(const ApiClient& client,
                                                    const GroupAgents& group);
// POST /api/v1/groups/unbind with {"group_id"}.
boost::asio::awaitable<http::JsonResult> unbind_group(const ApiClient& client,
                                                      const std::string& group_id);

// GET /api/v1/email-targets.
boost::asio::awaitable<http::JsonResult> list_email_targets(const ApiClient& client);
// POST /api/v1/email-targets with the target's body.
boost::asio::awaitable<http::JsonResult> create_email_target(const ApiClient& client,
                                                             nlohmann::json body);
// DELETE /api/v1/email-targets/{alias}.
boost::asio::awaitable<http::JsonResult> delete_email_target(const ApiClient& client,
                                                             const std::string& alias);

}  // namespace quorvanta::services
