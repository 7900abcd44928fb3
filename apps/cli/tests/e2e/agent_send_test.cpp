// `agent send` end to end against a fake lobby: the frames it sends, a
// rejection within 5 seconds, silence, a lobby that closes early, and the
// checks made before any connection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_lobby.hpp"
#include "support/handler_kit.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
namespace step = lobby_step;

// The exact first frame the program is expected to send on every connection, with its keys in
// sorted order, compared as text.
const std::string HELLO = R"({"agent":"cli-proxy","type":"hello","version":1})";

class AgentSendTest : public HandlerTest {
 protected:
  // Every run in this fixture logs in with client credentials, and the identity fake answers that
  // grant with agent-tok-1. That token and the client secret are both passed to add_secret.
  AgentSendTest() {
    identity_.answer_client_credentials(FakeResponse::json(
        200, R"({"access_token":"agent-tok-1","token_type":"Bearer","expires_in":3600})"));
    add_secret(AGENT_SECRET);
    add_secret("agent-tok-1");
  }

  // Builds a client-credentials `agent send` to conversation c1 on the fake lobby. The extra
  // arguments go last, so each case adds only its --body or --attachment-ids.
  std::vector<std::string> send(std::vector<std::string> extra) {
    std::vector<std::string> args{
        "agent",      "send",        "--client-id",      "agent-id",       "--client-secret",
        AGENT_SECRET, "--lobby-url", lobby_ws_.ws_url(), "--conversation", "c1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Records one connection per run, in arrival order; each add_script scripts the next connection.
  FakeLobby lobby_ws_;
};

TEST_F(AgentSendTest, SendsHelloAndOneSendFrameAndSucceedsWhenTheLobbyCloses) {
  struct Case {
    std::vector<std::string> extra;
    std::string frame;
  } cases[] = {
      {{"--body", "hello there"},
       R"({"attachment_ids":[],"body":"hello there","conversation_id":"c1","type":"send"})"},
      {{"--body", "", "--attachment-ids", "a1,a2", "--attachment-ids", "a1"},
       R"({"attachment_ids":["a1","a2","a1"],"body":"","conversation_id":"c1","type":"send"})"},
  };
  // Each run opens exactly one connection, so case i is connections().at(i).
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Waits for the hello and send frames, then closes without answering, which should count as
    // success.
    lobby_ws_.add_script({step::await_texts(2), step::close()});
    RunResult r = run(send(cases[i].extra));
    // Taken as soon as the run returns, to measure how long after the send frame the run ended.
    const auto ended = Clock::now();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "sent to conversation c1\n");
    EXPECT_EQ(r.err, "");
    auto c = lobby_ws_.connections().at(i);
    // Counted from the send frame, so that a slow start does not count: the
    // five-second wait would end the run later than this.
    ASSERT_GE(c.frames.size(), 2u);  // hello and send
    EXPECT_LT(ended - c.frames[1].at, std::chrono::seconds(4)) << "the early close ends the wait";
    // Repeated --attachment-ids flags join in order and keep duplicates: "a1,a2" then "a1" gives
    // ["a1","a2","a1"]. An empty body is still sent when attachments are given.
    EXPECT_EQ(c.texts(), (std::vector<std::string>{HELLO, cases[i].frame}));
    // The bearer token is the one the constructor's client-credentials answer hands out.
    EXPECT_EQ(c.header("Authorization"), "Bearer agent-tok-1");
  }
}

TEST_F(AgentSendTest, AnErrorFrameWithinFiveSecondsIsARejection) {
  struct Case {
    std::string error_frame, message;
  } cases[] = {
      {R"({"type":"error","message":"no such conversation"})", "no such conversation"},
      {R"({"type":"error"})", "unknown"},
      {R"({"type":"error","message":5})", "unknown"},
  };
  // The welcome and message frames do not end the wait; only the error frame does. A missing or
  // non-string message is reported as "unknown".
  for (const auto& c : cases) {
    lobby_ws_.add_script({step::await_texts(2), step::text(R"({"type":"welcome"})"),
                          step::text(R"({"type":"message","message_id":"m"})"),
                          step::text(c.error_frame)});
    RunResult r = run(send({"--body", "x"}));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: lobby rejected the send: " + c.message + "\n");
  }
}

