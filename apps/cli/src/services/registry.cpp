#include "services/registry.hpp"

#include <utility>

#include <fmt/format.h>

namespace quorvanta::services {

namespace {

std::string deployment_path(const std::string& id, std::string_view action = {}) {
  if (action.empty()) return fmt::format("/api/deployments/{}", id);
  return fmt::format("/api/deployments/{}/{}", id, action);
}

// A lifecycle action: a POST that carries no body at all (not an empty object).
boost::asio::awaitable<http::JsonResult> post_action(const ApiClient& client, std::string path) {
  return http::request_json(client, "POST", std::move(path), {}, std::nullopt);
}

}  // namespace

boost::asio::awaitable<http::JsonTextResult> list_deployments(
    const ApiClient& client, std::optional<std::string> project,
    std::optional<std::string> environment) {
  http::Pairs query;
  if (project) query.emplace_back("project_id", std::move(*project));
  if (environment) query.emplace_back("environment", std::move(*environment));
  return http::get_text(client, "/api/deployments", std::move(query));
}

boost::asio::awaitable<http::JsonResult> get_deployment(const ApiClient& client, std::string id) {
  return http::get(client, deployment_path(id));
}

boost::asio::awaitable<http::JsonResult> update_deployment_image(const ApiClient& client,
                                                                 std::string id,
                                                                 std::string image) {
  return http::post(client, deployment_path(id, "update-image"),
                    nlohmann::json{{"image", std::move(image)}});
}

boost::asio::awaitable<http::JsonResult> redeploy_deployment(const ApiClient& client,
                                                             std::string id) {
  return post_action(client, deployment_path(id, "redeploy"));
}

boost::asio::awaitable<http::JsonResult> stop_deployment(const ApiClient& client, std::string id) {
  return post_action(client, deployment_path(id, "stop"));
}

boost::asio::awaitable<http::JsonResult> start_deployment(const ApiClient& client, std::string id) {
  return post_action(client, deployment_path(id, "start"));
}

boost::asio::awaitable<http::JsonResult> list_revisions(const ApiClient& client, std::string id) {
  return http::get(client, deployment_path(id, "revisions"));
}

boost::asio::awaitable<http::JsonResult> rollback_deployment(const ApiClient& client,
                                                             std::string id, std::string revision) {
  return post_action(client, deployment_path(id, "rollback/" + revision));
}

boost::asio::awaitable<http::JsonResult> deployment_logs(const ApiClient& client, std::string id,
                                                         std::int64_t tail) {
  return http::get(client, deployment_path(id, "logs"), {{"tail", fmt::format("{}", tail)}});
}

}  // namespace quorvanta::services
