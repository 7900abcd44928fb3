/*
 * Implements `auth` logout, status, whoami and refresh, and routes login to auth_login.
 * run_auth_command visits the parsed subcommand. Logout and status work only on the locally stored
 * login and cached token and are wrapped with ready() to fit the awaitable result, while whoami
 * and refresh await network calls. seconds_left turns a cached token's expiry into the clamped
 * countdown that status shows.
 */
#include "commands/auth.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/request.hpp"
#include "auth/claims.hpp"
#include "auth/session_store.hpp"
#include "auth/token_provider.hpp"
#include "commands/auth_login.hpp"
#include "commands/handler.hpp"
#include "config_files.hpp"
#include "services/identity.hpp"
#include "token_cache.hpp"

namespace quorvanta {

namespace {

using nlohmann::json;

// The "method" shown for a stored login, and its client id.
std::pair<std::string, std::string> describe_credential(const StoredCredential& credential) {
  // Any credential that is not OAuth is read as an API key; std::get throws if the variant holds
  // another alternative.
  if (const auto* oauth = std::get_if<OauthCredential>(&credential)) {
    return {"browser (oauth)", oauth->client_id};
  }
  return {"api key", std::get<ApiKeyCredential>(credential).client_id};
}

}  // namespace

std::int64_t seconds_left(std::int64_t expires_at, std::int64_t now) {
  // Example: expires_at 100 and now 160 give 0 rather than -60.
  if (expires_at <= now) return 0;
  // Compared first, then subtracted unsigned: the difference of two far
  // apart values does not fit in 64 signed bits, and must not wrap into a
  // countdown.
  const std::uint64_t difference =
      static_cast<std::uint64_t>(expires_at) - static_cast<std::uint64_t>(now);
  // Example: expires_at INT64_MAX and now INT64_MIN differ by 2^64-1, which is clamped to
  // INT64_MAX.
  constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(difference, MAX));
}

boost::asio::awaitable<Result> run_auth_command(cli::AuthCmd cmd, const Context& ctx) {
  co_return co_await std::visit(
      Overloaded{
          [&](cli::LoginArgs& args) { return auth_login(ctx, std::move(args)); },
          [&](cli::AuthLogout) { return ready(auth_logout(ctx)); },
          [&](cli::AuthStatus) { return ready(auth_status(ctx)); },
          [&](cli::AuthWhoami) { return auth_whoami(ctx); },
          [&](cli::AuthRefresh) { return auth_refresh(ctx); },
      },
      cmd.command);
}

Result auth_logout(const Context& ctx) {
  // removed says whether anything was stored, so a second logout still succeeds and reports that
  // nothing was there.
  auto removed = remove_credential(ctx.profile);
  if (!removed) return std::unexpected(removed.error());
  if (ctx.output == OutputFormat::Human) {
    print_line(*removed ? fmt::format("Logged out of profile '{}'.", ctx.profile)
                        : fmt::format("No credentials stored for profile '{}'.", ctx.profile));
  }
  // Rendered in every format, after the human line when there is one.
  render_value(ctx.output, json{{"logged_out", *removed}, {"profile", ctx.profile}});
  return {};
}

Result auth_status(const Context& ctx) {
  auto credential = get_credential(ctx.profile);
  if (!credential) return std::unexpected(credential.error());
  auto token = load_cached_token(ctx.profile);
  if (!token) return std::unexpected(token.error());
  const std::int64_t now = unix_now();

  // Every key starts out present with null, so JSON output keeps one shape whether or not a login
  // or token exists.
  json status = {
      {"profile", ctx.profile},
      {"logged_in", credential->has_value()},
      {"method", nullptr},
      {"client_id", nullptr},
      {"identity_url", ctx.urls.identity},
      {"org_id", nullptr},
      {"token_expires_in_secs", nullptr},
      {"scope", nullptr},
  };
  if (*credential) {
    auto [method, client_id] = describe_credential(**credential);
    status["method"] = method;
    status["client_id"] = client_id;
  }
  // Filled from the cache on its own, so a cached token without a stored login still shows its
  // org, expiry and scope.
  if (*token) {
    status["org_id"] = optional_text((*token)->org_id);
    status["token_expires_in_secs"] = seconds_left((*token)->expires_at, now);
    status["scope"] = optional_text((*token)->scope);
  }

  // The hints print only when there is no stored login, before the status table.
  if (!*credential) {
    if (ctx.output == OutputFormat::Human) {
      print_line(
          fmt::format("Not logged in for profile '{}'. Run `quorvanta auth login`.", ctx.profile));
    }
    print_guidance(ctx, std::nullopt,
                   {"quorvanta auth login              \u2014 browser sign-in",
                    "quorvanta auth login --with-token \u2014 API-key sign-in (headless/agents)"},
                   {});
  }
  render_value(ctx.output, status, ColumnSet(AUTH_STATUS_COLUMNS));
  return {};
}

boost::asio::awaitable<Result> auth_whoami(const Context& ctx) {
  const ApiClient identity = ctx.api(ctx.urls.identity);
  auto request = services::get_current_user(identity);
  auto user = co_await std::move(request);
  if (!user) co_return std::unexpected(user.error());
  render_value(ctx.output, *user, ColumnSet(USER_COLUMNS));
  co_return Result{};
}

boost::asio::awaitable<Result> auth_refresh(const Context& ctx) {
  // The login is read first, as every command that needs it reads it: one
  // that cannot be read fails before anything is changed.
  if (auto login = get_credential(ctx.tokens->profile); !login) {
    co_return std::unexpected(login.error());
  }
  // Drops only the cached token; the stored login stays, and ensure_access_token then obtains a
  // fresh token.
  if (auto removed = drop_cached_token(*ctx.tokens); !removed) {
    co_return std::unexpected(removed.error());
  }
  auto obtain = ensure_access_token(*ctx.tokens);
  auto token = co_await std::move(obtain);
  if (!token) co_return std::unexpected(token.error());
  // The org shown is read from the new token's claims and is null when it has none.
  const std::optional<std::string> org_id = token_org_id(*token);

  if (ctx.output == OutputFormat::Human) print_line("Access token refreshed.");
  render_value(ctx.output, json{{"org_id", optional_text(org_id)}, {"refreshed", true}});
  co_return Result{};
}

}  // namespace quorvanta
