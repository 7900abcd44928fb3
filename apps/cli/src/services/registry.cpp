#include "services/registry.hpp"

#include <fmt/format.h>

namespace quorvanta::services {

boost::asio::awaitable<http::JsonResult> deployment_logs(const ApiClient& client, std::string id,
                                                         std::int64_t tail) {
  return http::get(client, fmt::format("/api/deployments/{}/logs", id),
                   {{"tail", fmt::format("{}", tail)}});
}

}  // namespace quorvanta::services
