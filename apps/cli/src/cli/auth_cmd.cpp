#include "cli/auth_cmd.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace quorvanta::cli {

namespace {

constexpr std::string_view AUTH_EXAMPLES =
    "EXAMPLES\n"
    "quorvanta auth login                              # browser sign-in (default)\n"
    "quorvanta auth login --org <org_id>              # browser sign-in, pre-select an org\n"
    "quorvanta auth login --with-token                # paste/pipe an API key "
    "(client_id:client_secret)\n"
    "QUORVANTA_API_KEY=cid:secret quorvanta auth login --with-token --no-input   # "
    "headless/agent\n"
    "quorvanta auth status                            # logged in? org? token expiry? scopes?\n"
    "quorvanta auth whoami                            # the authenticated user\n"
    "\n"
    "Use an API key when you need `:manage` (destructive) actions — browser tokens omit those "
    "scopes.";

Command login_command() {
  return Command("login")
      .set_about("Sign in. Default opens a browser; `--with-token` uses an API key")
      // The API key never comes through an option: --with-token is a plain flag.
      .arg(Arg::flag("with_token", "with-token")
               .about("Authenticate with an API key (client_credentials) instead of a browser"))
      .arg(Arg::flag("browser", "browser")
               .about("Force the interactive browser flow (the default when not headless)"))
      .arg(Arg::option("org", "org", "ORG")
               .about("Pre-select an organization at login (browser flow)"))
      .arg(Arg::option("scope", "scope", "SCOPE")
               .about("Request additional scope(s) beyond the default set (space-separated), "
                      "e.g. a `:manage` scope for an elevated action. Browser flow only"))
      .arg(Arg::option("client_id", "client-id", "CLIENT_ID")
               .about("API-key client id (with `--client-secret`)")
               .requires_all({"client_secret"}))
      .arg(Arg::option("client_secret", "client-secret", "CLIENT_SECRET")
               .about("API-key client secret (with `--client-id`)")
               .requires_all({"client_id"}));
}

// The sub-commands without arguments and the variants they choose.
struct Plain {
  std::string_view name;
  std::string_view about;
  AuthSubcommand (*make)();
};
constexpr std::array<Plain, 4> PLAIN{{
    {"logout", "Remove stored credentials for the active profile",
     [] { return AuthSubcommand{AuthLogout{}}; }},
    {"status", "Show the current session (profile, org, token expiry)",
     [] { return AuthSubcommand{AuthStatus{}}; }},
    {"whoami", "Print the authenticated user (`GET /users/me`)",
     [] { return AuthSubcommand{AuthWhoami{}}; }},
    {"refresh", "Force-refresh the cached access token",
     [] { return AuthSubcommand{AuthRefresh{}}; }},
}};

}  // namespace

void define_auth_command(Command& cmd) {
  cmd.add_subcommand(login_command());
  for (const auto& plain : PLAIN) {
    cmd.add_subcommand(Command(std::string(plain.name)).set_about(std::string(plain.about)));
  }
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(AUTH_EXAMPLES));
}

std::expected<AuthCmd, std::string> read_auth_command(const Matches& m) {
  const std::string* name = m.subcommand_name();
  const Matches* sub = m.subcommand_matches();
  if (name == nullptr || sub == nullptr) return std::unexpected(missing_subcommand_message());
  if (*name == "login") {
    // A flag that was not given reads as false.
    return AuthCmd{LoginArgs{sub->flag("with_token"), sub->flag("browser"), sub->one("org"),
                             sub->one("scope"), sub->one("client_id"), sub->one("client_secret")}};
  }
  for (const auto& plain : PLAIN) {
    if (plain.name == *name) return AuthCmd{plain.make()};
  }
  return std::unexpected(unrecognized_subcommand_message(*name));
}

}  // namespace quorvanta::cli
