/*
 * Typed requests to the build service. Each function builds a path, with app names and ids put in
 * through http::path_with, along with optional query pairs or a JSON body. It then returns the
 * awaitable from http::get, post or put for the caller to co_await. The functions share no state
 * and need no order of calls. repo_create_body is kept apart so the POST body can be built and
 * checked without sending it.
 */
#include "services/build.hpp"

#include <fmt/format.h>

namespace quorvanta::services {

using nlohmann::json;

boost::asio::awaitable<http::JsonResult> list_repos(const ApiClient& client,
                                                    std::optional<std::string> project) {
  http::Pairs query;
  // Only presence is tested, so an empty project string still sends `project_id=`.
  if (project) query.emplace_back("project_id", std::move(*project));
  return http::get(client, "/api/repos", std::move(query));
}

json repo_create_body(const NewRepo& repo) {
  // `kind` and `name` are always sent, even when empty. Every other field appears only when set.
  json body = {{"kind", repo.kind}, {"name", repo.name}};
  if (repo.description) body["description"] = *repo.description;
  // `template` and `from_template` are independent, so both can reach the body together.
  if (repo.template_) body["template"] = *repo.template_;
  if (repo.from_template) {
    // Sent as a nested object, for example {"org":"acme","slug":"starter"}, and not as one
    // "org/slug" string.
    body["from_template"] = {{"org", repo.from_template->org}, {"slug", repo.from_template->slug}};
  }
  if (repo.import_url) body["import_url"] = *repo.import_url;
  return body;
}

boost::asio::awaitable<http::JsonResult> create_repo(const ApiClient& client, const NewRepo& repo) {
  return http::post(client, "/api/repos", repo_create_body(repo));
}

boost::asio::awaitable<http::JsonResult> set_repo_project(const ApiClient& client,
                                                          const std::string& name,
                                                          const std::string& project_id) {
  // The project goes in the body and the workspace name in the path.
  return http::put(client, http::path_with("/api/repos/{}/project", name),
                   json{{"project_id", project_id}});
}

boost::asio::awaitable<http::JsonResult> list_builds(const ApiClient& client,
                                                     const std::string& app, std::uint32_t limit) {
  // The limit is sent as decimal text, for example 20 as "20". Zero is sent as "0" and not left
  // out.
  return http::get(client, http::path_with("/api/repos/{}/builds", app),
                   {{"limit", fmt::format("{}", limit)}});
}

boost::asio::awaitable<http::JsonResult> get_build(const ApiClient& client, const std::string& app,
                                                   const std::string& id) {
  return http::get(client, http::path_with("/api/repos/{}/builds/{}", app, id));
}

boost::asio::awaitable<http::JsonResult> get_build_logs(const ApiClient& client,
                                                        const std::string& app,
                                                        const std::string& id) {
  return http::get(client, http::path_with("/api/repos/{}/builds/{}/logs", app, id));
}

boost::asio::awaitable<http::JsonResult> list_ci_runs(const ApiClient& client,
                                                      const std::string& app, std::uint32_t limit) {
  return http::get(client, http::path_with("/api/repos/{}/ci/runs", app),
                   {{"limit", fmt::format("{}", limit)}});
}

boost::asio::awaitable<http::JsonResult> get_ci_run(const ApiClient& client, const std::string& app,
                                                    const std::string& run_id) {
  return http::get(client, http::path_with("/api/repos/{}/ci/runs/{}", app, run_id));
}

}  // namespace quorvanta::services
