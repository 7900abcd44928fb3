/*
 * Builds and sends the lobby service's requests: each function makes one GET, POST or DELETE
 * through the http helpers and returns the awaitable they give back. Group creation and binding
 * share agents_body, so their two bodies differ only in the key that carries GroupAgents::group.
 * Email-target bodies pass through exactly as the caller built them.
 */
#include "services/lobby.hpp"

#include <fmt/format.h>

namespace quorvanta::services {

namespace {

using nlohmann::json;

constexpr const char* GROUPS_PATH = "/api/v1/groups";
constexpr const char* LINKABLE_GROUPS_PATH = "/api/v1/groups/linkable";
constexpr const char* BIND_PATH = "/api/v1/groups/bind";
constexpr const char* UNBIND_PATH = "/api/v1/groups/unbind";
constexpr const char* TARGETS_PATH = "/api/v1/email-targets";

// Builds {"agents": [...], <group_key>: group}; default_agent is added only when set, so an unset
// one is absent rather than null. For example, group "ops", agents ["a"] and no default give
// {"agents":["a"],"name":"ops"} for create.
json agents_body(const GroupAgents& group, const char* group_key) {
  json body{{"agents", group.agents}, {group_key, group.group}};
  if (group.default_agent) body["default_agent"] = *group.default_agent;
  return body;
}

}  // namespace

boost::asio::awaitable<http::JsonResult> list_groups(const ApiClient& client) {
  return http::get(client, GROUPS_PATH);
}

boost::asio::awaitable<http::JsonResult> list_linkable_groups(const ApiClient& client) {
  return http::get(client, LINKABLE_GROUPS_PATH);
}

json group_create_body(const GroupAgents& group) {
  return agents_body(group, "name");
}

json group_bind_body(const GroupAgents& group) {
  return agents_body(group, "group_id");
}

boost::asio::awaitable<http::JsonResult> create_group(const ApiClient& client,
                                                      const GroupAgents& group) {
  return http::post(client, GROUPS_PATH, group_create_body(group));
}

boost::asio::awaitable<http::JsonResult> bind_group(const ApiClient& client,
                                                    const GroupAgents& group) {
  return http::post(client, BIND_PATH, group_bind_body(group));
}

boost::asio::awaitable<http::JsonResult> unbind_group(const ApiClient& client,
                                                      const std::string& group_id) {
  // Unbinding needs only the id, so it takes a plain string instead of GroupAgents.
  return http::post(client, UNBIND_PATH, json{{"group_id", group_id}});
}

boost::asio::awaitable<http::JsonResult> list_email_targets(const ApiClient& client) {
  return http::get(client, TARGETS_PATH);
}

boost::asio::awaitable<http::JsonResult> create_email_target(const ApiClient& client,
                                                             nlohmann::json body) {
  // The caller's body is moved into the request without being checked here.
  return http::post(client, TARGETS_PATH, std::move(body));
}

boost::asio::awaitable<http::JsonResult> delete_email_target(const ApiClient& client,
                                                             const std::string& alias) {
  // The alias is a path segment, so this is the only lobby call built with path_with; every other
  // path here is a fixed constant.
  return http::delete_(client, http::path_with("/api/v1/email-targets/{}", alias));
}

}  // namespace quorvanta::services
