/*
 * Typed requests to the identity service for the current user, organizations, the organization
 * switch and projects. As with the build calls, each one forms a path or body and returns the
 * awaitable from http::get or post, with ids put into paths through http::path_with. There is no
 * shared state. project_create_body builds the POST body apart from sending it.
 */
#include "services/identity.hpp"

#include <fmt/format.h>

namespace quorvanta::services {

using nlohmann::json;

boost::asio::awaitable<http::JsonResult> get_current_user(const ApiClient& client) {
  // A fixed path with no parameters. The user is whoever the client's credentials name.
  return http::get(client, "/users/me");
}

boost::asio::awaitable<http::JsonResult> list_organizations(const ApiClient& client) {
  return http::get(client, "/organizations");
}

boost::asio::awaitable<http::JsonResult> get_organization(const ApiClient& client,
                                                          const std::string& id) {
  return http::get(client, http::path_with("/organizations/{}", id));
}

boost::asio::awaitable<http::JsonResult> switch_organization(const ApiClient& client,
                                                             const std::string& client_id,
                                                             const std::string& org_id) {
  // Both ids travel in the JSON body, so no path check applies to them.
  return http::post(client, "/oauth/switch-organization",
                    json{{"client_id", client_id}, {"org_id", org_id}});
}

json project_create_body(const NewProject& project) {
  // The name defaults to the slug, so slug "web" with no name sends {"name":"web","slug":"web"}.
  // An empty name that is present is kept as it is, since value_or replaces only an absent one.
  json body = {{"name", project.name.value_or(project.slug)}, {"slug", project.slug}};
  if (project.description) body["description"] = *project.description;
  return body;
}

boost::asio::awaitable<http::JsonResult> create_project(const ApiClient& client,
                                                        const std::string& org,
                                                        const NewProject& project) {
  return http::post(client, http::path_with("/organizations/{}/projects", org),
                    project_create_body(project));
}

boost::asio::awaitable<http::JsonResult> list_projects(const ApiClient& client,
                                                       const std::string& org) {
  return http::get(client, http::path_with("/organizations/{}/projects", org));
}

boost::asio::awaitable<http::JsonResult> get_project(const ApiClient& client,
                                                     const std::string& org,
                                                     const std::string& slug) {
  // Both the organization and the project slug go through path_with, which refuses either one if
  // it would change the path.
  return http::get(client, http::path_with("/organizations/{}/projects/{}", org, slug));
}

}  // namespace quorvanta::services
