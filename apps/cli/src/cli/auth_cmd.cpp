/*
 * Declares the `auth` sub-commands and reads them back into an AuthCmd. Only login takes
 * arguments; logout, status, whoami and refresh are declared with no_arguments and read as empty
 * records through read_empty. read_auth_command asks the table to build the AuthCmd directly,
 * whose single member holds the chosen AuthSubcommand alternative.
 */
#include "cli/auth_cmd.hpp"

#include <string>
#include <string_view>

#include "cli/engine/subcommands.hpp"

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

// Login's options are independent of one another except the client id and secret, where each names
// the other in requires_all; that mutual requirement is what lets LoginArgs rely on both being
// present or both absent.
void declare_login(Command& cmd) {
  // The API key never comes through an option: --with-token is a plain flag.
  cmd.add_arg(Arg::flag("with_token", "with-token")
                  .about("Authenticate with an API key (client_credentials) instead of a browser"));
  cmd.add_arg(Arg::flag("browser", "browser")
                  .about("Force the interactive browser flow (the default when not headless)"));
  cmd.add_arg(
      Arg::option("org", "org", "ORG").about("Pre-select an organization at login (browser flow)"));
  cmd.add_arg(Arg::option("scope", "scope", "SCOPE")
                  .about("Request additional scope(s) beyond the default set (space-separated), "
                         "e.g. a `:manage` scope for an elevated action. Browser flow only"));
  cmd.add_arg(Arg::option("client_id", "client-id", "CLIENT_ID")
                  .about("API-key client id (with `--client-secret`)")
                  .requires_all({"client_secret"}));
  cmd.add_arg(Arg::option("client_secret", "client-secret", "CLIENT_SECRET")
                  .about("API-key client secret (with `--client-id`)")
                  .requires_all({"client_id"}));
}

// The six values fill LoginArgs positionally in its member order, so reordering the struct's
// fields would pair values with the wrong members; with_token and browser can both come back true.
Read<LoginArgs> read_login(const Matches& m) {
  // A flag that was not given reads as false.
  return LoginArgs{m.flag("with_token"), m.flag("browser"),  m.one("org"),
                   m.one("scope"),       m.one("client_id"), m.one("client_secret")};
}

// Row order matches AuthSubcommand's alternatives, login at 0 through refresh at 4.
constexpr SubcommandTable<AuthSubcommand> AUTH_SUBCOMMANDS{
    {"login", "Sign in. Default opens a browser; `--with-token` uses an API key", declare_login,
     read_login},
    {"logout", "Remove stored credentials for the active profile", no_arguments,
     read_empty<AuthLogout>},
    {"status", "Show the current session (profile, org, token expiry)", no_arguments,
     read_empty<AuthStatus>},
    {"whoami", "Print the authenticated user (`GET /users/me`)", no_arguments,
     read_empty<AuthWhoami>},
    {"refresh", "Force-refresh the cached access token", no_arguments, read_empty<AuthRefresh>},
};

}  // namespace

// require_subcommand rejects a bare `auth` as a usage error.
void define_auth_command(Command& cmd) {
  AUTH_SUBCOMMANDS.define(cmd);
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(AUTH_EXAMPLES));
}

std::expected<AuthCmd, std::string> read_auth_command(const Matches& m) {
  return AUTH_SUBCOMMANDS.read<AuthCmd>(m);
}

}  // namespace quorvanta::cli
