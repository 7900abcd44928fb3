// The session after sign-in, end to end against the fake identity service:
// `auth status`, `auth whoami` (the cached token while it is valid, else the
// refresh or client-credentials grant, and every status-to-error mapping),
// `auth refresh` and `auth logout`.

#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"

namespace quorvanta::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The refresh token the identity service hands out in place of the stored one.
constexpr const char* kRotated = "rt-2-s3cr3t";

class AuthSessionTest : public HandlerTest {
 protected:
  AuthSessionTest() : HandlerTest(Start::SignedOut) {
    add_secret(fresh_);
    add_secret(kRotated);
  }
  void login_with(const std::string& credential) { write_file(credentials_file(), credential); }
  void answer_me(FakeResponse response) { identity_.http().on("GET", "/users/me", response); }
  std::vector<RecordedRequest> me_requests() const {
    return identity_.http().requests_to("GET", "/users/me");
  }

  const std::string fresh_ = fake_jwt(R"({"org":"org-2","n":"fresh"})");
};

// ---- auth status ---------------------------------------------------------------

TEST_F(AuthSessionTest, StatusWithoutLoginGuidesToSignIn) {
  const std::string steps =
      "Next steps:\n"
      "  • quorvanta auth login              — browser sign-in\n"
      "  • quorvanta auth login --with-token — API-key sign-in (headless/agents)\n";
  RunResult human = run({"auth", "status"});
  EXPECT_EQ(human.exit_code, 0);
  EXPECT_EQ(human.out,
            "Not logged in for profile 'prod'. Run `quorvanta auth login`.\n"
            "┌────────────┬───────┐\n"
            "│ FIELD      ┆ VALUE │\n"
            "╞════════════╪═══════╡\n"
            "│ PROFILE    ┆ prod  │\n"
            "│ LOGGED IN  ┆ false │\n"
            "│ METHOD     ┆ -     │\n"
            "│ CLIENT ID  ┆ -     │\n"
            "│ ORG        ┆ -     │\n"
            "│ EXPIRES IN ┆ -     │\n"
            "└────────────┴───────┘\n");
  EXPECT_EQ(human.err, steps);

  RunResult as_json = run({"-o", "json", "auth", "status"});
  EXPECT_EQ(as_json.exit_code, 0);
  EXPECT_EQ(json::parse(as_json.out), json::parse(R"({"client_id":null,
      "identity_url":")" + identity_.url() + R"(","logged_in":false,"method":null,"org_id":null,
      "profile":"prod","scope":null,"token_expires_in_secs":null})"));
  EXPECT_EQ(as_json.err, steps);

  RunResult quiet = run({"-q", "-o", "json", "auth", "status"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(identity_.http().request_count(), 0u);
}

TEST_F(AuthSessionTest, StatusReportsTheStoredLoginAndTheCachedToken) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* name;
    std::string credential;                  // "" for none
    std::optional<std::int64_t> expires_in;  // relative to now; none: no cached token
    std::optional<std::int64_t> expires_at;  // absolute, when given
    json expected;                           // without token_expires_in_secs
  } cases[] = {
      {"browser login with a token",
       oauth_login(),
       1000,
       std::nullopt,
       {{"logged_in", true},
        {"method", "browser (oauth)"},
        {"client_id", "fim_cpqpffudz"},
        {"org_id", "org-1"},
        {"scope", "openid"}}},
      {"API key without a token",
       api_key_login(),
       std::nullopt,
       std::nullopt,
       {{"logged_in", true},
        {"method", "api key"},
        {"client_id", "key-id"},
        {"org_id", nullptr},
        {"scope", nullptr}}},
      {"an expired token shows 0",
       api_key_login(),
       -500,
       std::nullopt,
       {{"logged_in", true},
        {"method", "api key"},
        {"client_id", "key-id"},
        {"org_id", "org-1"},
        {"scope", "openid"}}},
      {"a token without a login",
       "",
       1000,
       std::nullopt,
       {{"logged_in", false},
        {"method", nullptr},
        {"client_id", nullptr},
        {"org_id", "org-1"},
        {"scope", "openid"}}},
      // Far in the past: the difference does not fit in 64 bits and must not
      // wrap into a countdown.
      {"the earliest expiry",
       oauth_login(),
       std::nullopt,
       kMin,
       {{"logged_in", true},
        {"method", "browser (oauth)"},
        {"client_id", "fim_cpqpffudz"},
        {"org_id", "org-1"},
        {"scope", "openid"}}},
      // What now plus the largest "expires_in" wraps to when it was added in 64 bits.
      {"an expiry wrapped by a huge lifetime",
       oauth_login(),
       std::nullopt,
       kMin + now_seconds() - 1,
       {{"logged_in", true},
        {"method", "browser (oauth)"},
        {"client_id", "fim_cpqpffudz"},
        {"org_id", "org-1"},
        {"scope", "openid"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(credentials_file());
    fs::remove(token_file());
    if (!c.credential.empty()) login_with(c.credential);
    const std::int64_t before = now_seconds();
    if (c.expires_in) cache_token(access_token_, *c.expires_in);
    if (c.expires_at)
      write_file(token_file(), cached_token_text(access_token_, *c.expires_at, ORG, "openid"));

    RunResult r = run({"-o", "json", "auth", "status"});
    const std::int64_t after = now_seconds();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json shown = json::parse(r.out);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(shown[key], value) << key;
    EXPECT_EQ(shown["profile"], "prod");
    EXPECT_EQ(shown["identity_url"], identity_.url());

    const json& left = shown["token_expires_in_secs"];
    if (c.expires_in && *c.expires_in < 0) {
      EXPECT_EQ(left, 0);
    } else if (c.expires_in) {
      EXPECT_GE(left.get<std::int64_t>(), *c.expires_in - (after - before));
      EXPECT_LE(left.get<std::int64_t>(), *c.expires_in);
    } else if (c.expires_at) {
      EXPECT_EQ(left, 0);
    } else {
      EXPECT_EQ(left, nullptr);
    }
    EXPECT_EQ(r.err, c.credential.empty()
                         ? std::string("Next steps:\n"
                                       "  • quorvanta auth login              — browser "
                                       "sign-in\n"
                                       "  • quorvanta auth login --with-token — API-key "
                                       "sign-in (headless/agents)\n")
                         : std::string());
  }
  EXPECT_EQ(identity_.http().request_count(), 0u);

  // With a login, the human form is the table alone.
  login_with(api_key_login());
  RunResult human = run({"auth", "status"});
  EXPECT_THAT(human.out, StartsWith("┌"));
  EXPECT_THAT(human.out, HasSubstr("│ METHOD     ┆ api key"));
  EXPECT_EQ(human.err, "");
}

// ---- auth whoami -----------------------------------------------------------------

TEST_F(AuthSessionTest, WhoamiUsesTheCachedTokenWhileItHasMoreThanAMinuteLeft) {
  login_with(oauth_login());
  cache_token(access_token_, 120);
  answer_me(FakeResponse::json(200, R"({"id":"u-1","email":"ada@example.org","extra":1})"));

  RunResult r = run({"auth", "whoami"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "┌───────┬─────────────────┐\n"
            "│ FIELD ┆ VALUE           │\n"
            "╞═══════╪═════════════════╡\n"
            "│ ID    ┆ u-1             │\n"
            "│ EMAIL ┆ ada@example.org │\n"
            "│ NAME  ┆ -               │\n"
            "└───────┴─────────────────┘\n");
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(me_requests().size(), 1u);
  EXPECT_EQ(me_requests()[0].header("Authorization"), "Bearer " + access_token_);
  EXPECT_EQ(me_requests()[0].header("Accept"), "application/json");
  EXPECT_EQ(identity_.http().request_count(), 1u);  // no grant

  RunResult as_json = run({"-o", "json", "auth", "whoami"});
  EXPECT_EQ(json::parse(as_json.out), json::parse(R"({"email":"ada@example.org","extra":1,
                                      "id":"u-1"})"));
}

TEST_F(AuthSessionTest, WhoamiRefreshesANearlyExpiredTokenAndStoresTheRotatedRefreshToken) {
  login_with(OTHER_LOGIN + "\n" + oauth_login());
  cache_token(access_token_, 60);  // exactly 60 seconds left is not enough
  identity_.answer_refresh(
      FakeResponse::json(200, R"({"access_token":")" + fresh_ + R"(","refresh_token":")" +
                                  kRotated + R"(","expires_in":900,"scope":"openid app:read"})"));
  answer_me(FakeResponse::json(200, R"({"id":"u-1"})"));

  const std::int64_t before = now_seconds();
  RunResult r = run({"auth", "whoami"});
  const std::int64_t after = now_seconds();
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto grants = identity_.token_requests("refresh_token");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].body, "grant_type=refresh_token&refresh_token=" + std::string(REFRESH_TOKEN) +
                                "&client_id=fim_cpqpffudz");
  ASSERT_EQ(me_requests().size(), 1u);
  EXPECT_EQ(me_requests()[0].header("Authorization"), "Bearer " + fresh_);

  EXPECT_EQ(read_file(credentials_file()), OTHER_LOGIN +
                                               "\n[credentials.prod]\n"
                                               "kind = \"oauth\"\n"
                                               "client_id = \"fim_cpqpffudz\"\n"
                                               "refresh_token = \"" +
                                               kRotated +
                                               "\"\n"
                                               "org_id = \"org-2\"\n");
  const std::string cached = read_file(token_file());
  const auto expires_at = json::parse(cached)["expires_at"].get<std::int64_t>();
  EXPECT_GE(expires_at, before + 900);
  EXPECT_LE(expires_at, after + 900);
  EXPECT_EQ(cached, cached_token_text(fresh_, expires_at, "org-2", "openid app:read"));

  // The new token is used from the cache on the next run.
  RunResult again = run({"auth", "whoami"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(identity_.token_requests("refresh_token").size(), 1u);
  EXPECT_EQ(me_requests().back().header("Authorization"), "Bearer " + fresh_);
}

TEST_F(AuthSessionTest, WhoamiWithAnApiKeyRunsTheClientCredentialsGrant) {
  login_with(api_key_login());
  identity_.answer_client_credentials(FakeResponse::json(
      200, R"({"access_token":")" + fresh_ + R"(","refresh_token":")" + kRotated + R"("})"));
  answer_me(FakeResponse::json(200, R"({"id":"svc-1"})"));

  const std::int64_t before = now_seconds();
  RunResult r = run({"auth", "whoami"});
  const std::int64_t after = now_seconds();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto grants = identity_.token_requests("client_credentials");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].body, "grant_type=client_credentials");
  EXPECT_THAT(grants[0].header("Authorization").value_or(""), StartsWith("Basic "));
  // An API key never turns into a browser login, whatever the answer carries.
  EXPECT_EQ(read_file(credentials_file()), api_key_login());
  // No lifetime and no "exp" claim: five minutes.
  const auto expires_at = json::parse(read_file(token_file()))["expires_at"].get<std::int64_t>();
  EXPECT_GE(expires_at, before + 300);
  EXPECT_LE(expires_at, after + 300);
}

TEST_F(AuthSessionTest, WhoamiWithoutLoginIsAnAuthError) {
  RunResult r = run({"auth", "whoami"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_THAT(r.err, StartsWith("error: authentication error: not logged in for profile 'prod'. "
                                "Run `quorvanta auth login` (browser) or `quorvanta auth login "
                                "--with-token` (API key).\n\nTry:\n"));
  EXPECT_EQ(identity_.http().request_count(), 0u);
}

TEST_F(AuthSessionTest, WhoamiMapsEveryStatusToItsError) {
  const std::string kScopeHint =
      " (the action may require a `:manage` scope — use an API key: `quorvanta auth login "
      "--with-token`)";
  auto cut = [](int status, std::string body) {
    FakeResponse r = FakeResponse::json(status, std::move(body));
    r.cut_after = 5;
    return r;
  };
  auto redirect = [] {
    FakeResponse r = FakeResponse::text(302, "");
    r.headers.emplace_back("Location", "/elsewhere");
    return r;
  };
  struct Case {
    const char* name;
    FakeResponse response;
    int exit_code;
    std::string first_line;  // of standard error
  } cases[] = {
      {"400 with a description",
       FakeResponse::json(400, R"({"error":"bad_request","error_description":"missing field"})"), 1,
       "error: missing field"},
      {"401 with a message", FakeResponse::json(401, R"({"error":"x","message":"token revoked"})"),
       3, "error: authentication error: token revoked"},
      {"403 gets the scope hint", FakeResponse::json(403, R"({"error_description":"nope"})"), 4,
       "error: forbidden: nope" + kScopeHint},
      {"403 that names a scope", FakeResponse::json(403, R"({"message":"needs Scope org:manage"})"),
       4, "error: forbidden: needs Scope org:manage"},
      {"404 in plain text", FakeResponse::text(404, "  no such user\n"), 5,
       "error: not found: no such user"},
      {"409 with only an error code", FakeResponse::json(409, R"({"error":"already_exists"})"), 6,
       "error: conflict: already_exists"},
      {"429 without a body", FakeResponse::text(429, ""), 7, "error: rate limited: request failed"},
      {"500", FakeResponse::json(500, R"({"message":"boom"})"), 9, "error: server error: boom"},
      {"503 whose JSON is no object", FakeResponse::json(503, "[1,2]"), 9,
       "error: server error: [1,2]"},
      {"another 4xx keeps its own code", FakeResponse::json(418, R"({"error":"teapot"})"), 1,
       "error: teapot"},
      {"a redirect is not followed", redirect(), 9, "error: request failed"},
      {"a 2xx body that is no JSON", FakeResponse::text(200, "<html>"), 1,
       "error: invalid JSON from " + identity_.url() + "/users/me: "},
      {"a 2xx body cut mid-transfer", cut(200, R"({"id":"u-1","email":"ada@example.org"})"), 8,
       "error: network error: "},
      {"an error body cut mid-transfer", cut(500, R"({"message":"boom boom boom"})"), 9,
       "error: server error: request failed"},
  };
  login_with(oauth_login());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_me(c.response);
    cache_token(access_token_, 3600);  // a 401 drops it
    RunResult r = run({"auth", "whoami"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err, StartsWith(c.first_line)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_THAT(identity_.http().requests_to("GET", "/elsewhere"), IsEmpty());

  // In json form the error is an object on standard output, with the code and status.
  answer_me(FakeResponse::json(418, R"({"error":"teapot","error_description":"short and stout"})"));
  RunResult as_json = run({"-o", "json", "auth", "whoami"});
  EXPECT_EQ(as_json.exit_code, 1);
  EXPECT_EQ(json::parse(as_json.out), json::parse(R"({"error":{"code":"teapot",
      "message":"short and stout","next_steps":[],"status":418},"ok":false})"));

  // Nothing listens: a network error.
  RunResult closed =
      run({"auth", "whoami"},
          {{"QUORVANTA_IDENTITY_URL", "http://127.0.0.1:" + std::to_string(closed_port())}});
  EXPECT_EQ(closed.exit_code, 8);
  EXPECT_THAT(closed.err, StartsWith("error: network error: "));
}

TEST_F(AuthSessionTest, DebugLogShowsTheRequestsButNoSecret) {
  login_with(oauth_login());
  cache_token(access_token_, 10);  // renewed on the way: both requests are logged
  identity_.answer_refresh(FakeResponse::json(
      200, R"({"access_token":")" + fresh_ + R"(","refresh_token":")" + kRotated + R"("})"));
  answer_me(FakeResponse::json(200, R"({"id":"u-1"})"));

  RunResult r = run({"auth", "whoami"}, {{"QUORVANTA_LOG", "debug"}, {"NO_COLOR", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("> POST /oauth/token HTTP/1.1"));
  EXPECT_THAT(r.err, HasSubstr("> GET /users/me HTTP/1.1"));
  EXPECT_THAT(r.err, HasSubstr("Authorization: [redacted]"));
  // The run's checks cover the secrets; the exchange's own texts too.
  EXPECT_THAT(r.err, Not(HasSubstr(REFRESH_TOKEN)));
  EXPECT_THAT(r.err, Not(HasSubstr(fresh_)));
}

// ---- parallel commands and refused tokens --------------------------------------------

// Ten commands started at once on a token that has expired: one grant serves
// them all. With refresh tokens that work once, a second refresh from the same
// login fails (or, at a service with reuse detection, revokes the login); the
// slow answer keeps the others waiting longer than a lock of the files allows.
TEST_F(AuthSessionTest, ParallelCommandsShareOneGrant) {
  struct Case {
    const char* name;
    std::string login;
    std::function<void()> script;
    const char* grant;
    std::string stored_after;  // a part of credentials.toml
  } cases[] = {
      {"browser login", oauth_login(),
       [this] { identity_.rotate_refresh_tokens(REFRESH_TOKEN, fresh_, 6000); }, "refresh_token",
       "refresh_token = \"" + std::string(REFRESH_TOKEN) + "-1\"\n"},
      {"API key", api_key_login(),
       [this] {
         FakeResponse slow =
             FakeResponse::json(200, R"({"access_token":")" + fresh_ + R"(","expires_in":3600})");
         slow.delay_ms = 500;
         identity_.answer_client_credentials(slow);
       },
       "client_credentials", api_key_login()},
  };
  answer_me(FakeResponse::json(200, R"({"id":"u-1"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    login_with(c.login);
    cache_token(access_token_, -10);
    c.script();
    auto results =
        run_together(std::vector<std::vector<std::string>>(10, {"-o", "json", "auth", "whoami"}));
    for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(identity_.token_requests(c.grant).size(), 1u);
    for (const auto& sent : me_requests()) {
      EXPECT_EQ(sent.header("Authorization"), "Bearer " + fresh_);
    }
    EXPECT_THAT(read_file(credentials_file()), HasSubstr(c.stored_after));
  }
}

// The service refused the cached token before its stated expiry (revoked, or
// cached from a clock that was wrong): the command that met the refusal fails
// as it must, and the next one obtains a new token instead of sending it again.
TEST_F(AuthSessionTest, ARefusedCachedTokenIsDroppedSoTheNextCommandRenewsIt) {
  login_with(oauth_login());
  cache_token(access_token_, 3600);
  identity_.answer_refresh(
      FakeResponse::json(200, R"({"access_token":")" + fresh_ + R"(","expires_in":3600})"));
  identity_.http().on("GET", "/users/me", Handler([this](const RecordedRequest& r) {
                        if (r.header("Authorization") == "Bearer " + fresh_) {
                          return FakeResponse::json(200, R"({"id":"u-1"})");
                        }
                        return FakeResponse::json(401, R"({"message":"token revoked"})");
                      }));

  RunResult refused = run({"auth", "whoami"});
  EXPECT_EQ(refused.exit_code, 3);
  EXPECT_THAT(refused.err, StartsWith("error: authentication error: token revoked\n"));
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_THAT(identity_.token_requests("refresh_token"), IsEmpty());  // no retry

  RunResult next = run({"-o", "json", "auth", "whoami"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(identity_.token_requests("refresh_token").size(), 1u);
  EXPECT_THAT(read_file(token_file()), HasSubstr(fresh_));
}

// ---- auth refresh ------------------------------------------------------------------

TEST_F(AuthSessionTest, RefreshReplacesEvenAValidToken) {
  login_with(oauth_login());
  cache_token(access_token_, 3600);
  identity_.answer_refresh(
      FakeResponse::json(200, R"({"access_token":")" + fresh_ + R"(","expires_in":600})"));

  RunResult r = run({"auth", "refresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Access token refreshed.\n{\n  \"org_id\": \"org-2\",\n  \"refreshed\": true\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(identity_.token_requests("refresh_token").size(), 1u);
  EXPECT_THAT(read_file(token_file()), HasSubstr(fresh_));
  EXPECT_EQ(read_file(credentials_file()), oauth_login());  // no new refresh token: unchanged
}

TEST_F(AuthSessionTest, RefreshWithAnApiKeyInJson) {
  login_with(api_key_login());
  identity_.answer_client_credentials(
      FakeResponse::json(200, R"({"access_token":"opaque-s3cr3t","expires_in":600})"));
  add_secret("opaque-s3cr3t");

  RunResult r = run({"-o", "json", "auth", "refresh"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"org_id\": null,\n  \"refreshed\": true\n}\n");
  EXPECT_EQ(identity_.token_requests("client_credentials").size(), 1u);
}

TEST_F(AuthSessionTest, FailedRefreshLeavesTheCachedTokenDeleted) {
  struct Case {
    const char* name;
    std::string credential;
    int exit_code;
    std::string first_line;
  } cases[] = {
      {"no login", "", 3, "error: authentication error: not logged in for profile 'prod'."},
      {"refresh refused", oauth_login(), 1,
       "error: session expired, run `quorvanta auth login` again: refresh token revoked\n"},
  };
  identity_.answer_refresh(FakeResponse::json(
      400, R"({"error":"invalid_grant","error_description":"refresh token revoked"})"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(credentials_file());
    if (!c.credential.empty()) login_with(c.credential);
    cache_token(access_token_, 3600);
    RunResult r = run({"auth", "refresh"});
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_THAT(r.err, StartsWith(c.first_line));
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(token_file()));
  }
}

// ---- a request's time while the process is stopped -------------------------------------

// A renewal stopped with its request out (Ctrl-Z, a paused container) for
// longer than its timeout reads the answer that came meanwhile: the time it
// was stopped is not the identity service's, and the refresh token that
// answer rotated to is the only one that still works.
TEST_F(AuthSessionTest, ARenewalStoppedPastItsTimeoutReadsTheAnswerThatCame) {
  login_with(oauth_login());
  cache_token(access_token_, 3600);
  const StopWithRequestOut stop;
  const std::string answer = R"({"access_token":")" + fresh_ + R"(","refresh_token":")" + kRotated +
                             R"(","expires_in":900})";
  identity_.http().on("POST", "/oauth/token", stop.then_answer(FakeResponse::json(200, answer)));
  auto child = start({"auth", "refresh"}, {{REQUEST_TIMEOUT_VAR, "2000"}});
  ASSERT_TRUE(stop.stopped(*child)) << child->err();
  // Three times the timeout, from the moment the answer could be read.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  child->signal(SIGCONT);

  RunResult r = child->wait();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Access token refreshed.\n"));
  EXPECT_THAT(read_file(credentials_file()),
              HasSubstr("refresh_token = \"" + std::string(kRotated) + "\"\n"));
  EXPECT_THAT(read_file(token_file()), HasSubstr(fresh_));
  expect_no_leak(r.out + r.err);
}

// The control: a service that does not answer still ends the renewal at
// about its timeout, as a network error. A stop shorter than the gap taken
// for one (NOT_RUNNING_GAP, 3 s) counts as time run: a renewal stopped twice
// for 2 s times out soon after it is continued, not a whole timeout later.
TEST_F(AuthSessionTest, ARenewalWithoutAnAnswerStillTimesOut) {
  using std::chrono::milliseconds;
  login_with(oauth_login());
  cache_token(access_token_, 3600);
  FakeResponse never = FakeResponse::json(200, "{}");
  never.delay_ms = 60000;
  identity_.answer_refresh(never);
  const struct {
    milliseconds limit;
    int stops;
  } cases[] = {{milliseconds(2000), 0}, {milliseconds(5000), 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stops) + " stops");
    const std::size_t sent = identity_.token_requests("refresh_token").size();
    const auto start_time = std::chrono::steady_clock::now();
    auto child =
        start({"auth", "refresh"}, {{REQUEST_TIMEOUT_VAR, std::to_string(c.limit.count())}});
    auto continued = start_time;
    if (c.stops > 0) {
      ASSERT_TRUE(eventually([&] {
        return identity_.token_requests("refresh_token").size() > sent;
      })) << child->err();
    }
    for (int stop = 0; stop < c.stops; ++stop) {
      // Long enough apart for the transfer to look at the time in between.
      if (stop > 0) std::this_thread::sleep_for(milliseconds(500));
      child->signal(SIGSTOP);
      std::this_thread::sleep_for(std::chrono::seconds(2));
      child->signal(SIGCONT);
      continued = std::chrono::steady_clock::now();
    }
    RunResult r = child->wait();
    const auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(r.exit_code, 8);
    EXPECT_THAT(r.err, StartsWith("error: network error: request to " + identity_.url() +
                                  "/oauth/token failed: Operation timed out after "));
    EXPECT_EQ(read_file(credentials_file()), oauth_login());
    if (c.stops == 0) {
      EXPECT_GE(now - start_time, c.limit);
      EXPECT_LT(now - start_time, std::chrono::seconds(30));
    } else {
      // Had the stops not counted, 4.5 s more.
      EXPECT_LT(now - continued, std::chrono::milliseconds(2500));
    }
  }
}

// ---- auth logout ---------------------------------------------------------------------

TEST_F(AuthSessionTest, LogoutForgetsTheProfileOnly) {
  login_with(OTHER_LOGIN + "\n" + oauth_login());
  cache_token(access_token_, 3600);
  write_file(home_.cache_dir() / "other.token",
             cached_token_text(fresh_, 1, std::nullopt, std::nullopt));

  RunResult r = run({"-q", "auth", "logout"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Logged out of profile 'prod'.\n{\n  \"logged_out\": true,\n  \"profile\": \"prod\"\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(credentials_file()), OTHER_LOGIN);
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_TRUE(fs::exists(home_.cache_dir() / "other.token"));

  // Again: nothing to forget, and credentials.toml is not written; yet a
  // leftover token file still goes.
  const auto identity = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(credentials_file().c_str(), &st), 0);
    return std::pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000LL);
  };
  const auto before = identity();
  cache_token(access_token_, 3600);
  RunResult again = run({"auth", "logout"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(again.out,
            "No credentials stored for profile 'prod'.\n{\n  \"logged_out\": false,\n  "
            "\"profile\": \"prod\"\n}\n");
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(identity(), before);

  RunResult as_yaml = run({"-o", "yaml", "auth", "logout"});
  EXPECT_EQ(as_yaml.out, "logged_out: false\nprofile: prod\n");
  EXPECT_EQ(identity(), before);
  RunResult as_json = run({"--profile", "other", "-o", "json", "auth", "logout"});
  EXPECT_EQ(as_json.out, "{\n  \"logged_out\": true,\n  \"profile\": \"other\"\n}\n");
  EXPECT_FALSE(fs::exists(home_.cache_dir() / "other.token"));
  EXPECT_EQ(identity_.http().request_count(), 0u);

  // On a fresh home, nothing at all is made.
  fs::remove_all(home_.config_dir());
  fs::remove_all(home_.cache_dir());
  RunResult fresh = run({"auth", "logout"});
  EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
  EXPECT_FALSE(fs::exists(home_.config_dir()));
  EXPECT_FALSE(fs::exists(home_.cache_dir()));

  // A token left without its login goes under the profile's session lock
  // alone: credentials.toml and its lock are not made.
  cache_token(access_token_, 3600);
  RunResult leftover = run({"auth", "logout"});
  EXPECT_EQ(leftover.exit_code, 0) << leftover.err;
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_FALSE(fs::exists(credentials_file()));
  EXPECT_FALSE(fs::exists(home_.config_dir() / ".credentials.toml.lock"));
}

}  // namespace
}  // namespace quorvanta::test
