/*
 * Implements the deployment calls over the http helpers: plain reads use get, updates that carry a
 * body use post, and lifecycle actions go through post_action. list_deployments alone asks for a
 * text answer, through get_text, and builds its query from whichever filters are set. Ids and
 * revisions are spliced into path templates by path_with.
 */
#include "services/registry.hpp"

#include <utility>

#include <fmt/format.h>

namespace quorvanta::services {

namespace {

// A lifecycle action: a POST that carries no body at all (not an empty object).
boost::asio::awaitable<http::JsonResult> post_action(const ApiClient& client,
                                                     http::RequestPath path) {
  // The empty braces are an empty query, and std::nullopt is the absent body.
  return http::request_json(client, "POST", std::move(path), {}, std::nullopt);
}

}  // namespace

boost::asio::awaitable<http::JsonTextResult> list_deployments(
    const ApiClient& client, std::optional<std::string> project,
    std::optional<std::string> environment) {
  // The optionals are taken by value so their strings can be moved into the query; with neither
  // set, the query is empty.
  http::Pairs query;
  if (project) query.emplace_back("project_id", std::move(*project));
  if (environment) query.emplace_back("environment", std::move(*environment));
  return http::get_text(client, "/api/deployments", std::move(query));
}

boost::asio::awaitable<http::JsonResult> get_deployment(const ApiClient& client, std::string id) {
  return http::get(client, http::path_with("/api/deployments/{}", id));
}

boost::asio::awaitable<http::JsonResult> update_deployment_image(const ApiClient& client,
                                                                 std::string id,
                                                                 std::string image) {
  // The image is moved into the body {"image": image}; the id only shapes the path.
  return http::post(client, http::path_with("/api/deployments/{}/update-image", id),
                    nlohmann::json{{"image", std::move(image)}});
}

boost::asio::awaitable<http::JsonResult> redeploy_deployment(const ApiClient& client,
                                                             std::string id) {
  return post_action(client, http::path_with("/api/deployments/{}/redeploy", id));
}

boost::asio::awaitable<http::JsonResult> stop_deployment(const ApiClient& client, std::string id) {
  return post_action(client, http::path_with("/api/deployments/{}/stop", id));
}

boost::asio::awaitable<http::JsonResult> start_deployment(const ApiClient& client, std::string id) {
  return post_action(client, http::path_with("/api/deployments/{}/start", id));
}

boost::asio::awaitable<http::JsonResult> list_revisions(const ApiClient& client, std::string id) {
  return http::get(client, http::path_with("/api/deployments/{}/revisions", id));
}

boost::asio::awaitable<http::JsonResult> rollback_deployment(const ApiClient& client,
                                                             std::string id, std::string revision) {
  // Both id and revision pass through path_with, in that order, filling its two placeholders.
  return post_action(client, http::path_with("/api/deployments/{}/rollback/{}", id, revision));
}

boost::asio::awaitable<http::JsonResult> deployment_logs(const ApiClient& client, std::string id,
                                                         std::int64_t tail) {
  // tail is formatted as decimal text, so 200 becomes tail=200; no range check happens here.
  return http::get(client, http::path_with("/api/deployments/{}/logs", id),
                   {{"tail", fmt::format("{}", tail)}});
}

}  // namespace quorvanta::services
