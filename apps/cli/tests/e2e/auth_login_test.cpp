// `auth login` with an API key, end to end against the fake identity
// service: where the key comes from (flags, QUORVANTA_API_KEY, a prompt on a
// terminal that does not echo it), what is stored, and every usage error.

#include <openssl/evp.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"
#include "support/pty.hpp"

namespace quorvanta::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The standard-error text every successful API-key login in this file prints unless -q is given;
// the tests compare it exactly, so any change to its wording or spacing shows up here.
const std::string kFooter =
    "API-key session ready (can carry :manage scopes; single-org).\n"
    "Next steps:\n"
    "  • quorvanta auth whoami  — confirm the signed-in user\n"
    "  • quorvanta org list     — list your organizations\n"
    "  • quorvanta app list     — list deployments in the active org\n"
    "  • quorvanta auth status  — see token expiry and scopes\n";

// The "id:secret" a Basic authorization header carries.
std::string basic_credentials(const RecordedRequest& request) {
  // A missing header becomes "", so the result is the marker string with the header that was
  // actually sent, and a failed EXPECT_EQ shows that text.
  std::string header = request.header("Authorization").value_or("");
  if (!header.starts_with("Basic ")) return "<no basic auth: " + header + ">";
  // 6 is the length of "Basic ".
  std::string encoded = header.substr(6);
  // EVP_DecodeBlock writes 3 bytes for every 4 input characters, so a buffer as long as the
  // encoded text always has room.
  std::string out(encoded.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(encoded.data()),
                          static_cast<int>(encoded.size()));
  // A negative count means the text held characters outside base64 or had a length that is not a
  // multiple of 4.
  if (n < 0) return "<undecodable>";
  out.resize(static_cast<std::size_t>(n));
  while (encoded.ends_with('=')) {  // EVP_DecodeBlock counts padding as zero bytes
    // Each trailing '=' matches one zero byte at the end of out. A last block ending in "=="
    // decodes to 3 bytes, 2 of which are popped here, leaving 1.
    encoded.pop_back();
    out.pop_back();
  }
  return out;
}

// Starts with no stored login. The constructor registers the fixture's token and the test secrets
// through add_secret, and makes client-credentials grants answer with a token for org-42 and scope
// "org:manage app:read". A test can replace that answer before it runs the login.
class ApiKeyLoginTest : public HandlerTest {
 protected:
  // access_ is usable in this body because member initializers run before the constructor body.
  ApiKeyLoginTest() : HandlerTest(Start::SignedOut) {
    add_secret(access_);
    add_secret("s3cr3t");
    add_secret("env-secret");
    identity_.answer_client_credentials(FakeResponse::json(
        200, R"({"access_token":")" + access_ +
                 R"(","expires_in":3600,"scope":"org:manage app:read","token_type":"Bearer"})"));
  }

  // args is taken by value, so prepending "auth login" leaves the caller's vector untouched; extra
  // becomes the run's added environment.
  RunResult login(std::vector<std::string> args,
                  const std::map<std::string, std::string>& extra = {}) {
    args.insert(args.begin(), {"auth", "login"});
    return run(args, extra);
  }

  // The payload's org claim is what the login reports as ORG and org_id.
  const std::string access_ = fake_jwt(R"({"org":"org-42","sub":"agent-1"})");
};

