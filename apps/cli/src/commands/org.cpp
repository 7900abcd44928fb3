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
#include "token_cache.hpp"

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
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return DEFAULT_LIFETIME;
    }
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return DEFAULT_LIFETIME;
}

Task org_list(const Context& ctx) {
  const ApiClient identity = ctx.api(ctx.urls.identity);
  auto answer = co_await services::list_organizations(identity);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, *answer, ColumnSet(ORG_COLUMNS));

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

}  // namespace

Task org_switch(const Context& ctx, const std::string& org_id) {
  auto credential = get_credential(ctx.profile);
  if (!credential) co_return std::unexpected(credential.error());
  if (!*credential)
    co_return std::unexpected(CliError::auth("not logged in; run `quorvanta auth login`"));
  if (std::holds_alternative<ApiKeyCredential>(**credential)) {
    co_return std::unexpected(CliError::usage(fmt::format(
        "API keys are bound to a single organization; create a separate key for org {}", org_id)));
  }
  auto changed = [&] {
    return CliError::other(fmt::format(
        "the login of profile '{}' changed while switching; nothing was stored", ctx.profile));
  };

  // The whole switch is one critical section of the profile's session, as a
  // renewal is: the switch answers a new refresh token in place of the one
  // it started from, so a renewal or another switch beside it would send a
  // spent one.
  auto locking = lock_token_cache(ctx.profile);
  auto lock = co_await std::move(locking);
  if (!lock) co_return std::unexpected(lock.error());

  // The bearer token first: renewing it may rotate the stored refresh token,
  // and the switch starts from the login as that leaves it.
  auto obtain = ensure_access_token_held(*ctx.tokens, *lock, UnixClock(unix_now));
  auto bearer = co_await std::move(obtain);
  if (!bearer) co_return std::unexpected(bearer.error());
  auto started = get_credential(ctx.profile);
  if (!started) co_return std::unexpected(started.error());
  const auto* oauth = *started ? std::get_if<OauthCredential>(&**started) : nullptr;
  if (oauth == nullptr) co_return std::unexpected(changed());

  // The request carries the token just obtained: asking the provider again
  // would renew a short-lived token a second time, inside the switch.
  auto tokens = std::make_shared<TokenProvider>(*ctx.tokens);
  tokens->bearer = *bearer;
  ApiClient identity = ctx.api(ctx.urls.identity);
  identity.tokens = tokens;
  auto answer = co_await services::switch_organization(identity, oauth->client_id, org_id);
  if (!answer) {
    if (answer.error().kind() == CliError::Kind::Auth) {
      // The service refused the token: the next command must not send it again.
      auto cached = load_cached_token(ctx.profile);
      if (cached && *cached && (*cached)->access_token == *bearer) {
        (void)remove_cached_token(*lock);
      }
    }
    co_return std::unexpected(answer.error());
  }

  auto access_token = string_member(*answer, "access_token");
  if (!access_token)
    co_return std::unexpected(CliError::other("switch response missing access_token"));
  const std::string org = token_org_id(*access_token).value_or(org_id);
  std::optional<StoredCredential> login;
  if (auto refresh_token = string_member(*answer, "refresh_token")) {
    login = OauthCredential{oauth->client_id, std::move(*refresh_token), org};
  }
  const CachedToken token{*access_token, wrapping_add(unix_now(), lifetime_of(*answer)), org,
                          string_member(*answer, "scope")};

  // Stored only over the login the switch started from: a logout or another
  // login while the request was out must not be undone by its answer.
  auto stored = store_session(*lock, SessionChange{**started, login, token});
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored) co_return std::unexpected(changed());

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
  co_return co_await std::visit(Overloaded{
                                    [&](cli::OrgList) { return org_list(ctx); },
                                    [&](cli::OrgView& view) { return org_view(ctx, view.id); },
                                    [&](cli::OrgSwitch& sw) { return org_switch(ctx, sw.id); },
                                },
                                cmd);
}

}  // namespace quorvanta
