#pragma once

// Which profile, service URLs, project and tenant a command works with:
// command line, then environment, then the profile, then the built-in default.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_files.hpp"
#include "platform/env.hpp"

namespace quorvanta {

using platform::env_flag;
using platform::env_nonempty;
using platform::env_var;

// Every service's resolved URL, one member per row of QUORVANTA_SERVICES.
struct ServiceUrls {
#define QUORVANTA_SERVICE_URL(name, field, env, url) std::string name;
  QUORVANTA_SERVICES(QUORVANTA_SERVICE_URL)
#undef QUORVANTA_SERVICE_URL

  // "auth" also names identity; exact, case-sensitive.
  std::optional<std::string> by_name(std::string_view name) const;
  // Every service's URL, in the order of SERVICES.
  std::vector<std::string> all() const;
};

// One platform service: how it is named, overridden and reached. Every list
// of the services (resolution, the profile file, `config`, `api`) reads this
// table, which is made from QUORVANTA_SERVICES.
struct ServiceInfo {
  std::string_view name;         // as `api` and `config set-url` take it
  const char* env;               // the variable that overrides the URL
  std::string_view default_url;  // built in
  std::string_view profile_key;  // its key in a config.toml profile
  std::optional<std::string> Profile::*profile_field;
  std::string ServiceUrls::*member;
};

inline constexpr auto SERVICES = std::to_array<ServiceInfo>({
#define QUORVANTA_SERVICE_INFO(name, field, env, url) \
  {#name, env, url, #field, &Profile::field, &ServiceUrls::name},
    QUORVANTA_SERVICES(QUORVANTA_SERVICE_INFO)
#undef QUORVANTA_SERVICE_INFO
});

// The service of a name; "auth" also names identity. Exact, case-sensitive.
const ServiceInfo* find_service(std::string_view name);

// The built-in service of a name known when the program is built.
consteval const ServiceInfo& builtin_service(std::string_view name) {
  for (const auto& service : SERVICES) {
    if (service.name == name) return service;
  }
  throw "no such service";
}

inline constexpr std::string_view DEFAULT_GIT_URL = builtin_service("git").default_url;

std::string resolve_profile_name(const Config& config, const std::optional<std::string>& flag);
ServiceUrls resolve_service_urls(const Config& config, const std::string& profile);
std::string resolve_url(const std::optional<std::string>& profile_value, const char* env_name,
                        std::string_view default_url);
std::optional<std::string> resolve_project(const Config& config, const std::string& profile);
std::optional<std::string> resolve_tenant_id(const Config& config, const std::string& profile);

}  // namespace quorvanta
