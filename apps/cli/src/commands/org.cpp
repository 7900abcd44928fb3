/*
 * Runs the org subcommands: it lists and views organizations from the identity service, and
 * switches the active organization of a browser-login session. run_org_command hands the parsed
 * variant to one handler, and each handler returns the first failed request's error unchanged. A
 * switch turns away API-key logins, then gives switch_session a request callback that receives a
 * bearer token and the login. send_switch turns the service's answer into a cached token, whose
 * org comes from the new token's claim and whose expiry is now plus expires_in, together with any
 * refresh token that came back.
 */
#include "commands/org.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/session_store.hpp"
#include "auth/token_provider.hpp"
#include "commands/handler.hpp"
#include "config_files.hpp"
#include "services/identity.hpp"

namespace quorvanta {

namespace {

using nlohmann::json;

// "expires_in" counts only as an integer within the signed 64-bit range;
// anything else leaves the default lifetime.
std::int64_t lifetime_of(const json& answer) {
  constexpr std::int64_t DEFAULT_LIFETIME = 3600;
  if (!answer.is_object()) return DEFAULT_LIFETIME;
  auto it = answer.find("expires_in");
  if (it == answer.end()) return DEFAULT_LIFETIME;
  // Parsing stores non-negative JSON integers as unsigned, so a plain 3600 arrives here; a value
  // above INT64_MAX, such as 2^63, falls back to 3600 instead of wrapping to a negative.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return DEFAULT_LIFETIME;
    }
    return static_cast<std::int64_t>(value);
  }
  // Only signed integers get here, for parsed input the negatives such as -5, which are returned
  // as they are; a float like 3600.0 fails both tests and gets the default.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return DEFAULT_LIFETIME;
}

Task org_list(const Context& ctx) {
  const ApiClient identity = ctx.api(ctx.urls.identity);
  auto answer = co_await services::list_organizations(identity);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, *answer, ColumnSet(ORG_COLUMNS));

  // The org is looked up after the list is already rendered, and its absence shows as "unknown"
  // instead of failing the command.
  const auto current = co_await ctx.current_org();
  const std::string active = current.value_or("unknown");
  print_guidance(
      ctx,

      fmt::format("{} organization(s); active org is {}.", list_count(*answer), active),
      {"quorvanta org switch <id>    \u2014 change the active org (browser-login sessions only)",
       "quorvanta project list       \u2014 list projects in the active org",
       "quorvanta app list           \u2014 list deployments in the active org"},
      {"The active org is fixed in your token; API keys are single-org by design."});
  co_return Result{};
}

Task org_view(const Context& ctx, const std::string& id) {
  const ApiClient identity = ctx.api(ctx.urls.identity);
  auto answer = co_await services::get_organization(identity, id);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, *answer, ColumnSet(ORG_COLUMNS));
  co_return Result{};
}

// The switch request itself, with the bearer token it is given.
boost::asio::awaitable<std::expected<SwitchAnswer, CliError>> send_switch(const Context& ctx,
                                                                          std::string org_id,
                                                                          std::string bearer,
                                                                          OauthCredential login) {
  // The provider is copied, so the bearer set below applies only to this one client and leaves
  // ctx.tokens untouched.
  auto tokens = std::make_shared<TokenProvider>(*ctx.tokens);
  tokens->bearer = std::move(bearer);
  ApiClient identity = ctx.api(ctx.urls.identity);
  identity.tokens = tokens;
  auto answer = co_await services::switch_organization(identity, login.client_id, org_id);
  if (!answer) co_return std::unexpected(answer.error());
  auto access_token = string_member(*answer, "access_token");
  // Without an access token there is nothing to cache, so the whole switch fails rather than
  // storing a partial answer.
  if (!access_token) {
    co_return std::unexpected(CliError::other("switch response missing access_token"));
  }
  // The org recorded is the one claimed inside the new token; the requested id is used only when
  // no claim can be read from it.
  const std::string org = token_org_id(*access_token).value_or(org_id);
  // Expiry is now plus the lifetime: with a clock of 1000 and expires_in 3600 it is 4600, and with
  // no usable expires_in it is 1000 + 3600 as well.
  CachedToken token{*access_token, wrapping_add(unix_now(), lifetime_of(*answer)), org,
                    string_member(*answer, "scope")};
  co_return SwitchAnswer{std::move(token), string_member(*answer, "refresh_token")};
}

}  // namespace

Task org_switch(const Context& ctx, const std::string& org_id) {
  // There are two ways to fail: an error reading the stored credentials, and an empty result,
  // which means this profile has no login.
  auto credential = get_credential(ctx.profile);
  if (!credential) co_return std::unexpected(credential.error());
  if (!*credential)
    co_return std::unexpected(CliError::auth("not logged in; run `quorvanta auth login`"));
  // Only OAuth logins can switch; an API key is refused as a usage error before any request is
  // sent.
  if (std::holds_alternative<ApiKeyCredential>(**credential)) {
    co_return std::unexpected(CliError::usage(fmt::format(
        "API keys are bound to a single organization; create a separate key for org {}", org_id)));
  }
  // The request carries the bearer token the switch obtained under the
  // session lock: asking the provider again would renew a short-lived token
  // a second time, inside the switch.
  SwitchRequest request = [&ctx, &org_id](std::string bearer, OauthCredential login) {
    // The lambda captures ctx and org_id by reference; this holds because the switch is awaited
    // inside this frame, while both are still alive.
    return send_switch(ctx, org_id, std::move(bearer), std::move(login));
  };
  auto switching = switch_session(*ctx.tokens, std::move(request));
  auto switched = co_await std::move(switching);
  if (!switched) co_return std::unexpected(switched.error());
  // The org that switch_session reports is preferred; the requested id fills in only when it
  // reports none.
  const std::string org = switched->org_id.value_or(org_id);

  // The sentence is printed only for human output, while the org_id object goes to render_value in
  // every format.
  if (ctx.output == OutputFormat::Human) {
    print_line(fmt::format("Switched active organization to {}.", org));
  }
  render_value(ctx.output, json{{"org_id", org}});
  print_guidance(ctx, "All subsequent commands now operate on this organization.",
                 {"quorvanta project list   \u2014 see projects here",
                  "quorvanta app list       \u2014 see deployments here"},
                 {});
  co_return Result{};
}

Task run_org_command(cli::OrgCmd cmd, const Context& ctx) {
  // Each branch returns its handler's task without awaiting it; the single co_await outside the
  // visit then runs whichever task was chosen.
  co_return co_await std::visit(Overloaded{
                                    [&](cli::OrgList) { return org_list(ctx); },
                                    [&](cli::OrgView& view) { return org_view(ctx, view.id); },
                                    [&](cli::OrgSwitch& sw) { return org_switch(ctx, sw.id); },
                                },
                                cmd);
}

}  // namespace quorvanta
