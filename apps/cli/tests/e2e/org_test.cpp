// `org list|view|switch` against the fake identity service: the requests, the
// table, the footers, and what a switch leaves in the credential and token
// files.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"
#include "support/table_cells.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const char* const ORGS = R"([{"id":"org-1","name":"One","slug":"one","role":"owner","plan":"pro"},)"
                         R"({"id":"org-2","name":"Two","slug":"two","role":"member"}])";

const char* const LIST_FOOTER_STEPS =
    "Next steps:\n"
    "  \u2022 quorvanta org switch <id>    \u2014 change the active org (browser-login sessions "
    "only)\n"
    "  \u2022 quorvanta project list       \u2014 list projects in the active org\n"
    "  \u2022 quorvanta app list           \u2014 list deployments in the active org\n"
    "Notes:\n"
    "  \u2022 The active org is fixed in your token; API keys are single-org by design.\n";

const char* const SWITCH_FOOTER =
    "All subsequent commands now operate on this organization.\n"
    "Next steps:\n"
    "  \u2022 quorvanta project list   \u2014 see projects here\n"
    "  \u2022 quorvanta app list       \u2014 see deployments here\n";

class OrgTest : public HandlerTest {
 protected:
  json token_file_json() { return json::parse(read_file(token_file())); }
};

