#include "services/build.hpp"

namespace quorvanta::services {

boost::asio::awaitable<http::JsonResult> list_repos(const ApiClient& client,
                                                    std::optional<std::string> project) {
  http::Pairs query;
  if (project) query.emplace_back("project_id", std::move(*project));
  return http::get(client, "/api/repos", std::move(query));
}

}  // namespace quorvanta::services
