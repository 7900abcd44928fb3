/*
 * Handles `config`: showing the profile in effect, listing stored profiles, choosing the default,
 * and setting a service URL for a profile. Reads go through load_config. Writes go through
 * update_config with a lambda that edits the Config, and each write first checks the profile name
 * with check_profile_name_to_store. In human output, write commands print a confirmation line
 * before render_value.
 */
#include "commands/config_cmd.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands/handler.hpp"
#include "config.hpp"

namespace quorvanta {

namespace {

using nlohmann::json;

}  // namespace

// Shows what the context resolved, not what the file holds.
Result config_show(const Context& ctx) {
  json shown = {{"profile", ctx.profile}, {"default_project", optional_text(ctx.project)}};
  // One key per SERVICES entry, read from ctx.urls through the entry's pointer to member. A
  // service added to SERVICES appears here without further changes.
  for (const auto& service : SERVICES) {
    shown[std::string(service.profile_key)] = ctx.urls.*service.member;
  }
  render_value(ctx.output, shown, ColumnSet(CONFIG_COLUMNS));
  return {};
}

Result config_profile_list(const Context& ctx) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());
  json names = json::array();
  // Only profile names are listed; their settings stay out of the output.
  for (const auto& [name, profile] : config->profiles) names.push_back(name);
  render_value(ctx.output,
               {{"default_profile", optional_text(config->default_profile)}, {"profiles", names}});
  return {};
}

Result config_profile_use(const Context& ctx, const std::string& name) {
  // An invalid name returns before the config file is read or written.
  if (auto named = check_profile_name_to_store(name); !named) return named;
  auto saved = update_config([&](Config& config) -> Result {
    config.default_profile = name;
    // try_emplace adds an empty profile only when the name is new, so an existing profile keeps
    // its URLs and the default always names a stored profile.
    config.profiles.try_emplace(name);
    return {};
  });
  if (!saved) return saved;
  if (ctx.output == OutputFormat::Human) {
    print_line(fmt::format("Default profile set to '{}'.", name));
  }
  render_value(ctx.output, {{"default_profile", name}});
  return {};
}

Result config_set_url(const Context& ctx, const std::string& name, const std::string& service,
                      const std::string& url) {
  if (auto named = check_profile_name_to_store(name); !named) return named;
  // Checked before the file is touched: an unknown service changes nothing.
  const ServiceInfo* known = find_service(service);
  if (known == nullptr) {
    std::string names;
    // Builds the choices for the error by joining service names with "|", e.g.
    // "identity|registry|build".
    for (const auto& s : SERVICES) names += (names.empty() ? "" : "|") + std::string(s.name);
    return std::unexpected(
        CliError::usage(fmt::format("unknown service '{}' ({})", service, names)));
  }
  auto saved = update_config([&](Config& config) -> Result {
    // operator[] creates the profile if it is missing. The pointer to member picks the URL field
    // for the known service.
    config.profiles[name].*known->profile_field = url;
    return {};
  });
  if (!saved) return saved;
  if (ctx.output == OutputFormat::Human) {
    print_line(fmt::format("Set {} URL for profile '{}' to {}.", service, name, url));
  }
  render_value(ctx.output, {{"profile", name}, {"service", service}, {"url", url}});
  return {};
}

boost::asio::awaitable<Result> run_config_command(cli::ConfigCmd cmd, const Context& ctx) {
  // Handles the nested profile variant; passed as an overload to the outer visit below.
  auto profile = [&](cli::ConfigProfileCmd& profile_cmd) {
    return std::visit(Overloaded{
                          [&](cli::ProfileList) { return config_profile_list(ctx); },
                          [&](cli::ProfileUse& use) { return config_profile_use(ctx, use.name); },
                          [&](cli::ProfileSetUrl& set) {
                            return config_set_url(ctx, set.name, set.service, set.url);
                          },
                      },
                      profile_cmd.command);
  };
  // The handlers are synchronous; the coroutine only gives `config` the same awaitable signature
  // the dispatcher expects.
  co_return std::visit(Overloaded{[&](cli::ConfigShow) { return config_show(ctx); }, profile},
                       cmd.command);
}

}  // namespace quorvanta
