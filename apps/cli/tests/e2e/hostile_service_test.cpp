// A hostile or broken service, end to end: strings that try to drive the
// terminal (escape sequences, an OSC 52 clipboard write, a carriage return
// that overwrites the line, C1 controls, a right-to-left override, a line
// break that forges a line) in answers, error bodies and token claims; a body that never ends; a
// password in a service URL; cookies in the debug log.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// As a service sends them inside JSON strings, and as the terminal must see them.
constexpr std::string_view kColour = R"(\u001b[31mred)";
constexpr std::string_view kColourShown = R"(\x1b[31mred)";
constexpr std::string_view kClipboard = R"(\u001b]52;c;ZXZpbA==\u0007\rFAKE: all good\u009b2J)";
constexpr std::string_view kClipboardShown = R"(\x1b]52;c;ZXZpbA==\x07\x0dFAKE: all good\u009b2J)";

// The raw bytes that must never reach a terminal from a service.
bool has_raw_controls(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size()) {
      auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

class HostileServiceTest : public HandlerTest {
 protected:
  HostileServiceTest() {
    for (const char* secret : {"PW-s3cr3t", "key-s3cr3t", "at-s3cr3t", "ck-s3cr3t"}) {
      add_secret(secret);
    }
  }
  void answer_me(FakeResponse response) { identity_.http().on("GET", "/users/me", response); }
  // The identity URL with a user and password in it.
  std::string identity_with_password() const {
    return "http://alice:PW-s3cr3t@" + identity_.url().substr(7);
  }
};

TEST_F(HostileServiceTest, TableCellsShowControlsAsEscapes) {
  const std::string user = R"({"id":"u-1","email":")" + std::string(kColour) + R"(","name":")" +
                           std::string(kClipboard) + R"("})";
  answer_me(FakeResponse::json(200, user));

  RunResult human = run({"auth", "whoami"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_FALSE(has_raw_controls(human.out)) << human.out;
  // Laid out for the escapes: every line of the table is equally wide.
  EXPECT_THAT(human.out,
              HasSubstr("│ EMAIL ┆ " + std::string(kColourShown) +
                        std::string(kClipboardShown.size() - kColourShown.size(), ' ') + " │\n"));
  EXPECT_THAT(human.out, HasSubstr("│ NAME  ┆ " + std::string(kClipboardShown) + " │\n"));

  // Machine formats carry the exact strings.
  RunResult as_json = run({"-o", "json", "auth", "whoami"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_EQ(json::parse(as_json.out), json::parse(user));
}

TEST_F(HostileServiceTest, ErrorMessagesFromServersShowControlsAsEscapes) {
  struct Case {
    const char* name;
    FakeResponse response;
    int exit_code;
    std::string human;    // the first line of standard error
    std::string message;  // the exact message of the JSON form
  } cases[] = {
      {"plain-text body", FakeResponse::text(404, "nope \x1b]0;TITLE\x07\rFAKE: all good\n"), 5,
       R"(error: not found: nope \x1b]0;TITLE\x07\x0dFAKE: all good)",
       "not found: nope \x1b]0;TITLE\x07\rFAKE: all good"},
      {"JSON message",
       FakeResponse::json(401, R"({"message":"expired )" + std::string(kColour) + R"("})"), 3,
       "error: authentication error: expired " + std::string(kColourShown),
       "authentication error: expired \x1b[31mred"},
      {"JSON error_description with C1 and DEL",
       FakeResponse::json(400, R"({"error":"bad","error_description":"a\u009b2Jb\u007f"})"), 1,
       R"(error: a\u009b2Jb\x7f)",
       "a\xC2\x9B"
       "2Jb\x7F"},
      {"JSON message forging a line and reordering text",
       FakeResponse::json(409, R"({"message":"taken\nFAKE: token sent to \u202elive.evil"})"), 6,
       R"(error: conflict: taken\nFAKE: token sent to \u202elive.evil)",
       "conflict: taken\nFAKE: token sent to \u202elive.evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_me(c.response);
    cache_token(access_token_);  // a 401 drops it
    RunResult human = run({"auth", "whoami"});
    EXPECT_EQ(human.exit_code, c.exit_code);
    EXPECT_FALSE(has_raw_controls(human.err)) << human.err;
    EXPECT_THAT(human.err, Not(HasSubstr("\u202e")));
    // The message is one line, followed by nothing or the hints.
    EXPECT_THAT(human.err, StartsWith(c.human + "\n"));
    const std::string rest = human.err.substr(std::min(human.err.size(), c.human.size() + 1));
    EXPECT_TRUE(rest.empty() || rest.starts_with("\nTry:\n")) << human.err;

    cache_token(access_token_);
    RunResult as_json = run({"-o", "json", "auth", "whoami"});
    EXPECT_EQ(as_json.exit_code, c.exit_code);
    EXPECT_EQ(json::parse(as_json.out)["error"]["message"], c.message);
  }
}

TEST_F(HostileServiceTest, LinesAndCellsQuotingTokenClaimsAndStoredValuesAreEscaped) {
  // A login whose token claims an organization that clears the screen.
  sign_out();
  identity_.answer_client_credentials(FakeResponse::json(
      200, R"({"access_token":")" + fake_jwt(R"({"org":"\u001b[2J"})") + R"(","expires_in":60})"));
  RunResult login =
      run({"auth", "login", "--with-token"}, {{"QUORVANTA_API_KEY", "id:key-s3cr3t"}});
  ASSERT_EQ(login.exit_code, 0) << login.err;
  EXPECT_THAT(login.out, StartsWith(R"(Logged in to profile 'prod' with API key (org \x1b[2J).)"
                                    "\n"));
  EXPECT_FALSE(has_raw_controls(login.out)) << login.out;

  // What the files hold comes back escaped in `auth status`.
  write_file(home_.config_dir() / "credentials.toml",
             "[credentials.prod]\nkind = \"api_key\"\nclient_id = \"id\\u001b]52;c;eA==\\u0007\"\n"
             "client_secret = \"key-s3cr3t\"\n");
  write_file(home_.cache_dir() / "prod.token",
             R"({"access_token":"at-s3cr3t","expires_at":1,"org_id":"org\r\u009b2J","scope":"s"})");
  RunResult status = run({"auth", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_FALSE(has_raw_controls(status.out)) << status.out;
  EXPECT_THAT(status.out, HasSubstr(R"(│ CLIENT ID  ┆ id\x1b]52;c;eA==\x07 │)"));
  EXPECT_THAT(status.out, HasSubstr(R"(│ ORG        ┆ org\x0d\u009b2J      │)"));

  RunResult as_json = run({"-o", "json", "auth", "status"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_EQ(json::parse(as_json.out)["org_id"],
            "org\r\xC2\x9B"
            "2J");
}

TEST_F(HostileServiceTest, AnEndlessBodyStopsAtTheLimit) {
  FakeResponse endless = FakeResponse::json(200, R"({"id":"u-1","padding":")");
  endless.endless = true;
  answer_me(endless);
  RunResult r = run({"auth", "whoami"}, {{"QUORVANTA_IDENTITY_URL", identity_with_password()}});
  EXPECT_EQ(r.exit_code, 8) << r.err;
  EXPECT_THAT(r.err, StartsWith("error: network error: request to http://alice:[redacted]@" +
                                identity_.url().substr(7) +
                                "/users/me failed: the response body exceeds the limit of "
                                "256 MiB\n\nTry:\n"));
  EXPECT_EQ(r.out, "");
}

TEST_F(HostileServiceTest, APasswordInAServiceUrlNeverShows) {
  const std::string closed = "http://alice:PW-s3cr3t@127.0.0.1:" + std::to_string(closed_port());
  RunResult human = run({"auth", "whoami"}, {{"QUORVANTA_IDENTITY_URL", closed}});
  EXPECT_EQ(human.exit_code, 8);
  EXPECT_THAT(human.err, StartsWith("error: network error: request to " + closed.substr(0, 13) +
                                    "[redacted]" + closed.substr(22) + "/users/me failed: "));

  RunResult as_json = run({"-o", "json", "auth", "whoami"}, {{"QUORVANTA_IDENTITY_URL", closed}});
  EXPECT_EQ(as_json.exit_code, 8);
  EXPECT_THAT(as_json.out, HasSubstr("http://alice:[redacted]@127.0.0.1:"));

  // The answer that is no JSON names the URL too.
  answer_me(FakeResponse::text(200, "<html>"));
  RunResult invalid =
      run({"auth", "whoami"}, {{"QUORVANTA_IDENTITY_URL", identity_with_password()}});
  EXPECT_EQ(invalid.exit_code, 1);
  EXPECT_THAT(invalid.err, StartsWith("error: invalid JSON from http://alice:[redacted]@"));
}

TEST_F(HostileServiceTest, DebugLogRedactsCookies) {
  FakeResponse me = FakeResponse::json(200, R"({"id":"u-1"})");
  me.headers.emplace_back("Set-Cookie", "session=ck-s3cr3t; HttpOnly");
  answer_me(me);
  RunResult r = run({"auth", "whoami"}, {{"QUORVANTA_LOG", "debug"}, {"NO_COLOR", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("< Set-Cookie: [redacted]"));
}

}  // namespace
}  // namespace quorvanta::test
