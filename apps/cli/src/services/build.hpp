#pragma once

// Typed calls to the build service: workspaces (repositories), builds and CI
// runs. App names, ids and run ids go into the paths verbatim, unless
// http::path_with refuses one that would change the path.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"

namespace quorvanta::services {

// The workspace (repository) list: GET /api/repos, with `project_id` only
// when a project is given (an empty one included).
boost::asio::awaitable<http::JsonResult> list_repos(const ApiClient& client,
                                                    std::optional<std::string> project);

// A template to start a new workspace from, named "org/slug".
struct TemplateRef {
  std::string org;
  std::string slug;
};

// The fields of a new workspace; absent options are left out of the body.
struct NewRepo {
  std::string name;
  std::string kind;
  std::optional<std::string> description;
  std::optional<std::string> template_;
  std::optional<TemplateRef> from_template;
  std::optional<std::string> import_url;
};
// The body POSTed by create_repo.
nlohmann::json repo_create_body(const NewRepo& repo);

// POST /api/repos.
boost::asio::awaitable<http::JsonResult> create_repo(const ApiClient& client, const NewRepo& repo);
// PUT /api/repos/{name}/project with {"project_id"}.
boost::asio::awaitable<http::JsonResult> set_repo_project(const ApiClient& client,
                                                          const std::string& name,
                                                          const std::string& project_id);

// GET /api/repos/{app}/builds?limit=N.
boost::asio::awaitable<http::JsonResult> list_builds(const ApiClient& client,
                                                     const std::string& app, std::uint32_t limit);
// GET /api/repos/{app}/builds/{id}.
boost::asio::awaitable<http::JsonResult> get_build(const ApiClient& client, const std::string& app,
                                                   const std::string& id);
// GET /api/repos/{app}/builds/{id}/logs.
boost::asio::awaitable<http::JsonResult> get_build_logs(const ApiClient& client,
                                                        const std::string& app,
                                                        const std::string& id);

// GET /api/repos/{app}/ci/runs?limit=N.
boost::asio::awaitable<http::JsonResult> list_ci_runs(const ApiClient& client,
                                                      const std::string& app, std::uint32_t limit);
// GET /api/repos/{app}/ci/runs/{run_id}.
boost::asio::awaitable<http::JsonResult> get_ci_run(const ApiClient& client, const std::string& app,
                                                    const std::string& run_id);

}  // namespace quorvanta::services