// Both the table and the count line come from one GET. The active org named in the count line
// comes from the cached token's org claim, not from the list: a token with no org claim gives
// "unknown", and the org-2 token gives "org-2" with this same list.
TEST_F(OrgTest, ListSendsOneGetAndShowsTheTableAndActiveOrg) {
  // The fake answers with ORGS. The first org has a "plan" field that the table leaves out but the
  // JSON and YAML output keep.
  identity_.http().on("GET", "/organizations", FakeResponse::json(200, ORGS));
  // The QUORVANTA_TENANT_ID variable should reach the service as the X-Tenant-Id header.
  RunResult r = run({"org", "list"}, {{"QUORVANTA_TENANT_ID", "t-9"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // requests_to returns the fake's recorded requests that match this method and path.
  auto sent = identity_.http().requests_to("GET", "/organizations");
  // Exactly one request is expected: no paging and no retry.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].body, "");
  // The bearer is the access token the fixture cached before the run.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + access_token_);
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("X-Tenant-Id"), "t-9");

  // table_cells splits the rendered table into rows of cells. The columns are ID, NAME, SLUG and
  // ROLE, so "plan" is not shown.
  EXPECT_THAT(table_cells(r.out), ElementsAre(ElementsAre("ID", "NAME", "SLUG", "ROLE"),
                                              ElementsAre("org-1", "One", "one", "owner"),
                                              ElementsAre("org-2", "Two", "two", "member")));
  // The count is the array's length, 2 here. The footer follows the count line without a blank
  // line between them.
  EXPECT_EQ(r.err, std::string("2 organization(s); active org is org-1.\n") + LIST_FOOTER_STEPS);
}

// A terminal moves a tab to its next stop, past what the table measured.
TEST_F(OrgTest, ListShowsATabInACellAsAnEscapeAndKeepsTheColumnsAligned) {
  // There is a tab inside a name and a tab at the end of a slug. Neither org has a role.
  identity_.http().on("GET", "/organizations",
                      FakeResponse::json(200, R"([{"id":"org-1","name":"a\tb","slug":"one"},)"
                                              R"({"id":"org-2","name":"Two","slug":"t\t"}])"));
  RunResult r = run({"org", "list"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // No raw tab byte may reach the table.
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("\t")));
  // Each tab is shown as the two characters backslash and t, and a missing role is shown as "-".
  EXPECT_THAT(table_cells(r.out), ElementsAre(ElementsAre("ID", "NAME", "SLUG", "ROLE"),
                                              ElementsAre("org-1", "a\\tb", "one", "-"),
                                              ElementsAre("org-2", "Two", "t\\t", "-")));
  // Every line of the box is as wide as the first (all of it one column a character).
  auto characters = [](std::string_view line) {
    // A byte whose top two bits are 10 is a UTF-8 continuation byte, so only lead bytes are
    // counted. For example, a three-byte box-drawing character counts once, as one column.
    return std::count_if(line.begin(), line.end(), [](char c) { return (c & 0xC0) != 0x80; });
  };
  const std::string_view out = r.out;
  // The first line's width is the reference. If the output had no newline, find would return npos
  // and substr would take the whole output.
  const auto first = characters(out.substr(0, out.find('\n')));
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t end = out.find('\n', start);
    // The failing line is printed with the assertion, so a misaligned row is easy to spot.
    EXPECT_EQ(characters(out.substr(start, end - start)), first) << out.substr(start, end - start);
    start = end + 1;
  }

  // Only the human table escapes the tab: the JSON output keeps the service's raw value.
  RunResult as_json = run({"-o", "json", "org", "list"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_EQ(json::parse(as_json.out)[0]["name"], "a\tb");
}

// Machine formats print the service's answer as it came. Quiet mode drops all of stderr.
TEST_F(OrgTest, ListInJsonAndYamlPrintsTheWholeAnswerAndQuietDropsTheFooter) {
  identity_.http().on("GET", "/organizations", FakeResponse::json(200, ORGS));
  RunResult as_json = run({"-o", "json", "org", "list"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  // The JSON is compared after parsing, so spacing and key order do not matter, but every field,
  // "plan" included, must survive.
  EXPECT_EQ(json::parse(as_json.out), json::parse(ORGS));
  // The count line still goes to stderr in JSON mode, so stdout stays parseable.
  EXPECT_THAT(as_json.err, HasSubstr("2 organization(s); active org is org-1."));

  // "-q" goes before the subcommand, like the other global flags.
  RunResult as_yaml = run({"-o", "yaml", "-q", "org", "list"});
  ASSERT_EQ(as_yaml.exit_code, 0) << as_yaml.err;
  // The YAML keys come out sorted, so "plan" follows "name" even though the service sent it last.
  EXPECT_THAT(as_yaml.out, HasSubstr("- id: org-1\n  name: One\n  plan: pro\n"));
  // Quiet mode leaves stderr empty: no count line and no footer.
  EXPECT_EQ(as_yaml.err, "");
}

TEST_F(OrgTest, ListWithoutOrgClaimOrArrayCountsZeroAndNamesUnknown) {
  // This token has no org claim, so the active org can only be "unknown".
  const std::string no_org = fake_jwt(R"({"sub":"user-1"})");
  // cache_token replaces the fixture's cached access token with this one.
  cache_token(no_org);
  identity_.http().on("GET", "/organizations", FakeResponse::json(200, "[]"));
  RunResult empty = run({"org", "list"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  // An empty array is rendered as the "(no items)" line instead of a table.
  EXPECT_EQ(empty.out, "(no items)\n");
  EXPECT_EQ(empty.err,
            std::string("0 organization(s); active org is unknown.\n") + LIST_FOOTER_STEPS);

  // An object where an array is expected still prints and exits 0.
  identity_.http().on("GET", "/organizations",
                      FakeResponse::json(200, R"({"id":"org-1","name":"One"})"));
  RunResult object = run({"org", "list"});
  ASSERT_EQ(object.exit_code, 0) << object.err;
  // A lone object is rendered as a FIELD/VALUE table.
  EXPECT_THAT(object.out, HasSubstr("FIELD"));
  // The count comes only from an array, so an object counts as 0.
  EXPECT_THAT(object.err, HasSubstr("0 organization(s); active org is unknown."));
}

TEST_F(OrgTest, ListFailureIsTheServiceErrorWithNothingPrinted) {
  // A 404 maps to exit code 5. The message is taken from the body's "message" field, with "not
  // found:" in front of it.
  identity_.http().on("GET", "/organizations",
                      FakeResponse::json(404, R"({"error":"nope","message":"gone"})"));
  RunResult r = run({"org", "list"});
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("error: not found: gone\n"));
  // A failed list prints no count line and no footer.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("organization(s)")));
}

TEST_F(OrgTest, ViewPutsTheIdIntoThePathVerbatimWithoutFooter) {
  // The slash in "a/b" is sent unescaped, so the path gains a segment.
  identity_.http().on("GET", "/organizations/a/b",
                      FakeResponse::json(200, R"({"id":"a/b","name":"AB","slug":"ab"})"));
  RunResult r = run({"org", "view", "a/b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(identity_.http().requests_to("GET", "/organizations/a/b").size(), 1u);
  // View always shows the ID, NAME, SLUG and ROLE rows; a missing role is shown as "-".
  EXPECT_THAT(table_cells(r.out), ElementsAre(ElementsAre("FIELD", "VALUE"),
                                              ElementsAre("ID", "a/b"), ElementsAre("NAME", "AB"),
                                              ElementsAre("SLUG", "ab"), ElementsAre("ROLE", "-")));
  // View prints no footer, so stderr stays empty.
  EXPECT_EQ(r.err, "");

  // A byte outside ASCII reaches the service as its UTF-8 bytes, encoded.
  identity_.http().on("GET", "/organizations/%C3%A9",
                      FakeResponse::json(200, R"({"id":"\u00e9","name":"E","slug":"e"})"));
  // The argument is é as its two UTF-8 bytes; the request path must hold them percent-encoded.
  RunResult accented = run({"org", "view", "\xC3\xA9"});
  ASSERT_EQ(accented.exit_code, 0) << accented.err;
  EXPECT_EQ(identity_.http().requests_to("GET", "/organizations/%C3%A9").size(), 1u);
}

// A successful switch rewrites both stored files, and later commands pick up the new token.
TEST_F(OrgTest, SwitchStoresTheNewLoginThenTheTokenAndLaterRequestsUseIt) {
  const std::string new_token = fake_jwt(R"({"org":"org-2","sub":"user-1"})");
  add_secret(new_token);
  add_secret("rt-new-s3cr3t");
  // expires_in is 7200, so expires_at should land 7200 seconds after the run.
  identity_.http().on("POST", "/oauth/switch-organization",
                      FakeResponse::json(200, json{{"access_token", new_token},
                                                   {"refresh_token", "rt-new-s3cr3t"},
                                                   {"expires_in", 7200},
                                                   {"scope", "openid org"}}
                                                  .dump()));
  // This time and the time after the run bound expires_at, because the clock can tick while the
  // command runs.
  const std::int64_t before = now_seconds();
  RunResult r = run({"org", "switch", "org-2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto sent = identity_.http().requests_to("POST", "/oauth/switch-organization");
  ASSERT_EQ(sent.size(), 1u);
  // The body carries the stored login's client id and the requested org id. The keys appear
  // sorted.
  EXPECT_EQ(sent[0].body, R"({"client_id":"fim_cpqpffudz","org_id":"org-2"})");
  // The switch is authorized with the token that was active before it.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + access_token_);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // Human format prints the confirmation line and then the result object, both on stdout.
  EXPECT_EQ(r.out, "Switched active organization to org-2.\n{\n  \"org_id\": \"org-2\"\n}\n");
  EXPECT_EQ(r.err, SWITCH_FOOTER);

  // The prod credentials section is written again with the returned refresh token and the new
  // org_id.
  EXPECT_EQ(read_file(credentials_file()),
            "[credentials.prod]\nkind = \"oauth\"\nclient_id = \"fim_cpqpffudz\"\n"
            "refresh_token = \"rt-new-s3cr3t\"\norg_id = \"org-2\"\n");
  json token = token_file_json();
  EXPECT_EQ(token["access_token"], new_token);
  // expires_at is now plus expires_in. With 7200 it must fall between before+7200 and after+7200.
  EXPECT_GE(token["expires_at"].get<std::int64_t>(), before + 7200);
  EXPECT_LE(token["expires_at"].get<std::int64_t>(), now_seconds() + 7200);
  EXPECT_EQ(token["org_id"], "org-2");
  EXPECT_EQ(token["scope"], "openid org");

  // A later list must read the new token from the token file and report org-2 from its claim.
  identity_.http().on("GET", "/organizations", FakeResponse::json(200, ORGS));
  RunResult after = run({"org", "list"});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(identity_.http().requests_to("GET", "/organizations")[0].header("Authorization"),
            "Bearer " + new_token);
  EXPECT_THAT(after.err, HasSubstr("active org is org-2."));
}

// The answer here has no refresh token and no org claim. The org_id then falls back to the
// requested id, and the credentials file is left alone.
TEST_F(OrgTest, SwitchWithoutRefreshTokenOrOrgClaimKeepsTheLoginAndUsesTheRequestedId) {
  // The file is read before any switch so the last check can compare it byte for byte.
  const std::string credentials_before = read_file(credentials_file());
  const std::string bare = fake_jwt(R"({"sub":"user-1"})");
  add_secret(bare);
  // Each case pairs an expires_in form with the lifetime it should give. The integers 5 and -10
  // are taken as they are. A missing value, a string, a fraction and a value too large for a
  // signed 64-bit number each give 3600.
  struct Case {
    json expires_in;  // null: left out
    std::int64_t lifetime;
  } cases[] = {
      {nullptr, 3600}, {"7200", 3600}, {7200.5, 3600},
      {3600.0, 3600},  {-10, -10},     {json(18446744073709551615ull), 3600},
      {json(5), 5},
  };
  for (const auto& c : cases) {
    json answer = {{"access_token", bare}};
    // A null entry leaves the field out of the answer.
    if (!c.expires_in.is_null()) answer["expires_in"] = c.expires_in;
    identity_.http().on("POST", "/oauth/switch-organization",
                        FakeResponse::json(200, answer.dump()));
    cache_token(access_token_);  // a negative lifetime would expire the last one
    const std::int64_t before = now_seconds();
    // With "-o json -q", stdout holds only the JSON object and stderr stays empty.
    RunResult r = run({"-o", "json", "-q", "org", "switch", "org-9"});
    ASSERT_EQ(r.exit_code, 0) << c.expires_in << r.err;
    EXPECT_EQ(json::parse(r.out), json({{"org_id", "org-9"}}));
    EXPECT_EQ(r.err, "");
    json token = token_file_json();
    // With no org claim in the token, the requested "org-9" is stored.
    EXPECT_EQ(token["org_id"], "org-9");
    // The answer had no scope, so the token file's scope is null.
    EXPECT_EQ(token["scope"], nullptr);
    // The -10 case yields an expires_at already in the past. That is why each round caches the
    // fixture token again first.
    EXPECT_GE(token["expires_at"].get<std::int64_t>(), before + c.lifetime) << c.expires_in;
    EXPECT_LE(token["expires_at"].get<std::int64_t>(), now_seconds() + c.lifetime) << c.expires_in;
  }
  // No case returned a refresh token, so the stored login never changed.
  EXPECT_EQ(read_file(credentials_file()), credentials_before);
}

// A logout, or another login, while the switch's request was out waits for
// the switch to store its answer, and then wins: the switch's answer never
// signs the old login in again afterwards.
TEST_F(OrgTest, ALoginChangeDuringASwitchWaitsForItAndWins) {
  const std::string new_token = fake_jwt(R"({"org":"org-2"})");
  add_secret(new_token);
  add_secret("rt-new-s3cr3t");
  // The 1500 ms delay keeps the switch's request outstanding while the other command starts.
  FakeResponse slow = FakeResponse::json(
      200, json{{"access_token", new_token}, {"refresh_token", "rt-new-s3cr3t"}}.dump());
  slow.delay_ms = 1500;
  identity_.http().on("POST", "/oauth/switch-organization", slow);
  // The API-key login in the second case gets its token from this client-credentials answer.
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", new_token}}.dump()));
  struct Case {
    const char* name;
    std::vector<std::string> meanwhile;
    std::map<std::string, std::string> env;
    // This is the whole credentials file the other command should leave behind.
    std::string credentials_after;
  } cases[] = {
      {"a logout", {"auth", "logout"}, {}, "[credentials]\n"},
      {"an API-key login",
       {"auth", "login", "--with-token"},
       {{"QUORVANTA_API_KEY", "key-id:" + std::string(CLIENT_SECRET)}},
       api_key_login()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the OAuth login with the fixture token cached.
    sign_in_oauth();
    cache_token(access_token_);
    // The count taken before the start lets the wait below notice this case's own request and not
    // an earlier one.
    const auto sent = identity_.http().requests_to("POST", "/oauth/switch-organization").size();
    // start runs the switch without waiting for it. wait() later returns its result.
    auto switching = start({"org", "switch", "org-2"});
    // Polling until the fake has recorded the request means the switch is now waiting for its
    // delayed answer.
    while (identity_.http().requests_to("POST", "/oauth/switch-organization").size() == sent) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The logout or login must succeed even though the switch is still running.
    RunResult other = run(c.meanwhile, c.env);
    ASSERT_EQ(other.exit_code, 0) << other.err;

    RunResult r = switching->wait();
    expect_no_leak(r.out + r.err);
    // The switch still exits 0, even though its answer is not what stays stored.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The credentials file must be exactly what the other command wrote.
    EXPECT_EQ(read_file(credentials_file()), c.credentials_after);
    EXPECT_FALSE(std::filesystem::exists(token_file()));
  }
}

// The token had expired and its refresh rotated the stored login on the way:
// that is the login the switch starts from, not a change to refuse.
TEST_F(OrgTest, SwitchAfterItsTokenExpiredStartsFromTheRotatedLogin) {
  // The rotated refresh token is used for the refresh, and the switch then replaces it with its
  // own.
  const std::string new_token = fake_jwt(R"({"org":"org-2"})");
  add_secret(new_token);
  add_secret("rt-new-s3cr3t");
  // A lifetime of -10 caches the token already expired, so the switch must refresh it before
  // sending.
  cache_token(access_token_, -10);
  // The fake's refresh exchange for REFRESH_TOKEN rotates the stored login while handing back the
  // fixture token.
  identity_.rotate_refresh_tokens(REFRESH_TOKEN, access_token_);
  identity_.http().on(
      "POST", "/oauth/switch-organization",
      FakeResponse::json(
          200, json{{"access_token", new_token}, {"refresh_token", "rt-new-s3cr3t"}}.dump()));

  RunResult r = run({"-o", "json", "org", "switch", "org-2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Exactly one refresh happens, and the switch does not treat the rotated login as a change made
  // under it.
  EXPECT_EQ(identity_.token_requests("refresh_token").size(), 1u);
  // The stored refresh token is now the switch's, not the one from the rotation.
  EXPECT_THAT(read_file(credentials_file()), HasSubstr("refresh_token = \"rt-new-s3cr3t\"\n"));
  EXPECT_EQ(token_file_json()["access_token"], new_token);
}

TEST_F(OrgTest, SwitchQuietHumanStillPrintsTheLineAndObject) {
  const std::string new_token = fake_jwt(R"({"org":"org-2"})");
  add_secret(new_token);
  identity_.http().on("POST", "/oauth/switch-organization",
                      FakeResponse::json(200, json{{"access_token", new_token}}.dump()));
  // Quiet mode in human format keeps stdout and drops only the stderr footer.
  RunResult r = run({"-q", "org", "switch", "org-2"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Switched active organization to org-2.\n{\n  \"org_id\": \"org-2\"\n}\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(OrgTest, SwitchRefusalsSendNothingAndStoreNothing) {
  struct Case {
    // "api_key" signs in with an API key; "none" signs out.
    const char* login;  // "api_key", "none"
    int exit_code;
    const char* error;
  } cases[] = {
      {"api_key", 2,
       "error: API keys are bound to a single organization; create a separate key for org "
       "org-2\n"},
      {"none", 3, "error: authentication error: not logged in; run `quorvanta auth login`\n"},
  };
  for (const auto& c : cases) {
    if (std::string(c.login) == "api_key") {
      sign_in_api_key();
    } else {
      sign_out();
    }
    RunResult r = run({"org", "switch", "org-2"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.login;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith(c.error)) << c.login;
  }
  // Neither refusal sends anything, not even a token refresh, to the identity service.
  EXPECT_EQ(identity_.http().request_count(), 0u);
}

TEST_F(OrgTest, SwitchAnswerWithoutAccessTokenOrAFailureStoresNothing) {
  // Both files are read before the cases so that each failure can be checked against them byte for
  // byte.
  const std::string credentials_before = read_file(credentials_file());
  const std::string token_before = read_file(token_file());
  struct Case {
    FakeResponse answer;
    int exit_code;
    const char* error;
  } cases[] = {
      {FakeResponse::json(200, R"({"access_token":5,"refresh_token":"rt-x"})"), 1,
       "error: switch response missing access_token\n"},
      {FakeResponse::json(200, ""), 1, "error: switch response missing access_token\n"},
      {FakeResponse::json(403, R"({"error":"forbidden","message":"not a member scope"})"), 4,
       "error: forbidden: not a member scope\n"},
  };
  for (const auto& c : cases) {
    identity_.http().on("POST", "/oauth/switch-organization", c.answer);
    RunResult r = run({"org", "switch", "org-2"});
    EXPECT_EQ(r.exit_code, c.exit_code) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::StartsWith(c.error));
    // A failed switch must leave both files untouched, even when the answer did carry a refresh
    // token.
    EXPECT_EQ(read_file(credentials_file()), credentials_before);
    EXPECT_EQ(read_file(token_file()), token_before);
  }
}

}  // namespace
}  // namespace quorvanta::test
