/*
 * Signs a profile in, either with an API key exchanged through a client-credentials grant or
 * through a browser authorization-code flow with PKCE and a loopback callback. auth_login checks
 * the profile name and chooses the path: --with-token, --client-id or a non-empty
 * QUORVANTA_API_KEY selects the key path, and --browser alongside any of them is a usage error.
 * The key path stores only the credential and leaves the first token to the next command. The
 * browser path requires a refresh token and stores the credential and the cached token together
 * through sign_in. Both paths finish through print_login_result.
 */
#include "commands/auth_login.hpp"

#include <optional>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "auth/callback_listener.hpp"
#include "auth/claims.hpp"
#include "auth/grants.hpp"
#include "auth/pkce.hpp"
#include "auth/session_store.hpp"
#include "auth/token_provider.hpp"
#include "config.hpp"
#include "config_files.hpp"
#include "http/encoding.hpp"
#include "platform/browser.hpp"
#include "platform/terminal.hpp"
#include "resolve.hpp"
#include "text.hpp"
#include "token_cache.hpp"

namespace quorvanta {

namespace {

using Result = std::expected<void, CliError>;
using nlohmann::json;

constexpr std::string_view API_KEY_PROMPT = "Enter API key (client_id:client_secret): ";
constexpr std::string_view API_KEY_FORM_ERROR =
    "API key must be in the form client_id:client_secret";

// The confirmation line (human format only), the result object and the footer.
void print_login_result(const Context& ctx, const json& result, const std::string& human_line,
                        std::string summary) {
  if (ctx.output == OutputFormat::Human) print_line(human_line);
  render_value(ctx.output, result, ColumnSet(LOGIN_COLUMNS));
  print_guidance(ctx, std::move(summary), login_next_steps(), {});
}

// A non-empty QUORVANTA_API_KEY both chooses the API-key login and carries the key.
std::optional<std::string> api_key_from_env() {
  // Read again on each call; auth_login and resolve_api_key each consult it.
  return env_nonempty("QUORVANTA_API_KEY");
}

}  // namespace

std::vector<std::string> login_next_steps() {
  return {
      "quorvanta auth whoami  \u2014 confirm the signed-in user",
      "quorvanta org list     \u2014 list your organizations",
      "quorvanta app list     \u2014 list deployments in the active org",
      "quorvanta auth status  \u2014 see token expiry and scopes",
  };
}

std::expected<ApiKey, CliError> parse_api_key(std::string_view text) {
  auto colon = text.find(':');
  // Both sides must be non-empty, so ":s", "c:" and "cs" are rejected; the split is at the first
  // colon, so "c:s:t" gives id c and secret s:t.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
    return std::unexpected(CliError::usage(std::string(API_KEY_FORM_ERROR)));
  }
  return ApiKey{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

std::expected<ApiKey, CliError> resolve_api_key(const cli::LoginArgs& args, const Context& ctx) {
  // Flags are used only when both are given; with --client-id alone, the key comes from the
  // environment or the prompt.
  if (args.client_id && args.client_secret) return ApiKey{*args.client_id, *args.client_secret};
  if (auto key = api_key_from_env()) return parse_api_key(*key);
  // When input is disabled and neither flags nor the environment supply a key, this is a usage
  // error rather than a prompt.
  if (ctx.no_input) {
    return std::unexpected(CliError::usage(
        "no API key provided; set QUORVANTA_API_KEY=client_id:client_secret or pass "
        "--client-id/--client-secret"));
  }
  auto line = platform::read_hidden_line(API_KEY_PROMPT);
  if (!line) return std::unexpected(CliError::other("cannot read input: " + line.error()));
  // Surrounding whitespace, including Unicode spaces, is trimmed before the split, e.g. a trailing
  // space from a paste.
  return parse_api_key(http::trim_unicode_space(*line));
}

boost::asio::awaitable<Result> auth_login(const Context& ctx, cli::LoginArgs args) {
  // A name the login could not be stored under fails before any prompt or sign-in.
  if (auto named = check_profile_name(ctx.profile); !named) co_return named;
  // Any API-key signal selects this path, even without --with-token.
  const bool use_api_key = args.with_token || args.client_id.has_value() || api_key_from_env();
  if (!use_api_key) {
    auto login = browser_login(ctx, std::move(args));
    co_return co_await std::move(login);
  }
  // Checked only on the key path; --browser on its own goes to browser_login above.
  if (args.browser) {
    co_return std::unexpected(CliError::usage("choose one of --browser or --with-token"));
  }
  auto login = api_key_login(ctx, std::move(args));
  co_return co_await std::move(login);
}

boost::asio::awaitable<Result> api_key_login(const Context& ctx, cli::LoginArgs args) {
  // The login is stored in one folder and drops the token cached in the
  // other: both must be there before a key is asked for or sent.
  if (auto dirs = find_user_dirs(); !dirs) co_return dirs;
  auto key = resolve_api_key(args, ctx);
  if (!key) co_return std::unexpected(key.error());
  // Plain locals (no structured binding) live safely across the suspension below.
  const std::string client_id = std::move(key->first);
  const std::string client_secret = std::move(key->second);

  std::string identity_url = ctx.urls.identity;
  // The copies go into the exchange, so client_id and client_secret stay intact for the stored
  // credential and the result.
  std::string id_copy = client_id;
  std::string secret_copy = client_secret;
  auto exchange = client_credentials_token(std::move(identity_url), std::move(id_copy),
                                           std::move(secret_copy), *ctx.http);
  auto response = co_await std::move(exchange);
  if (!response) co_return std::unexpected(response.error());

  // The token just obtained is not cached: the next command runs its own grant.
  ApiKeyCredential credential{client_id, client_secret};
  // Stored only after the exchange succeeds, so a rejected key never replaces the profile's login.
  if (auto stored = store_credential(ctx.profile, std::move(credential)); !stored) {
    co_return std::unexpected(stored.error());
  }
  // "unknown" is printed in place of the org when the token's claims carry none.
  const std::optional<std::string> org_id = token_org_id(response->access_token);

  json result = {
      {"profile", ctx.profile},
      {"method", "api_key"},
      {"client_id", client_id},
      {"org_id", optional_text(org_id)},
      {"scope", optional_text(response->scope)},
  };
  print_login_result(ctx, result,
                     fmt::format("Logged in to profile '{}' with API key (org {}).", ctx.profile,
                                 org_id.value_or("unknown")),
                     "API-key session ready (can carry :manage scopes; single-org).");
  co_return Result{};
}

boost::asio::awaitable<Result> browser_login(const Context& ctx, cli::LoginArgs args) {
  // Checked before any folder lookup or listener, so a headless run fails without side effects.
  if (ctx.no_input) {
    co_return std::unexpected(
        CliError::usage("browser login needs an interactive session; use `quorvanta auth login "
                        "--with-token` for headless/agent use"));
  }
  // The sign-in ends in both folders: both must be there before the browser opens.
  if (auto dirs = find_user_dirs(); !dirs) co_return dirs;

  auto executor = co_await boost::asio::this_coro::executor;
  // The listener is bound before the URL is built, because the redirect URI carries its port.
  auto listener = open_callback_listener(executor);
  if (!listener) co_return std::unexpected(listener.error());
  boost::system::error_code ec;
  const auto local = listener->local_endpoint(ec);
  if (ec) co_return std::unexpected(CliError::other("cannot read local addr: " + ec.message()));
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", local.port());

  // The verifier stays in this frame and is sent only at the code exchange; the authorize URL
  // carries just its challenge.
  auto verifier = random_urlsafe(64);
  if (!verifier) co_return std::unexpected(verifier.error());
  auto challenge = pkce_challenge(*verifier);
  if (!challenge) co_return std::unexpected(challenge.error());
  // state ties the callback to this sign-in; both the wait and check_callback compare against it.
  auto state = random_urlsafe(24);
  if (!state) co_return std::unexpected(state.error());

  const std::string url =
      authorize_url(ctx.urls.identity, redirect_uri, *challenge, *state, args.org, args.scope);
  // Shown in every format and even when quiet: without it a user whose
  // browser does not open has no way to sign in.
  write_stderr("Opening your browser to sign in\u2026\n");
  write_stderr(fmt::format("If it doesn't open, visit:\n  {}\n\n", escape_line(url)));
  platform::open_browser(url);  // the printed URL is the fallback

  // The wait closes the listener when it ends, however it ends.
  auto wait = wait_for_callback_within(*listener, *state, CALLBACK_DEADLINE);
  auto callback = co_await std::move(wait);
  if (!callback) co_return std::unexpected(callback.error());
  // Turns the callback into the authorization code, or into an error.
  auto code = check_callback(*callback, *state);
  if (!code) co_return std::unexpected(code.error());

  std::string identity_url = ctx.urls.identity;
  std::string client_id(OAUTH_CLIENT_ID);
  auto exchange =
      authorization_code_token(*ctx.http, std::move(identity_url), std::move(*code), redirect_uri,
                               std::move(client_id), std::move(*verifier));
  auto response = co_await std::move(exchange);
  if (!response) co_return std::unexpected(response.error());
  // Without a refresh token the login could not renew itself, so nothing is stored.
  if (!response->refresh_token) {
    co_return std::unexpected(
        CliError::auth("identity did not return a refresh token (offline_access scope missing)"));
  }

  const std::optional<std::string> org_id = token_org_id(response->access_token);
  CachedToken token;
  token.access_token = response->access_token;
  // The expiry is absolute Unix seconds: now plus expires_in, or plus BROWSER_TOKEN_LIFETIME when
  // the answer has none.
  token.expires_at =
      wrapping_add(unix_now(), response->expires_in.value_or(BROWSER_TOKEN_LIFETIME));
  token.org_id = org_id;
  token.scope = response->scope;
  // A new login replaces whatever is stored.
  auto storing = sign_in(
      ctx.profile, OauthCredential{std::string(OAUTH_CLIENT_ID), *response->refresh_token, org_id},
      std::move(token), write_stderr);
  // Awaited before any output, so a failed store prints no success line.
  if (auto stored = co_await std::move(storing); !stored) {
    co_return std::unexpected(stored.error());
  }

  json result = {
      {"profile", ctx.profile},
      {"method", "browser"},
      {"org_id", optional_text(org_id)},
      {"scope", optional_text(response->scope)},
  };
  // Unlike the key path, the result has no client_id, because the browser flow always uses
  // OAUTH_CLIENT_ID.
  print_login_result(
      ctx, result,
      fmt::format("Logged in to profile '{}' (org {}).", ctx.profile, org_id.value_or("unknown")),
      "Browser session ready (refresh token stored; :manage scopes need an API key instead).");
  co_return Result{};
}

}  // namespace quorvanta