TEST_F(ApiKeyLoginTest, FlagsSignInStoreTheKeyAndDropTheCachedToken) {
  // Another profile's login is stored first, so the check below can show the prod section is
  // appended and the other section kept.
  write_file(credentials_file(), OTHER_LOGIN);
  // A cached token is present before the login so the test can show the login removes it.
  cache_token(access_token_);

  // The flags win over QUORVANTA_API_KEY.
  RunResult r = login({"--client-id", "cid-1", "--client-secret", "s3cr3t:x"},
                      {{"QUORVANTA_API_KEY", "env-id:env-secret"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Logged in to profile 'prod' with API key (org org-42).\n"
            "┌─────────┬─────────────────────┐\n"
            "│ FIELD   ┆ VALUE               │\n"
            "╞═════════╪═════════════════════╡\n"
            "│ PROFILE ┆ prod                │\n"
            "│ METHOD  ┆ api_key             │\n"
            "│ ORG     ┆ org-42              │\n"
            "│ SCOPE   ┆ org:manage app:read │\n"
            "└─────────┴─────────────────────┘\n");
  EXPECT_EQ(r.err, kFooter);

  auto requests = identity_.token_requests("client_credentials");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "grant_type=client_credentials");
  // The secret keeps its colon intact because flag values are not split.
  EXPECT_EQ(basic_credentials(requests[0]), "cid-1:s3cr3t:x");
  // One request in total: the grant alone, with nothing else sent to the service.
  EXPECT_EQ(identity_.http().request_count(), 1u);

  // The new section comes after a blank line, following the untouched existing text.
  EXPECT_EQ(read_file(credentials_file()), OTHER_LOGIN +
                                               "\n[credentials.prod]\n"
                                               "kind = \"api_key\"\n"
                                               "client_id = \"cid-1\"\n"
                                               "client_secret = \"s3cr3t:x\"\n");
  // Owner read and write only, since the file holds the client secret.
  EXPECT_EQ(file_mode(credentials_file()), 0600u);
  // The new token is not cached, and the old one is gone.
  EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(ApiKeyLoginTest, KeySourcesAndHowTheyAreSplit) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string id, secret;
  } cases[] = {
      {"environment alone", {}, {{"QUORVANTA_API_KEY", "id-e:env-secret"}}, "id-e", "env-secret"},
      {"--with-token reads the environment",
       {"--with-token"},
       {{"QUORVANTA_API_KEY", "id-e:env-secret"}},
       "id-e",
       "env-secret"},
      {"split at the first colon",
       {},
       {{"QUORVANTA_API_KEY", "id-c:s3cr3t:with:colons"}},
       "id-c",
       "s3cr3t:with:colons"},
      {"the environment is not trimmed",
       {},
       {{"QUORVANTA_API_KEY", " id-b : s3cr3t "}},
       " id-b ",
       " s3cr3t "},
      {"flags alone, without --with-token",
       {"--client-id", "f-id", "--client-secret", "s3cr3t-f"},
       {},
       "f-id",
       "s3cr3t-f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a credentials file, so the checks below see only this case's write.
    fs::remove(credentials_file());
    RunResult r = login(c.args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Grants recorded by earlier cases stay in this list, so back() is the one this case sent.
    auto requests = identity_.token_requests("client_credentials");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(basic_credentials(requests.back()), c.id + ":" + c.secret);
    std::string toml = read_file(credentials_file());
    EXPECT_THAT(toml, HasSubstr("client_id = \"" + c.id + "\"\n"));
    EXPECT_THAT(toml, HasSubstr("client_secret = \"" + c.secret + "\"\n"));
  }
}

TEST_F(ApiKeyLoginTest, JsonOutputCarriesTheClientIdAndNothingElse) {
  // An opaque token without expiry, org or scope: org_id and scope come out null below.
  identity_.answer_client_credentials(
      FakeResponse::json(200, R"({"access_token":"opaque-s3cr3t-token"})"));
  add_secret("opaque-s3cr3t-token");

  RunResult r = login({"--with-token"},
                      {{"QUORVANTA_API_KEY", "cid-9:s3cr3t"}, {"QUORVANTA_OUTPUT", "json"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Comparing parsed values ignores key order and spacing. The next line then pins the
  // pretty-printed layout with client_id first.
  EXPECT_EQ(json::parse(r.out), json::parse(R"({"client_id":"cid-9","method":"api_key",
                                   "org_id":null,"profile":"prod","scope":null})"));
  EXPECT_THAT(r.out, StartsWith("{\n  \"client_id\": \"cid-9\",\n"));
  EXPECT_EQ(r.err, kFooter);

  // Quiet silences the footer only; a token without an org claim is "unknown".
  RunResult quiet = login({"-q", "--with-token"}, {{"QUORVANTA_API_KEY", "cid-9:s3cr3t"}});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_THAT(quiet.out, StartsWith("Logged in to profile 'prod' with API key (org unknown).\n"));
  EXPECT_THAT(quiet.out, HasSubstr("│ ORG     ┆ -       │"));
  EXPECT_EQ(quiet.err, "");
}

TEST_F(ApiKeyLoginTest, UsageErrorsComeBeforeAnyRequestOrWrite) {
  const std::string kChoose = "error: choose one of --browser or --with-token\n";
  const std::string kForm = "error: API key must be in the form client_id:client_secret\n";
  const std::string kNoKey =
      "error: no API key provided; set QUORVANTA_API_KEY=client_id:client_secret or pass "
      "--client-id/--client-secret\n";
  const std::string kNeedsTerminal =
      "error: browser login needs an interactive session; use `quorvanta auth login "
      "--with-token` for headless/agent use\n";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string first_line;
  } cases[] = {
      {{"--with-token", "--browser"}, {{"QUORVANTA_API_KEY", "a:s3cr3t"}}, kChoose},
      {{"--browser"}, {{"QUORVANTA_API_KEY", "a:s3cr3t"}}, kChoose},
      {{"--browser", "--client-id", "a", "--client-secret", "s3cr3t"}, {}, kChoose},
      {{}, {{"QUORVANTA_API_KEY", "no-colon"}}, kForm},
      {{}, {{"QUORVANTA_API_KEY", ":s3cr3t"}}, kForm},
      {{"--with-token"}, {{"QUORVANTA_API_KEY", "id-only:"}}, kForm},
      {{"--with-token"}, {{"QUORVANTA_API_KEY", ":"}}, kForm},
      // Standard input is no terminal here, so there is no one to ask.
      {{"--with-token"}, {}, kNoKey},
      {{"--with-token"}, {{"QUORVANTA_API_KEY", ""}}, kNoKey},
      // An empty key chooses nothing: the browser login, which needs a terminal.
      {{}, {{"QUORVANTA_API_KEY", ""}}, kNeedsTerminal},
      {{"--browser", "--no-input"}, {}, kNeedsTerminal},
  };
  // Each case must leave this text unchanged, which the check after the loop confirms.
  write_file(credentials_file(), OTHER_LOGIN);
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    RunResult r = login(args, c.env);
    std::string trace = ::testing::PrintToString(args);
    // Every usage error exits with 2 and prints the same "Try:" hint after its first line.
    EXPECT_EQ(r.exit_code, 2) << trace;
    EXPECT_EQ(r.err,
              c.first_line + "\nTry:\n  • Append --help to the command for usage and examples.\n")
        << trace;
    EXPECT_EQ(r.out, "") << trace;
  }
  // Counted after all cases, so no single case may send a request.
  EXPECT_EQ(identity_.http().request_count(), 0u);
  EXPECT_EQ(read_file(credentials_file()), OTHER_LOGIN);
}

TEST_F(ApiKeyLoginTest, RefusedKeyStoresNothing) {
  // The prod profile already holds a browser login, which a refused API key must not replace.
  const std::string before = OTHER_LOGIN + "\n" + oauth_login();
  write_file(credentials_file(), before);
  identity_.answer_client_credentials(FakeResponse::json(
      401, R"({"error":"invalid_client","error_description":"unknown client"})"));

  RunResult r = login({"--client-id", "cid", "--client-secret", "s3cr3t"});
  // 401 maps to exit code 3, and the message comes from error_description.
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.err,
              StartsWith("error: authentication error: token exchange failed: unknown client\n"));
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(credentials_file()), before);
}

// ---------------------------------------------------------------------------
// The prompt, on a real terminal.

// Runs `auth login` on a terminal inside a shell that afterwards reports the
// exit code and the terminal's settings, so that echo left off shows.
PtyResult login_on_terminal(const std::map<std::string, std::string>& env,
                            std::vector<std::string> login_args, std::vector<PtyStep> steps) {
  PtyOptions options;
  // "sh" becomes $0, so "$@" is the binary and its arguments. Afterwards the shell prints
  // "exit=<code>" and the stty -a settings to standard output, even when the login failed.
  options.argv = {
      "/bin/sh", "-c",         "trap 'echo interrupted' INT; \"$@\"; echo \"exit=$?\"; stty -a",
      "sh",      cli_binary(), "auth",
      "login"};
  options.argv.insert(options.argv.end(), login_args.begin(), login_args.end());
  options.env = env;
  // Keeps standard output and standard error apart, so r.out holds the shell's report and r.err
  // holds the prompt and errors.
  options.separate_streams = true;
  options.steps = std::move(steps);
  return run_in_pty(options);
}

// Matches "echo" only as a whole word. "-echo" fails because '-' is neither start nor whitespace,
// and "echoe" fails because 'e' is not whitespace.
bool echo_is_on(const std::string& stty_output) {
  return std::regex_search(stty_output, std::regex(R"((^|\s)echo(\s|$))"));
}

const std::string kPrompt = "Enter API key (client_id:client_secret): ";

class ApiKeyPromptTest : public ApiKeyLoginTest {};

TEST_F(ApiKeyPromptTest, TypedKeyIsTrimmedAndNeverEchoed) {
  // When the prompt appears, the key is typed with spaces around it; the login is expected to trim
  // them.
  PtyResult r = login_on_terminal(env(), {"--with-token"}, {{kPrompt, "  cid-7:typed-s3cr3t  \n"}});
  ASSERT_FALSE(r.timed_out) << r.terminal << r.err;
  EXPECT_THAT(r.unmet, IsEmpty());
  EXPECT_THAT(r.out, StartsWith("Logged in to profile 'prod' with API key (org org-42).\n"));
  EXPECT_THAT(r.out, HasSubstr("exit=0\n"));
  // The prompt, then the line break the unechoed Enter did not give.
  EXPECT_EQ(r.err, kPrompt + "\n" + kFooter);
  // Neither half of the typed key may show on the terminal.
  EXPECT_EQ(r.terminal.find("typed-s3cr3t"), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.find("cid-7"), std::string::npos) << r.terminal;
  // stty -a runs after the login exits, so this shows that echo was turned back on.
  EXPECT_TRUE(echo_is_on(r.out)) << r.out;

  auto requests = identity_.token_requests("client_credentials");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(basic_credentials(requests[0]), "cid-7:typed-s3cr3t");
  EXPECT_THAT(read_file(credentials_file()), HasSubstr("client_secret = \"typed-s3cr3t\"\n"));
  // Registered only now because the fixture does not know the typed secret; the leak check then
  // covers it.
  add_secret("typed-s3cr3t");
  expect_no_leak(r.out + r.err + r.terminal);
}

TEST_F(ApiKeyPromptTest, EchoComesBackOnEveryWayOut) {
  struct Case {
    const char* name;
    std::vector<PtyStep> steps;
    std::string exit_line;
    std::string error;  // the start of standard error after the prompt
  } cases[] = {
      {"a malformed key",
       {{kPrompt, "no-colon-s3cr3t\n"}},
       "exit=2\n",
       "error: API key must be in the form client_id:client_secret\n"},
      {"end of input",
       {{kPrompt, "\x04"}},
       "exit=2\n",
       "error: API key must be in the form client_id:client_secret\n"},
      {"Ctrl-C", {{kPrompt, "\x03"}}, "exit=130\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyResult r = login_on_terminal(env(), {"--with-token"}, c.steps);
    ASSERT_FALSE(r.timed_out) << r.terminal << r.err;
    EXPECT_THAT(r.unmet, IsEmpty());
    EXPECT_THAT(r.out, HasSubstr(c.exit_line)) << r.out;
    // Even on failure the prompt is followed by the line break that the unechoed input did not
    // give.
    EXPECT_THAT(r.err, StartsWith(kPrompt + "\n" + c.error));
    EXPECT_TRUE(echo_is_on(r.out)) << r.out;
    EXPECT_EQ(r.terminal.find("s3cr3t"), std::string::npos) << r.terminal;
  }
  // Checked across all three cases: none sent a grant or created a credentials file.
  EXPECT_EQ(identity_.http().request_count(), 0u);
  EXPECT_FALSE(fs::exists(credentials_file()));
}

TEST_F(ApiKeyPromptTest, NoInputOnATerminalAsksNothing) {
  // With no steps nothing is typed, so a prompt would wait until the run timed out.
  PtyResult r = login_on_terminal(env(), {"--with-token", "--no-input"}, {});
  ASSERT_FALSE(r.timed_out);
  EXPECT_THAT(r.out, HasSubstr("exit=2\n"));
  EXPECT_THAT(r.err, StartsWith("error: no API key provided;"));
  // --no-input skips the prompt even though standard input is a terminal.
  EXPECT_EQ(r.err.find(kPrompt), std::string::npos);
}

}  // namespace
}  // namespace quorvanta::test
