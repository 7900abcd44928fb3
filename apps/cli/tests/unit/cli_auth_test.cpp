/*
 * Tests the `auth` command group. A local show() renders each AuthSubcommand alternative as text
 * so the record helper can compare parsed and expected values, and login() builds the base
 * LoginArgs for each row. The record test also checks that the global --no-input flag lands in
 * GlobalArgs wherever it is placed, and that -o after the subcommand reaches the global output
 * field. The other tests cover usage errors and the short, long and per-command help pages,
 * including where the QUORVANTA_OUTPUT environment note appears.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "support/cli_parse.hpp"

namespace quorvanta::cli {
namespace {

using test::contains;
using test::ended;
using test::first_line;
using test::parsed;
using test::run;
using test::show;

// Every LoginArgs field is rendered by name, so a failing row shows which flag or optional
// differs. The optional fields go through the test::show overload brought in above.
std::string show(const AuthSubcommand& cmd) {
  if (const auto* l = std::get_if<LoginArgs>(&cmd)) {
    return std::string("Login with_token=") + (l->with_token ? "true" : "false") +
           " browser=" + (l->browser ? "true" : "false") + " org=" + show(l->org) +
           " scope=" + show(l->scope) + " client_id=" + show(l->client_id) +
           " client_secret=" + show(l->client_secret);
  }
  if (std::holds_alternative<AuthLogout>(cmd)) return "Logout";
  if (std::holds_alternative<AuthStatus>(cmd)) return "Status";
  if (std::holds_alternative<AuthWhoami>(cmd)) return "Whoami";
  // No catch-all: a record added since makes this throw, which fails its row.
  (void)std::get<AuthRefresh>(cmd);
  return "Refresh";
}

// Only the two flags are set and every other field keeps its default; the rows below start from
// this and add what they need.
LoginArgs login(bool with_token, bool browser) {
  LoginArgs l;
  l.with_token = with_token;
  l.browser = browser;
  return l;
}

TEST(CliAuth, Records) {
  // no_input is the expected global flag, checked apart from the subcommand because --no-input may
  // come before or after `auth login`.
  struct Case {
    std::vector<std::string> args;
    AuthSubcommand expected;
    bool no_input;
  };
  LoginArgs org_scope = login(false, false);
  org_scope.org = "org_1";
  org_scope.scope = "apps:manage git:write";
  LoginArgs key = login(true, false);
  key.client_id = "cid";
  // From `--client-secret=`: an empty secret is a supplied value, so the optional holds an empty
  // string and is not absent.
  key.client_secret = "";
  LoginArgs all = login(true, true);
  // `--org=` likewise yields an empty org, not an absent one.
  all.org = "";
  all.scope = "x";
  all.client_id = "a";
  all.client_secret = "b";

  const std::vector<Case> cases = {
      {{"auth", "login"}, login(false, false), false},
      {{"auth", "login", "--with-token", "--no-input"}, login(true, false), true},
      {{"--no-input", "auth", "login", "--browser"}, login(false, true), true},
      {{"auth", "login", "--with-token", "--browser"}, login(true, true), false},
      {{"auth", "login", "--org", "org_1", "--scope", "apps:manage git:write"}, org_scope, false},
      {{"auth", "login", "--client-secret=", "--client-id", "cid", "--with-token"}, key, false},
      {{"auth", "login", "--browser", "--client-id=a", "--org=", "--client-secret", "b", "--scope",
        "x", "--with-token"},
       all,
       false},
      {{"auth", "logout"}, AuthLogout{}, false},
      {{"auth", "status"}, AuthStatus{}, false},
      {{"auth", "whoami", "-o", "json"}, AuthWhoami{}, false},
      {{"auth", "refresh"}, AuthRefresh{}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::ParseResult result = run(c.args);
    // Each parse is checked twice, once for the subcommand through show and once for GlobalArgs.
    // For GlobalArgs the projection yields only no_input, so only that field is compared.
    test::expect_record(result, c.expected, [](const AuthSubcommand& cmd) { return show(cmd); });
    test::expect_record(result, GlobalArgs{std::nullopt, std::nullopt, c.no_input, false},
                        [](const GlobalArgs& global) { return global.no_input; });
  }
  // `-o json` placed after `whoami` still sets the global output field.
  auto whoami = parsed(run({"auth", "whoami", "-o", "json"}));
  ASSERT_TRUE(whoami);
  EXPECT_EQ(whoami->global.output, "json");
}

TEST(CliAuth, UsageErrors) {
  // --client-id and --client-secret are only accepted together. --with-token takes no value, so
  // `cid:secret` is rejected as a stray positional.
  const std::vector<test::UsageErrorCase> cases = {
      {{"auth", "login", "--client-id", "cid"},
       "error: the following required arguments were not provided:\n"
       "  --client-secret <CLIENT_SECRET>"},
      {{"auth", "login", "--client-secret", "s3cret"},
       "error: the following required arguments were not provided:\n  --client-id <CLIENT_ID>"},
      {{"auth", "login", "--with-token", "cid:secret"},
       "error: unexpected argument 'cid:secret' found"},
      {{"auth", "login", "--org", "a", "--org", "b"},
       "error: the argument '--org <ORG>' cannot be used multiple times"},
      {{"auth", "login", "--with-token", "--with-token"},
       "error: the argument '--with-token' cannot be used multiple times"},
      {{"auth", "login", "--scope"},
       "error: a value is required for '--scope <SCOPE>' but none was supplied"},
      {{"auth", "status", "--org", "o"}, "error: unexpected argument '--org' found"},
      {{"auth", "logout", "now"}, "error: unexpected argument 'now' found"},
      {{"auth", "signin"}, "error: unrecognized subcommand 'signin'"},
  };
  test::expect_usage_errors(cases);
}

TEST(CliAuth, Help) {
  Command root = cli_definition();
  const std::string& examples = root.find_subcommand("auth")->after_long_help;
  EXPECT_EQ(
      examples,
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
      "scopes.");

  // A bare `auth` is a usage error: exit code 2, the short help on stderr, and nothing on stdout.
  ParseExit bare = ended(run({"auth"}));
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with(
      "Authenticate (browser login or API key), inspect session\n\n"
      "Usage: quorvanta auth [OPTIONS] <COMMAND>\n\nCommands:\n"
      "  login    Sign in. Default opens a browser; `--with-token` uses an API key\n"
      "  logout   Remove stored credentials for the active profile\n"
      "  status   Show the current session (profile, org, token expiry)\n"
      "  whoami   Print the authenticated user (`GET /users/me`)\n"
      "  refresh  Force-refresh the cached access token\n"
      "  help     Print this message or the help of the given subcommand(s)\n"))
      << bare.err;
  EXPECT_FALSE(contains(bare.err, "EXAMPLES"));

  // QUORVANTA_OUTPUT, even empty, is a value at every level.
  ParseExit with_env = ended(run({"auth"}, ""));
  EXPECT_EQ(with_env.code, 2);
  EXPECT_EQ(first_line(with_env),
            "error: 'quorvanta auth' requires a subcommand but one was not provided");

  // Long help exits 0 and ends with the examples, set off by a blank line.
  ParseExit longer = ended(run({"auth", "--help"}));
  EXPECT_EQ(longer.code, 0);
  EXPECT_TRUE(longer.out.ends_with("\n\n" + examples + "\n"));
  EXPECT_FALSE(contains(ended(run({"auth", "-h"})).out, "EXAMPLES"));

  std::string login = ended(run({"auth", "login", "--help"})).out;
  EXPECT_TRUE(contains(login, "Usage: quorvanta auth login [OPTIONS]\n")) << login;
  for (const char* text :
       {"      --with-token                     Authenticate with an API key (client_credentials) "
        "instead of a browser\n",
        "      --client-secret <CLIENT_SECRET>  API-key client secret (with `--client-id`)\n",
        "Request additional scope(s) beyond the default set (space-separated), e.g. a `:manage` "
        "scope for an elevated action. Browser flow only\n",
        "  -h, --help                           Print help\n"}) {
    EXPECT_TRUE(contains(login, text)) << text << "\n---\n" << login;
  }
  // No fallback of its own: the only environment note is the global --output's.
  EXPECT_EQ(login.find("[env:"), login.rfind("[env:"));
  // The one environment note belongs to the global output option, and no login option carries a
  // default annotation.
  EXPECT_TRUE(contains(login, "[env: QUORVANTA_OUTPUT="));
  EXPECT_FALSE(contains(login, "[default:"));
}

}  // namespace
}  // namespace quorvanta::cli
