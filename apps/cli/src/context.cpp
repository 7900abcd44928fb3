/*
 * Builds a command's Context from config.toml, the global flags and the environment, and gives
 * commands an API client, the session's organization and a session refresh on top of it. create
 * resolves the profile before anything else; the token provider it builds shares the context's
 * HTTP client and identity URL, and api, current_org and refresh_session all go through that one
 * provider.
 */
#include "context.hpp"

#include <unistd.h>

#include "auth/session_store.hpp"
#include "auth/token_provider.hpp"
#include "cli/cli.hpp"

namespace quorvanta {

std::expected<Context, CliError> Context::create(const cli::Cli& cli, OutputFormat output) {
  auto config = load_config();
  if (!config) return std::unexpected(config.error());

  Context ctx;
  // The profile is resolved first because the URL, project and tenant lookups below read that
  // profile's entries.
  ctx.profile = resolve_profile_name(*config, cli.global.profile);
  ctx.urls = resolve_service_urls(*config, ctx.profile);
  ctx.project = resolve_project(*config, ctx.profile);
  ctx.tenant_id = resolve_tenant_id(*config, ctx.profile);

  ctx.output = output;

  // The terminal test is made only when neither the flag nor the variable decides.
  ctx.no_input =
      cli.global.no_input || env_flag("QUORVANTA_NO_INPUT") || !platform::stdin_is_terminal();
  ctx.quiet = cli.global.quiet || env_flag("QUORVANTA_QUIET");

  auto client = http::HttpClient::create();
  if (!client)
    return std::unexpected(CliError::other("cannot build HTTP client: " + client.error()));
  ctx.http = *client;
  ctx.tokens = std::make_shared<const TokenProvider>(
      TokenProvider{ctx.profile, ctx.urls.identity, ctx.http, write_stderr});
  return ctx;
}

ApiClient Context::api(std::string base_url) const {
  // Each client shares the context's tenant, token provider and HTTP client, and gets every
  // service URL.
  return ApiClient{std::move(base_url), tenant_id, tokens, http, urls.all()};
}

boost::asio::awaitable<std::optional<std::string>> Context::current_org() const {
  auto token = co_await ensure_access_token(*tokens);
  if (!token) co_return std::nullopt;
  co_return token_org_id(*token);
}

boost::asio::awaitable<bool> Context::refresh_session() const {
  if (!drop_cached_token(*tokens)) co_return false;
  auto token = co_await ensure_access_token(*tokens);
  co_return token.has_value();
}

void print_guidance(const Context& ctx, const std::optional<std::string>& summary,
                    const std::vector<std::string>& next_steps,
                    const std::vector<std::string>& notes) {
  print_footer(ctx.quiet, summary, next_steps, notes);
}

}  // namespace quorvanta