// An upper-case type, a binary frame and text that is not JSON are none of them an error frame, so
// the program waits out the five seconds.
TEST_F(AgentSendTest, SilenceForFiveSecondsIsSuccessAndTheConnectionIsClosed) {
  lobby_ws_.add_script({step::await_texts(2), step::text(R"({"type":"ERROR","message":"x"})"),
                        step::binary(R"({"type":"error","message":"x"})"), step::text("not json")});
  const auto started = Clock::now();
  RunResult r = run([&] {
    auto args = send({"--body", "x"});
    // The json output flag goes before the command, yet the success line is still the plain text
    // one.
    args.insert(args.begin(), {"-o", "json"});
    return args;
  }());
  const auto took = Clock::now() - started;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "sent to conversation c1\n");
  // Just under five seconds, to leave room for clock differences.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // The frames recorded here are the ones the program sent, so a Close among them shows that it
  // closed the connection after the wait.
  EXPECT_TRUE(lobby_ws_.wait_until([](const auto& cs) {
    for (const auto& f : cs.at(0).frames) {
      if (f.kind == WsFrame::Kind::Close) return true;
    }
    return false;
  }));

  // The lobby closes at once, so the quiet run ends quickly; -q must empty both stdout and stderr.
  lobby_ws_.add_script({step::await_texts(2), step::close()});
  RunResult quiet = run([&] {
    auto args = send({"--body", "x"});
    args.insert(args.begin(), "-q");
    return args;
  }());
  EXPECT_EQ(quiet.exit_code, 0);
  EXPECT_EQ(quiet.out + quiet.err, "");
}

TEST_F(AgentSendTest, ChecksBeforeAndWhileConnecting) {
  // A port with nothing listening on it, so the connect is refused.
  const std::string closed = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws/agent";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"agent", "send", "--name", "Bad", "--use-login", "--conversation", "c", "--body", ""},
       "error: invalid agent name — must match [a-z0-9][a-z0-9_-]{0,63}\n"},
      {{"agent", "send", "--use-login", "--conversation", "c", "--body", ""},
       "error: nothing to send: provide --body and/or --attachment-ids\n"},
      {{"agent", "send", "--use-login", "--conversation", "c", "--body", "x", "--lobby-url",
        "ws://"},
       "error: bad lobby url: invalid URL"},
      {{"agent", "send", "--use-login", "--conversation", "c", "--body", "x", "--lobby-url",
        closed},
       "error: connect failed: cannot connect: Connection refused\n"},
  };
  // Each case must fail with exit 1 and print nothing on stdout. StartsWith lets the bad-URL
  // message carry more detail after its prefix.
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_THAT(r.err, StartsWith(c.error));
    EXPECT_EQ(r.out, "");
  }

  // The lobby answers the WebSocket upgrade with a plain HTTP 403, and that status is shown in the
  // error.
  lobby_ws_.refuse_upgrades(403);
  RunResult refused = run(send({"--body", "x"}));
  EXPECT_EQ(refused.err, "error: connect failed: HTTP error: 403 Forbidden\n");

  // Once signed out, --use-login fails in auth before any connect. This is why the count below
  // stays at the one refused connection.
  sign_out();
  RunResult signed_out = run({"agent", "send", "--use-login", "--conversation", "c", "--body", "x",
                              "--lobby-url", lobby_ws_.ws_url()});
  EXPECT_EQ(signed_out.exit_code, 1);
  EXPECT_EQ(signed_out.err,
            "error: auth failed: not logged in — run `quorvanta auth login` (or drop "
            "--use-login): authentication error: not logged in for profile 'prod'. Run `quorvanta "
            "auth login` (browser) or `quorvanta auth login --with-token` (API key).\n");
  EXPECT_EQ(lobby_ws_.connections().size(), 1u);  // only the refused one
}

TEST_F(AgentSendTest, TheLobbysAnsweringCloseIsNotAwaited) {
  // A lobby that answers nothing after its own frames: not the Close either.
  struct Case {
    std::string name;
    LobbyScript script;
    int exit_code;
    std::chrono::milliseconds at_least, at_most;
  } cases[] = {
      {"rejection",
       {step::ignore_client(), step::text(R"({"type":"error","message":"no"})")},
       1,
       std::chrono::milliseconds(0),
       std::chrono::milliseconds(1500)},
      {"silence",
       {step::ignore_client()},
       0,
       std::chrono::milliseconds(4900),
       std::chrono::milliseconds(6500)},
  };
  // The loop uses a non-const reference so the script can be moved into the lobby.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    lobby_ws_.add_script(std::move(c.script));
    RunResult r = run(send({"--body", "x"}));
    // From the upgrade: awaiting the lobby's Close would add the two seconds
    // the program allows for it.
    const auto took = Clock::now() - lobby_ws_.connections().back().opened;
    // Rejection must end well within 1.5 s. Silence takes the 5 s wait but must finish before 6.5
    // s, which is less than the wait plus the 2 s Close allowance.
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most);
  }
}

TEST_F(AgentSendTest, AnUpgradeThatNeverComesTimesOut) {
  // The fake lobby accepts the TCP connection but never answers the upgrade.
  lobby_ws_.stall_upgrades();
  // Sets the connect limit to 1000 ms, which the error message reports as "1s".
  RunResult r = run(send({"--body", "x"}), {{"QUORVANTA_TEST_LOBBY_CONNECT_TIMEOUT_MS", "1000"}});
  // Ended by the one-second limit of the test, not by the 30-second one of a user.
  EXPECT_LT(Clock::now() - lobby_ws_.connections().at(0).opened, std::chrono::seconds(15));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: connect failed: connection timed out after 1s\n");
  EXPECT_EQ(lobby_ws_.connections().size(), 1u);
}

}  // namespace
}  // namespace quorvanta::test
