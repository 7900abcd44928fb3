#pragma once

// Typed calls to the identity service: the user, organizations and their projects.
// Ids and slugs go into the paths verbatim (no trimming, no encoding), unless
// http::path_with refuses one that would change the path.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api/request.hpp"

namespace quorvanta::services {

// GET /users/me: the signed-in user.
boost::asio::awaitable<http::JsonResult> get_current_user(const ApiClient& client);

// GET /organizations.
boost::asio::awaitable<http::JsonResult> list_organizations(const ApiClient& client);
// GET /organizations/{id}.
boost::asio::awaitable<http::JsonResult> get_organization(const ApiClient& client,
                                                          const std::string& id);
// POST /oauth/switch-organization with {"client_id", "org_id"}.
boost::asio::awaitable<http::JsonResult> switch_organization(const ApiClient& client,
                                                             const std::string& client_id,
                                                             const std::string& org_id);

// The fields of a new project; the name falls back on the slug.
struct NewProject {
  std::string slug;
  std::optional<std::string> name;
  std::optional<std::string> description;
};
// The body POSTed by create_project.
nlohmann::json project_create_body(const NewProject& project);

// POST /organizations/{org}/projects.
boost::asio::awaitable<http::JsonResult> create_project(const ApiClient& client,
                                                        const std::string& org,
                                                        const NewProject& project);
// GET /organizations/{org}/projects.
boost::asio::awaitable<http::JsonResult> list_projects(const ApiClient& client,
                                                       const std::string& org);
// GET /organizations/{org}/projects/{slug}.
boost::asio::awaitable<http::JsonResult> get_project(const ApiClient& client,
                                                     const std::string& org,
                                                     const std::string& slug);

}  // namespace quorvanta::services
