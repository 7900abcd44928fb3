// Which profile, service URLs, project and tenant a command works with:
// command line, then environment, then the profile, then the built-in default.

#include "resolve.hpp"

namespace quorvanta {

namespace {

// Returns a pointer into `config.profiles`, or null where no profile has that name. The pointer
// stays valid only while `config` and its map are unchanged.
const Profile* find_profile(const Config& config, const std::string& name) {
  auto it = config.profiles.find(name);
  return it == config.profiles.end() ? nullptr : &it->second;
}

// The environment variable when set and not empty, else the profile's value
// (present, even when empty), else none.
std::optional<std::string> env_then_profile(const char* env_name, const Config& config,
                                            const std::string& profile,
                                            std::optional<std::string> Profile::*field) {
  if (auto v = env_nonempty(env_name)) return v;
  // A profile that exists returns its field as stored, so an empty value there is returned as an
  // empty string and not passed over.
  if (const Profile* p = find_profile(config, profile)) return (*p).*field;
  return std::nullopt;
}

}  // namespace

// The flag wins even when it is empty. The environment counts only when it is set and not empty.
// The name returned need not match any profile in `config`, and lookups by it then find none.
std::string resolve_profile_name(const Config& config, const std::optional<std::string>& flag) {
  if (flag) return *flag;
  if (auto v = env_nonempty("QUORVANTA_PROFILE")) return *v;
  if (config.default_profile) return *config.default_profile;
  return "prod";
}

std::string resolve_url(const std::optional<std::string>& profile_value, const char* env_name,
                        std::string_view default_url) {
  std::string url;
  if (auto v = env_nonempty(env_name)) {
    url = std::move(*v);
  } else if (profile_value && !profile_value->empty()) {
    url = *profile_value;
  } else {
    url = default_url;
  }
  while (url.ends_with('/')) url.pop_back();
  return url;
}

ServiceUrls resolve_service_urls(const Config& config, const std::string& profile) {
  const Profile* p = find_profile(config, profile);
  auto pick = [&](std::optional<std::string> Profile::*field, const char* env_name,
                  std::string_view default_url) {
    // A missing profile gives no profile value, so only the environment and the default remain.
    return resolve_url(p != nullptr ? (*p).*field : std::nullopt, env_name, default_url);
  };
  ServiceUrls urls;
  for (const auto& service : SERVICES) {
    // Each row of SERVICES fills its own member through a pointer-to-member, so a service added to
    // the table is resolved here with no other change.
    urls.*service.member = pick(service.profile_field, service.env, service.default_url);
  }
  return urls;
}

std::optional<std::string> resolve_project(const Config& config, const std::string& profile) {
  return env_then_profile("QUORVANTA_PROJECT", config, profile, &Profile::project);
}

std::optional<std::string> resolve_tenant_id(const Config& config, const std::string& profile) {
  return env_then_profile("QUORVANTA_TENANT_ID", config, profile, &Profile::tenant_id);
}

const ServiceInfo* find_service(std::string_view name) {
  // The alias is rewritten before the search, so "auth" and "identity" find the same row.
  if (name == "auth") name = "identity";
  for (const auto& service : SERVICES) {
    if (service.name == name) return &service;
  }
  return nullptr;
}

std::optional<std::string> ServiceUrls::by_name(std::string_view name) const {
  const ServiceInfo* service = find_service(name);
  if (service == nullptr) return std::nullopt;
  // Unknown names give no value; a known one gives a copy of its resolved URL.
  return this->*service->member;
}

std::vector<std::string> ServiceUrls::all() const {
  std::vector<std::string> urls;
  urls.reserve(SERVICES.size());
  for (const ServiceInfo& service : SERVICES) urls.push_back(this->*service.member);
  return urls;
}

}  // namespace quorvanta
