// Which profile, service URLs, project and tenant a command works with:
// command line, then environment, then the profile, then the built-in default.

#include <cstdlib>

#include "config.hpp"
#include "text.hpp"

namespace quorvanta {

namespace {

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
  if (const Profile* p = find_profile(config, profile)) return (*p).*field;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (!is_valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> env_nonempty(const char* name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool env_flag(const char* name) {
  auto v = env_var(name);
  return v && (*v == "1" || *v == "on" || *v == "yes" || *v == "true");
}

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
    return resolve_url(p != nullptr ? (*p).*field : std::nullopt, env_name, default_url);
  };
  ServiceUrls urls;
  urls.identity = pick(&Profile::identity_url, "QUORVANTA_IDENTITY_URL", DEFAULT_IDENTITY_URL);
  urls.registry = pick(&Profile::registry_url, "QUORVANTA_REGISTRY_URL", DEFAULT_REGISTRY_URL);
  urls.build = pick(&Profile::build_url, "QUORVANTA_BUILD_URL", DEFAULT_BUILD_URL);
  urls.storage = pick(&Profile::storage_url, "QUORVANTA_STORAGE_URL", DEFAULT_STORAGE_URL);
  urls.billing = pick(&Profile::billing_url, "QUORVANTA_BILLING_URL", DEFAULT_BILLING_URL);
  urls.monitor = pick(&Profile::monitor_url, "QUORVANTA_MONITOR_URL", DEFAULT_MONITOR_URL);
  urls.audit = pick(&Profile::audit_url, "QUORVANTA_AUDIT_URL", DEFAULT_AUDIT_URL);
  urls.lobby = pick(&Profile::lobby_url, "QUORVANTA_LOBBY_URL", DEFAULT_LOBBY_URL);
  urls.git = pick(&Profile::git_url, "QUORVANTA_GIT_URL", DEFAULT_GIT_URL);
  return urls;
}

std::optional<std::string> resolve_project(const Config& config, const std::string& profile) {
  return env_then_profile("QUORVANTA_PROJECT", config, profile, &Profile::project);
}

std::optional<std::string> resolve_tenant_id(const Config& config, const std::string& profile) {
  return env_then_profile("QUORVANTA_TENANT_ID", config, profile, &Profile::tenant_id);
}

std::optional<std::string> ServiceUrls::by_name(std::string_view name) const {
  if (name == "identity" || name == "auth") return identity;
  if (name == "registry") return registry;
  if (name == "build") return build;
  if (name == "storage") return storage;
  if (name == "billing") return billing;
  if (name == "monitor") return monitor;
  if (name == "audit") return audit;
  if (name == "lobby") return lobby;
  if (name == "git") return git;
  return std::nullopt;
}

}  // namespace quorvanta
