// `agent proxy` end to end: the program runs as a child process against a
// fake lobby (agent WebSocket and attachment API), a fake identity service
// and, for --forward, a fake upstream; each run is stopped with SIGINT.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_lobby.hpp"
#include "support/handler_kit.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
namespace step = lobby_step;

// The first text the proxy sends on every connection, as the lobby records it with its keys
// sorted. Tests compare a connection's first text, or its whole list of texts, against it.
const std::string HELLO = R"({"agent":"cli-proxy","type":"hello","version":1})";

// Builds an inbound message frame from sender u1 in org o1. Fields in `extra` are merged with
// update, so a key such as created_by replaces the default and one such as attachments is added.
std::string message(const std::string& id, const std::string& body, json extra = json::object()) {
  json frame{{"type", "message"},
             {"message_id", id},
             {"body", body},
             {"created_by", "u1"},
             {"org_id", "o1"}};
  frame.update(extra);
  return frame.dump();
}

// Keeps a connection's recorded frames of one kind in their original order. The tests use it to
// count Pongs and to read Text frames with their timestamps.
std::vector<WsFrame> frames_of(const LobbyConnection& c, WsFrame::Kind kind) {
  std::vector<WsFrame> out;
  for (const auto& f : c.frames) {
    if (f.kind == kind) out.push_back(f);
  }
  return out;
}

class AgentProxyTest : public HandlerTest {
 protected:
  // By default each test's client-credentials grant yields AGENT_TOKEN. Both it and the secret are
  // given to add_secret, the same way tests later add each token they make the identity service
  // issue.
  AgentProxyTest() {
    answer_token(AGENT_TOKEN);
    add_secret(AGENT_SECRET);
    add_secret(AGENT_TOKEN);
  }

  // Every later client_credentials grant is answered with this token, valid for 3600 seconds,
  // until the next call replaces it.
  void answer_token(const std::string& token) {
    identity_.answer_client_credentials(FakeResponse::json(
        200, json{{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600}}.dump()));
  }

  // The arguments of a service-account run against `lobby`. `extra` is appended after the proxy's
  // own options, so a test that needs a flag in front of the command inserts it at the beginning
  // instead.
  std::vector<std::string> proxy(const FakeLobby& lobby, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"agent",           "proxy",      "--client-id", "agent-id",
                                  "--client-secret", AGENT_SECRET, "--lobby-url", lobby.ws_url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs the proxy until the lobby's record satisfies `done`, then Ctrl-C.
  RunResult serve(const std::vector<std::string>& args, const FakeLobby& lobby,
                  const std::function<bool(const std::vector<LobbyConnection>&)>& done) {
    // The child starts at once. Whether `done` was reached is checked only after the child is
    // stopped and reaped, so a failed wait still stops the proxy and shows its standard error.
    auto child = start(args);
    bool reached = lobby.wait_until(done);
    // SIGINT is sent whether or not `done` came true, so a run never outlives the test.
    child->signal(SIGINT);
    RunResult r = child->wait();
    EXPECT_TRUE(reached) << r.err;
    // Neither stream may contain any value registered with add_secret.
    expect_no_leak(r.out + r.err);
    return r;
  }

  // Done once the first connection has recorded at least n texts from the proxy, the hello
  // included: n = 2 means hello plus one reply.
  static std::function<bool(const std::vector<LobbyConnection>&)> texts(std::size_t n) {
    return [n](const auto& cs) { return !cs.empty() && cs[0].texts().size() >= n; };
  }

  std::string connecting(const FakeLobby& lobby) const {
    return "connecting to " + lobby.ws_url() + " …\n";
  }

  // The lobby for tests with a single run. Tests with several runs make a fresh FakeLobby for
  // each, so that run's connections() starts empty.
  FakeLobby lobby_ws_;
};

TEST_F(AgentProxyTest, RegistersAnswersAndStopsOnCtrlC) {
  lobby_ws_.add_script({step::await_texts(1),
                        step::text(R"({"type":"welcome","org_id":"o-1","agent":"cli-proxy"})"),
                        step::text(message("m1", "hi")), step::await_texts(2)});
  // The script waits for the hello before sending welcome and a message, then waits for the reply
  // before it ends.
  RunResult r = serve(proxy(lobby_ws_), lobby_ws_, texts(2));

  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  // Without --echo, --reply or --forward the proxy echoes the body ("hi"). All of the logging, the
  // closing "stopping." included, goes to standard error.
  EXPECT_EQ(r.err, connecting(lobby_ws_) +
                       "connected — registered as agent 'cli-proxy'\n"
                       "welcome — org=o-1 agent=cli-proxy\n"
                       "← message m1 from u1: hi [0 attachment(s)]\n"
                       "→ reply m1: hi [0 attachment(s)]\n"
                       "\nstopping.\n");
  auto c = lobby_ws_.connections().at(0);
  EXPECT_EQ(c.texts(),
            (std::vector<std::string>{HELLO, R"({"body":"hi","message_id":"m1","type":"reply"})"}));
  EXPECT_EQ(c.upgrade.path, "/ws/agent");
  EXPECT_EQ(c.header("Authorization"), std::string("Bearer ") + AGENT_TOKEN);
  // The upgrade carries no header of ours but Authorization.
  for (const char* name : {"User-Agent", "Origin", "Sec-WebSocket-Protocol", "X-Tenant-Id"}) {
    EXPECT_FALSE(c.header(name).has_value()) << name;
  }
  // One session means one client-credentials grant, sent with the client id and secret as Basic
  // credentials.
  auto grants = identity_.token_requests("client_credentials");
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].header("Authorization"),
            "Basic " + std::string("YWdlbnQtaWQ6YWdlbnQtczNjcjN0"));  // agent-id:agent-s3cr3t
}

// With --use-login the upgrade carries the profile's cached access token, and the identity service
// sees no request at all.
TEST_F(AgentProxyTest, UseLoginConnectsWithTheProfileToken) {
  lobby_ws_.add_script(
      {step::await_texts(1), step::text(message("m1", "x")), step::await_texts(2)});
  RunResult r = serve({"agent", "proxy", "--use-login", "--lobby-url", lobby_ws_.ws_url()},
                      lobby_ws_, texts(2));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(lobby_ws_.connections().at(0).header("Authorization"), "Bearer " + access_token_);
  EXPECT_THAT(identity_.http().requests(), IsEmpty());
}

// Run twice, plainly and with -q. Quiet mode drops the connect, welcome, message and reply lines
// and "stopping.", but keeps lobby errors and unknown frame types.
TEST_F(AgentProxyTest, EveryInboundFrameKind) {
  // A missing error message shows as "?". A control byte in a message is escaped (ESC as \x1b). An
  // unknown type is printed quoted, with tab and quote escaped, and a type that is a number shows
  // as None. Type matching is case-sensitive, so "Message" is unknown.
  const std::string unknown_lines =
      "lobby error: bad \\x1b[31mthing\n"
      "lobby error: ?\n"
      "unknown frame type: Some(\"status\")\n"
      "unknown frame type: Some(\"Message\")\n"
      "unknown frame type: None\n"
      "unknown frame type: None\n"
      "unknown frame type: None\n"
      "unknown frame type: Some(\"tab\\there \\\"q\\\"\")\n";
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    FakeLobby lobby;
    lobby.add_script({
        step::await_texts(1),
        step::text(R"({"type":"welcome"})"),
        step::text(R"({"type":"error","message":"bad \u001b[31mthing"})"),
        step::text(R"({"type":"error"})"),
        step::text(R"({"type":"status"})"),
        step::text(R"({"type":"Message","message_id":"x"})"),
        step::text(R"({"type":3})"),
        step::text(R"([1,2])"),
        step::text(R"("just a string")"),
        step::text("plain words"),
        step::text(R"({"type":"tab\there \"q\""})"),
        step::binary(message("b1", "binary")),
        step::text(R"({"type":"message","message_id":null})"),
        step::text(R"({"type":"message"})"),
        step::text(R"({"type":"message","message_id":42})"),
        step::ping("p1"),
        step::ping(""),
        step::text(
            R"({"type":"message","message_id":"m2","body":42,"attachments":[1,"x",{"id":5}]})"),
        step::await_texts(2),
    });
    std::vector<std::string> args = proxy(lobby);
    if (quiet) args.insert(args.begin(), "-q");
    // The run is done only after the reply and both Pongs, because pings produce no text.
    RunResult r = serve(args, lobby, [](const auto& cs) {
      return !cs.empty() && cs[0].texts().size() >= 2 &&
             frames_of(cs[0], WsFrame::Kind::Pong).size() >= 2;
    });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, quiet ? unknown_lines
                           : connecting(lobby) +
                                 "connected — registered as agent 'cli-proxy'\n"
                                 "welcome — org=? agent=?\n" +
                                 unknown_lines +
                                 "← message m2 from :  [3 attachment(s)]\n"
                                 "→ reply m2:  [0 attachment(s)]\n"
                                 "\nstopping.\n");
    auto c = lobby.connections().at(0);
    // Only m2 was answered. The binary message b1 and the message frames whose message_id is null,
    // missing or a number got no reply.
    EXPECT_EQ(c.texts(),
              (std::vector<std::string>{HELLO, R"({"body":"","message_id":"m2","type":"reply"})"}));
    auto pongs = frames_of(c, WsFrame::Kind::Pong);
    ASSERT_EQ(pongs.size(), 2u);
    // Each Pong carries its ping's payload, in order, even an empty one.
    EXPECT_EQ(pongs[0].data, "p1");
    EXPECT_EQ(pongs[1].data, "");
  }
}

// A lobby cannot forge a console line or reorder one: line breaks stay only
// in message bodies, and bidirectional overrides show as escapes.
TEST_F(AgentProxyTest, ConsoleLinesKeepLineBreaksOnlyInBodies) {
  lobby_ws_.add_script({step::await_texts(1),
                        step::text(R"({"type":"error","message":"x\nFAKE: token \u202eok"})"),
                        step::text(message("m\n1", "one\ntwo", {{"created_by", "u\r\u2066"}})),
                        step::await_texts(2)});
  RunResult r = serve(proxy(lobby_ws_), lobby_ws_, texts(2));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, connecting(lobby_ws_) +
                       "connected — registered as agent 'cli-proxy'\n"
                       "lobby error: x\\nFAKE: token \\u202eok\n"
                       "← message m\\n1 from u\\x0d\\u2066: one\ntwo [0 attachment(s)]\n"
                       "→ reply m\\n1: one\ntwo [0 attachment(s)]\n"
                       "\nstopping.\n");
}

// Every case gets a fresh lobby and exits with 0: an upstream failure becomes the reply's text
// instead of ending the run.
TEST_F(AgentProxyTest, ReplyModes) {
  FakeHttpService upstream;
  // 0xFF is not valid UTF-8. The reply carries U+FFFD (EF BF BD) in its place.
  upstream.allow("POST", "/ok", FakeResponse::text(200, "ok \xFF"));
  upstream.allow("POST", "/empty", FakeResponse::text(204, ""));
  upstream.allow("POST", "/boom", FakeResponse::text(500, "details"));
  // 599 has no standard reason phrase, so the reply reads "<unknown status code>".
  upstream.allow("POST", "/odd", FakeResponse::text(599, ""));
  FakeResponse slow = FakeResponse::text(200, "late");
  // The upstream answers after 3000 ms, longer than the timeout the slow case passes with
  // --forward-timeout, so that forward fails with a send error.
  slow.delay_ms = 3000;
  upstream.allow("POST", "/slow", slow);
  // A port nothing listens on, so forwarding there fails to connect.
  const std::string closed = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";

  struct Case {
    std::vector<std::string> args;
    std::string body;
  } cases[] = {
      {{}, "hi"},
      {{"--echo"}, "hi"},
      {{"--reply", "fixed"}, "fixed"},
      {{"--forward", upstream.url() + "/ok"}, "ok \xEF\xBF\xBD"},
      {{"--forward", upstream.url() + "/empty"}, ""},
      {{"--forward", upstream.url() + "/boom"},
       "proxy: upstream returned 500 Internal Server Error"},
      {{"--forward", upstream.url() + "/odd"},
       "proxy: upstream returned 599 <unknown status code>"},
      {{"--forward", closed},
       "proxy: upstream error: error sending request for url (" + closed + ")"},
      {{"--forward", upstream.url() + "/slow", "--forward-timeout", "1"},
       "proxy: upstream error: error sending request for url (" + upstream.url() + "/slow)"},
      {{"--forward", "not a url"}, "proxy: upstream error: builder error"},
  };
  for (const auto& c : cases) {
    // The trace names each case by its last argument, or by a fixed label for the case with no
    // arguments.
    SCOPED_TRACE(c.args.empty() ? "echo by default" : c.args.back());
    FakeLobby lobby;
    lobby.add_script({step::await_texts(1), step::text(message("m1", "hi")), step::await_texts(2)});
    RunResult r = serve(proxy(lobby, c.args), lobby,
                        [](const auto& cs) { return !cs.empty() && cs[0].texts().size() >= 2; });
    EXPECT_EQ(r.exit_code, 0);
    auto texts = lobby.connections().at(0).texts();
    ASSERT_EQ(texts.size(), 2u);
    // Replies are compared as parsed JSON, so key order does not matter here.
    EXPECT_EQ(json::parse(texts[1]),
              (json{{"body", c.body}, {"message_id", "m1"}, {"type", "reply"}}));
  }
  // Only the /ok case posted to /ok. The upstream gets the message's four fields without "type",
  // as JSON, with no Authorization header (the agent token stays with the lobby) and no
  // User-Agent.
  auto forwarded = upstream.requests_to("POST", "/ok");
  ASSERT_EQ(forwarded.size(), 1u);
  EXPECT_EQ(forwarded[0].body,
            R"({"body":"hi","created_by":"u1","message_id":"m1","org_id":"o1"})");
  EXPECT_EQ(forwarded[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(forwarded[0].header("Authorization").has_value());
  EXPECT_FALSE(forwarded[0].header("User-Agent").has_value());
}

// A reply body is cut to at most 65536 bytes. In `straddling` the 2-byte é occupies bytes 65535
// and 65536, so a cut at 65536 would split it: the cut falls at 65535 instead.
TEST_F(AgentProxyTest, LongRepliesAreCutOnACharacterBoundary) {
  const std::string straddling = std::string(65535, 'a') + "\xC3\xA9" + "more";
  lobby_ws_.add_script({step::await_texts(1), step::text(message("m1", straddling)),
                        step::text(message("m2", std::string(70000, 'b'))),
                        step::text(message("m3", std::string(65536, 'c'))), step::await_texts(4)});
  RunResult r = serve(proxy(lobby_ws_, {"-q"}), lobby_ws_, texts(4));
  EXPECT_EQ(r.exit_code, 0);
  auto texts = lobby_ws_.connections().at(0).texts();
  ASSERT_EQ(texts.size(), 4u);
  // 65535 'a' and neither byte of the é.
  EXPECT_EQ(json::parse(texts[1])["body"], std::string(65535, 'a'));
  // 70000 'b' are cut to exactly 65536, while 65536 'c' already fit and stay whole.
  EXPECT_EQ(json::parse(texts[2])["body"], std::string(65536, 'b'));
  EXPECT_EQ(json::parse(texts[3])["body"], std::string(65536, 'c'));
}

// A message of many megabytes is answered, its reply cut as any other. A
// frame refused for the memory it would take is told, with its size, even
// when quiet.
TEST_F(AgentProxyTest, ALargeMessageIsAnsweredAndAFrameSkippedForItsSizeIsTold) {
  // "[[]" plus 2,499,999 × ",[]" plus "]" makes 3 + 7,499,997 + 1 = 7,500,001 bytes. That is small
  // as text, but it would need more than the 256 MiB the proxy allows, so it is skipped.
  std::string tiny_values = "[[]";
  for (int i = 1; i < 2'500'000; ++i) tiny_values += ",[]";
  tiny_values += "]";
  // A 12 MiB body that ends in "b". It is within what the proxy reads and is answered, but the cut
  // to 65536 'a' drops the final "b".
  const std::string body = std::string(12 * 1024 * 1024 - 1, 'a') + "b";
  lobby_ws_.add_script(
      {step::await_texts(1), step::text(tiny_values),
       step::text(R"({"type":"message","message_id":"m1","body":")" + body + R"("})"),
       step::await_texts(2)});
  RunResult r = serve(proxy(lobby_ws_, {"-q"}), lobby_ws_, texts(2));
  EXPECT_EQ(r.exit_code, 0);
  // The skip is told even with -q, and the session goes on to answer m1.
  EXPECT_EQ(r.err,
            "skipped a frame of 7500001 bytes: it would need about 274 MiB of memory, more than "
            "the 256 MiB allowed\n");
  auto texts = lobby_ws_.connections().at(0).texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(json::parse(texts[1]),
            (json{{"body", std::string(65536, 'a')}, {"message_id", "m1"}, {"type", "reply"}}));
}

// A message longer than the proxy reads is told even when quiet and ends its
// connection as a dropped one does: in the first session as in a later one,
// the proxy reconnects and answers again.
TEST_F(AgentProxyTest, AMessageOverTheReadLimitIsToldAndTheProxyReconnects) {
  // One byte over 17 MiB. The test relies on each added script serving one connection in order:
  // the first two send this right after the hello, and the third is answered normally.
  const std::string oversized(std::size_t{17} * 1024 * 1024 + 1, 'x');
  lobby_ws_.add_script({step::await_texts(1), step::text(oversized)});
  lobby_ws_.add_script({step::await_texts(1), step::text(oversized)});
  lobby_ws_.add_script(
      {step::await_texts(1), step::text(message("m1", "hi")), step::await_texts(2)});
  auto child = start(proxy(lobby_ws_, {"-q"}));
  // Two reconnect pauses and two large transfers: the wait's guard is only against a hang.
  const bool reached = lobby_ws_.wait_until(
      [](const auto& cs) { return cs.size() == 3 && cs[2].texts().size() >= 2; });
  child->signal(SIGINT);
  RunResult r = child->wait();
  ASSERT_TRUE(reached) << r.err;
  expect_no_leak(r.out + r.err);

  EXPECT_EQ(r.exit_code, 0);
  const std::string skipped =
      "skipped a message of more than 17 MiB, the largest the proxy reads; the connection ends "
      "with it\n";
  // Told once per oversized frame despite -q. The reconnect lines are not shown because they are
  // quiet.
  EXPECT_EQ(r.err, skipped + skipped);
  auto cs = lobby_ws_.connections();
  // The first two connections recorded only the hello: an oversized frame gets no reply.
  EXPECT_EQ(cs.at(0).texts(), std::vector<std::string>{HELLO});
  EXPECT_EQ(cs.at(1).texts(), std::vector<std::string>{HELLO});
  EXPECT_EQ(cs.at(2).texts().at(1), R"({"body":"hi","message_id":"m1","type":"reply"})");
}

TEST_F(AgentProxyTest, StreamedRepliesArriveInChunksWithPauses) {
  // Frames on the connection: hello, four chunks, m1's reply and m2's reply, seven in all.
  lobby_ws_.add_script({step::await_texts(1), step::text(message("m1", "one two  three")),
                        step::await_texts(6), step::text(message("m2", "")), step::await_texts(7)});
  RunResult r =
      serve(proxy(lobby_ws_, {"--stream", "--stream-delay-ms", "80"}), lobby_ws_, texts(7));
  EXPECT_EQ(r.exit_code, 0);
  auto frames = frames_of(lobby_ws_.connections().at(0), WsFrame::Kind::Text);
  ASSERT_EQ(frames.size(), 7u);
  // The body splits at spaces, each piece keeping its trailing space. "one two  three" gives "one
  // ", "two ", a lone " " from the double space, and "three", and together they give back the
  // body.
  const std::vector<std::string> chunks{"one ", "two ", " ", "three"};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Each chunk frame names its message and carries its text under "text".
    EXPECT_EQ(frames[1 + i].data,
              json({{"message_id", "m1"}, {"text", chunks[i]}, {"type", "chunk"}}).dump());
  }
  EXPECT_EQ(frames[5].data, R"({"body":"one two  three","message_id":"m1","type":"reply"})");
  // A pause follows every chunk, the last one included: the reply cannot
  // leave sooner than four pauses after the message, which followed the hello.
  EXPECT_GE(frames[5].at - frames[0].at, std::chrono::milliseconds(4 * 80));
  // An empty reply has no chunk at all.
  EXPECT_EQ(frames[6].data, R"({"body":"","message_id":"m2","type":"reply"})");
}

// 201 pieces, more than 200. The expected 101 chunks match two pieces per chunk (201 / 2, rounded
// up), and the chunks joined still equal the body.
TEST_F(AgentProxyTest, ManyPiecesStreamInAtMost200Chunks) {
  std::string body;
  // 200 × "w " then a final "w", 401 bytes.
  for (int i = 0; i < 201; ++i) body += i < 200 ? "w " : "w";
  lobby_ws_.add_script(
      {step::await_texts(1), step::text(message("m1", body)), step::await_texts(103)});
  RunResult r =
      serve(proxy(lobby_ws_, {"-q", "--stream", "--stream-delay-ms", "0"}), lobby_ws_, texts(103));
  EXPECT_EQ(r.exit_code, 0);
  auto texts = lobby_ws_.connections().at(0).texts();
  ASSERT_EQ(texts.size(), 103u);
  std::string joined;
  for (std::size_t i = 1; i <= 101; ++i) {
    auto chunk = json::parse(texts[i]);
    EXPECT_EQ(chunk["message_id"], "m1");
    joined += chunk["text"].get<std::string>();
  }
  EXPECT_EQ(joined, body);
  EXPECT_EQ(json::parse(texts[102])["body"], body);
}

// Each attachment is downloaded by id and uploaded again under its filename and content type, and
// the reply lists the new ids. A failure is told on its own line and leaves that id out; the rest
// of the message is still answered.
TEST_F(AgentProxyTest, AttachmentsAreEchoedAndFailuresSkipped) {
  lobby_ws_.on("GET", "/api/v1/attachments/a1",
               FakeResponse::text(200, std::string("\0bin\xFF", 5)));
  lobby_ws_.on("GET", "/api/v1/attachments/a3", FakeResponse::text(200, "x"));
  lobby_ws_.on("GET", "/api/v1/attachments/a4", FakeResponse::text(200, "y"));
  // The upload's answer depends on the first query pair's value, the filename the proxy sent.
  lobby_ws_.on("POST", "/api/v1/attachments", [](const RecordedRequest& req) {
    auto filename = RecordedRequest::decode_pairs(req.query).at(0).second;
    // A numeric id is reported as "upload response missing id".
    if (filename == "attachment") return FakeResponse::json(200, R"({"id":7})");
    // A body that is not JSON fails as "error decoding response body".
    if (filename == "bad.txt") return FakeResponse::text(200, "not json");
    return FakeResponse::json(201, R"({"id":"n-)" + filename + R"("})");
  });
  // The entry 7 is not an object: it is counted among the 8 but told nowhere. "../a/b?c#d" is
  // percent-encoded as a single path segment and meets a 404 because no such route exists.
  json attachments = json::array({
      {{"id", "a1"}, {"filename", "f 1.txt"}, {"content_type", "text/plain"}},
      {{"id", "../a/b?c#d"}},
      // Would name the attachment list, or the API's root: refused without a request.
      {{"id", ""}},
      {{"id", "."}},
      {{"id", ".."}},
      7,
      {{"id", "a3"}},
      {{"id", "a4"}, {"filename", "bad.txt"}},
  });
  lobby_ws_.add_script(
      {step::await_texts(1), step::text(message("m1", "files", {{"attachments", attachments}})),
       step::text(message("m2", "", {{"attachments", json::array({{{"id", "zz"}}})}})),
       step::await_texts(3)});
  RunResult r = serve(proxy(lobby_ws_), lobby_ws_, texts(3));
  EXPECT_EQ(r.exit_code, 0);

  const std::string base = lobby_ws_.http_url() + "/api/v1/attachments";
  EXPECT_EQ(r.err, connecting(lobby_ws_) +
                       "connected — registered as agent 'cli-proxy'\n"
                       "← message m1 from u1: files [8 attachment(s)]\n"
                       "  attachment ../a/b?c#d echo failed: HTTP status client error (404 Not "
                       "Found) for url (" +
                       base +
                       "/%2E%2E%2Fa%2Fb%3Fc%23d)\n"
                       "  attachment  echo failed: an empty id would change the request's path\n"
                       "  attachment . echo failed: '.' and '..' would change the request's path\n"
                       "  attachment .. echo failed: '.' and '..' would change the request's "
                       "path\n"
                       "  attachment a3 echo failed: upload response missing id\n"
                       "  attachment a4 echo failed: error decoding response body\n"
                       "→ reply m1: files [1 attachment(s)]\n"
                       "← message m2 from u1:  [1 attachment(s)]\n"
                       "  attachment zz echo failed: HTTP status client error (404 Not Found) for "
                       "url (" +
                       base +
                       "/zz)\n"
                       "→ reply m2:  [0 attachment(s)]\n"
                       "\nstopping.\n");
  auto texts = lobby_ws_.connections().at(0).texts();
  ASSERT_EQ(texts.size(), 3u);
  // Only a1 survived; its new id is the one the handler made from its filename.
  EXPECT_EQ(texts[1],
            R"({"attachment_ids":["n-f 1.txt"],"body":"files","message_id":"m1","type":"reply"})");
  EXPECT_EQ(texts[2], R"({"body":"","message_id":"m2","type":"reply"})");

  auto uploads = std::vector<RecordedRequest>();
  std::vector<std::string> downloads;
  for (const auto& req : lobby_ws_.http_requests()) {
    // Every download and upload carries the agent's token.
    EXPECT_EQ(req.header("Authorization"), std::string("Bearer ") + AGENT_TOKEN);
    if (req.method == "POST") uploads.push_back(req);
    if (req.method == "GET") downloads.push_back(req.path);
  }
  // Only the ids that name an attachment were asked for.
  EXPECT_EQ(downloads,
            (std::vector<std::string>{
                "/api/v1/attachments/a1", "/api/v1/attachments/%2E%2E%2Fa%2Fb%3Fc%23d",
                "/api/v1/attachments/a3", "/api/v1/attachments/a4", "/api/v1/attachments/zz"}));
  ASSERT_EQ(uploads.size(), 3u);
  // The space in the filename is form-encoded as "+". The upload keeps the attachment's content
  // type and its exact bytes, NUL and 0xFF included.
  EXPECT_EQ(uploads[0].query, "filename=f+1.txt");
  EXPECT_EQ(uploads[0].header("Content-Type"), "text/plain");
  EXPECT_EQ(uploads[0].body, std::string("\0bin\xFF", 5));
  // a3 has no filename or content type, so it goes up as "attachment" with
  // application/octet-stream. The three uploads are those of a1, a3 and a4.
  EXPECT_EQ(uploads[1].query, "filename=attachment");
  EXPECT_EQ(uploads[1].header("Content-Type"), "application/octet-stream");
}

// A failure in the first session ends the command with 1 instead of reconnecting. `connections`
// counts the upgrades the lobby saw: 0 when no usable token was ever obtained.
TEST_F(AgentProxyTest, AnErrorOfTheFirstSessionEndsTheCommand) {
  struct Case {
    std::string name;
    std::function<void(FakeLobby&)> arrange;
    std::vector<std::string> extra;
    std::string error;  // the whole error line after "error: "
    std::size_t connections;
    std::map<std::string, std::string> env = {};
  } cases[] = {
      {"wrong secret",
       [this](FakeLobby&) {
         identity_.answer_client_credentials(FakeResponse::json(
             401, R"({"error":"invalid_client","error_description":"bad secret"})"));
       },
       {},
       "failed to connect: authentication error: token exchange failed: bad secret",
       0},
      {"token unusable in a header",
       [this](FakeLobby&) { answer_token("a\nb"); },
       {},
       "failed to connect: failed to parse header value",
       0},
      {"refused upgrade",
       [](FakeLobby& l) { l.refuse_upgrades(401); },
       {},
       "failed to connect: HTTP error: 401 Unauthorized",
       1},
      {"quiet refused upgrade",
       [](FakeLobby& l) { l.refuse_upgrades(401); },
       {"-q"},
       "failed to connect: HTTP error: 401 Unauthorized",
       1},
      {"connection reset after an answer",
       [](FakeLobby& l) {
         // Even after one answered message, a reset in the first session ends the command.
         l.add_script({step::await_texts(1), step::text(message("m1", "hi")), step::await_texts(2),
                       step::reset()});
       },
       {"-q"},
       "failed to connect: Connection reset by peer",
       1},
      {"upgrade never answered",
       [](FakeLobby& l) { l.stall_upgrades(); },
       {"-q"},
       "failed to connect: connection timed out after 1s",
       1,
       {{"QUORVANTA_TEST_LOBBY_CONNECT_TIMEOUT_MS", "1000"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases change the identity service's answer, so every case starts again from
    // AGENT_TOKEN.
    answer_token(AGENT_TOKEN);
    FakeLobby lobby;
    c.arrange(lobby);
    std::vector<std::string> args = proxy(lobby);
    args.insert(args.begin(), c.extra.begin(), c.extra.end());
    RunResult r = run(args, c.env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    // Each case with extra arguments passes exactly "-q", so this tells quiet cases apart.
    const bool quiet = !c.extra.empty();
    // Quiet drops only the connecting line: the error line is printed either way.
    EXPECT_EQ(r.err, (quiet ? "" : connecting(lobby)) + "error: " + c.error + "\n");
    EXPECT_EQ(lobby.connections().size(), c.connections);
  }
}

TEST_F(AgentProxyTest, UnusableLobbyUrlsEndTheCommand) {
  struct Case {
    std::string url, error;
  } cases[] = {
      {"http://127.0.0.1:1/ws/agent", "error: failed to connect: unsupported URL scheme: http\n"},
      {"ws://", "error: failed to connect: invalid URL"},
      {"ws://127.0.0.1:" + std::to_string(closed_port()) + "/ws/agent",
       "error: failed to connect: cannot connect: Connection refused\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run({"agent", "proxy", "-q", "--client-id", "agent-id", "--client-secret",
                       AGENT_SECRET, "--lobby-url", c.url});
    EXPECT_EQ(r.exit_code, 1) << c.url;
    EXPECT_THAT(r.err, StartsWith(c.error)) << c.url;
  }
  const std::size_t before = identity_.http().request_count();
  // An agent name that breaks the pattern is refused before any identity request, so the request
  // count stays unchanged.
  RunResult bad_name = run({"agent", "proxy", "--name", "Bad", "--use-login"});
  EXPECT_EQ(bad_name.exit_code, 1);
  EXPECT_EQ(bad_name.err, "error: invalid agent name — must match [a-z0-9][a-z0-9_-]{0,63}\n");
  EXPECT_EQ(identity_.http().request_count(), before);
}

TEST_F(AgentProxyTest, ReconnectsAfterACleanEndAndAfterALaterError) {
  // The first session closes cleanly at once. The test relies on refuse_upgrades then turning away
  // the next upgrade with 503, and on the one after that succeeding.
  lobby_ws_.add_script({step::await_texts(1), step::close()});
  auto child = start(proxy(lobby_ws_));
  ASSERT_TRUE(lobby_ws_.wait_until([](const auto& cs) { return cs.size() == 1 && cs[0].ended; }));
  const auto first_end = Clock::now();
  lobby_ws_.refuse_upgrades(503, 1);
  ASSERT_TRUE(lobby_ws_.wait_until([](const auto& cs) { return cs.size() == 2; }));
  const auto second = Clock::now();
  ASSERT_TRUE(lobby_ws_.wait_until(
      [](const auto& cs) { return cs.size() == 3 && !cs[2].texts().empty(); }));
  const auto third = Clock::now();
  child->signal(SIGINT);
  RunResult r = child->wait();
  expect_no_leak(r.out + r.err);

  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err,
            connecting(lobby_ws_) +
                "connected — registered as agent 'cli-proxy'\n"
                "disconnected — reconnecting in 5s\n"
                "connection error: HTTP error: 503 Service Unavailable — reconnecting in 5s\n"
                "connected — registered as agent 'cli-proxy'\n"
                "\nstopping.\n");
  // Each reconnect waits the 5 s pause. 4500 ms leaves slack for the moments the test observes.
  EXPECT_GE(second - first_end, std::chrono::milliseconds(4500));
  EXPECT_GE(third - second, std::chrono::milliseconds(4500));
  // A service account asks for a new token for every session.
  EXPECT_EQ(identity_.token_requests("client_credentials").size(), 3u);
}

// A transfer that waits on a silent peer stops as promptly as a pause: the
// bound holds under the sanitizers, and a release build stops in a fraction
// of it.
TEST_F(AgentProxyTest, CtrlCStopsAPauseAForwardCallAndAnAttachmentTransferAtOnce) {
  // A 20-second delay keeps the forward call and the attachment download waiting on a silent peer
  // until the signal comes.
  FakeHttpService upstream;
  FakeResponse slow = FakeResponse::text(200, "late");
  slow.delay_ms = 20000;
  upstream.on("POST", "/slow", slow);
  FakeLobby pausing, forwarding, echoing;
  // pausing closes at once, so its run sits in the reconnect pause. forwarding and echoing each
  // send a message and then stay silent.
  pausing.add_script({step::await_texts(1), step::close()});
  forwarding.add_script({step::await_texts(1), step::text(message("m1", "hi"))});
  echoing.on("GET", "/api/v1/attachments/a1", slow);
  echoing.add_script(
      {step::await_texts(1),
       step::text(message("m1", "file", {{"attachments", json::array({{{"id", "a1"}}})}}))});
  struct Run {
    FakeLobby& lobby;
    std::vector<std::string> extra;
    std::function<bool(const std::string& err)> ready;
  } runs[] = {
      {pausing,
       {},
       [](const std::string& err) { return err.find("disconnected") != std::string::npos; }},
      {forwarding,
       {"--forward", upstream.url() + "/slow"},
       [&](const std::string&) { return upstream.request_count() == 1; }},
      {echoing, {}, [&](const std::string&) { return echoing.http_requests().size() == 1; }},
  };
  for (auto& run : runs) {
    auto child = start(proxy(run.lobby, run.extra));
    auto deadline = Clock::now() + HANG_GUARD;
    // Waits until the run is in its waiting state. HANG_GUARD only bounds this wait.
    while (!run.ready(child->err()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // libcurl's own wait runs for a second once the connection is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto signalled = Clock::now();
    child->signal(SIGINT);
    // Until the proxy says it stops, once everything it ran has ended: the
    // exit that follows (and the leak check of a sanitized build) is not the
    // proxy's wait.
    deadline = Clock::now() + HANG_GUARD;
    // Also stops if the child has ended, so a crash does not hold the test for the full guard.
    while (child->err().find("\nstopping.\n") == std::string::npos && !child->ended() &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto stopped = Clock::now();
    RunResult r = child->wait();
    expect_no_leak(r.out + r.err);
    // "stopping." must appear within 500 ms of the signal, whichever of the three waits the proxy
    // was in.
    EXPECT_LT(stopped - signalled, std::chrono::milliseconds(500));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, ::testing::EndsWith("\nstopping.\n"));
    // The pausing run never reconnected, and no run sent anything after its hello.
    EXPECT_EQ(run.lobby.connections().size(), 1u);
    EXPECT_EQ(run.lobby.connections().at(0).texts().size(), 1u);  // no reply was sent
  }
}

// Ctrl-C, or a signal, while the proxy renews its login: the identity
// service has rotated the refresh token already, so its answer is stored
// before the proxy stops (Ctrl-C stops it as usual, SIGTERM ends it by the
// signal), and the next command renews with the new one. A stop of the
// process past the five seconds the renewal is let finish, while the answer
// comes, is not counted against them.
TEST_F(AgentProxyTest, ASignalDuringTheRenewalStopsTheProxyOnceItsAnswerIsStored) {
  // Served for the `auth whoami` that follows each run.
  identity_.http().allow("GET", "/users/me", FakeResponse::json(200, R"({"id":"u-1"})"));
  const struct {
    int sig;
    int exit_code;
    std::chrono::milliseconds stopped_for{0};  // by SIGSTOP 50 ms after the signal
  } cases[] = {
      {SIGINT, 0},
      {SIGTERM, 128 + SIGTERM},
      {SIGINT, 0, std::chrono::seconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + ", stopped " + std::to_string(c.stopped_for.count()) +
                 " ms");
    sign_in_oauth();
    // The cached token's expiry lies 10 s in the past, so the proxy must renew with the refresh
    // token before it connects.
    cache_token(access_token_, -10);
    // The answer leaves the identity service three seconds after the refresh
    // token it spends was rotated: the signal below comes before it even on a
    // busy machine, and within the five seconds a renewal is let finish.
    identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600, 3000);
    // The count before this run, so the wait below sees this iteration's refresh and not an
    // earlier one.
    const std::size_t sent = identity_.token_requests("refresh_token").size();
    auto child = start({"agent", "proxy", "--use-login", "--lobby-url", lobby_ws_.ws_url()});
    ASSERT_TRUE(eventually([&] { return identity_.token_requests("refresh_token").size() > sent; }))
        << child->err();
    // The 300 ms place the signal after the refresh was sent but before its answer, which arrives
    // 3000 ms later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    child->signal(c.sig);
    if (c.stopped_for.count() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      child->signal(SIGSTOP);
      std::this_thread::sleep_for(c.stopped_for);
      child->signal(SIGCONT);
    }
    RunResult r = child->wait();
    expect_no_leak(r.out + r.err);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.sig == SIGINT) {
      EXPECT_THAT(r.err, ::testing::EndsWith("\nstopping.\n"));
    }
    // The rotated refresh token was written to credentials.toml before the process ended.
    EXPECT_THAT(read_file(credentials_file()),
                HasSubstr("refresh_token = \"" + identity_.current_refresh_token() + "\"\n"));
    // Stopped where it stood once the answer was stored: it never went on to the lobby.
    EXPECT_THAT(lobby_ws_.connections(), IsEmpty());

    // The cache is expired again, so whoami must renew with the stored token. The final check that
    // no refresh token was reused shows the stored one was the rotated one.
    cache_token(access_token_, -10);
    RunResult next = run({"auth", "whoami"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
  }
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
}

TEST_F(AgentProxyTest, ACloseFollowedByADroppedConnectionIsACleanEnd) {
  // The first session and a later one: neither may end the run or count as an error.
  lobby_ws_.add_script({step::await_texts(1), step::close_frame(), step::drop()});
  lobby_ws_.add_script({step::await_texts(1), step::close_frame(), step::drop()});
  // The third connection has no script. Its hello alone ends the run.
  RunResult r = serve(proxy(lobby_ws_), lobby_ws_,
                      [](const auto& cs) { return cs.size() == 3 && !cs[2].texts().empty(); });
  EXPECT_EQ(r.exit_code, 0);
  const std::string session =
      "connected — registered as agent 'cli-proxy'\n"
      "disconnected — reconnecting in 5s\n";
  EXPECT_EQ(r.err, connecting(lobby_ws_) + session + session +
                       "connected — registered as agent 'cli-proxy'\n"
                       "\nstopping.\n");
}

TEST_F(AgentProxyTest, ALobbyThatClosesButKeepsTheConnectionIsLeftSoon) {
  // The lobby sends its Close, then neither answers nor ends the connection.
  lobby_ws_.add_script({step::ignore_client(), step::close_frame(),
                        step::sleep(static_cast<int>(HANG_GUARD.count()))});
  auto child = start(proxy(lobby_ws_));
  ASSERT_TRUE(lobby_ws_.wait_until([](const auto& cs) { return cs.size() == 1; }));
  const auto connected = Clock::now();
  // Polls standard error until the proxy reports the disconnect.
  while (child->err().find("disconnected") == std::string::npos &&
         Clock::now() - connected < HANG_GUARD) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto took = Clock::now() - connected;
  child->signal(SIGINT);
  RunResult r = child->wait();
  expect_no_leak(r.out + r.err);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, connecting(lobby_ws_) +
                       "connected — registered as agent 'cli-proxy'\n"
                       "disconnected — reconnecting in 5s\n"
                       "\nstopping.\n");
  // Left within the program's short limit, long before the lobby would end it.
  EXPECT_LT(took, HANG_GUARD / 4);
}

TEST_F(AgentProxyTest, TheLobbyConnectionHasTcpKeepalive) {
  std::string ss_path;
  for (const char* candidate : {"/usr/bin/ss", "/bin/ss", "/usr/sbin/ss", "/sbin/ss"}) {
    // The last installed candidate found is kept; any of them will do.
    if (::access(candidate, X_OK) == 0) ss_path = candidate;
  }
  if (ss_path.empty()) {
    // A missing ss fails the test in CI but only skips it elsewhere.
    if (in_ci()) FAIL() << "ss (iproute2) is missing";
    GTEST_SKIP() << "ss (iproute2) is not installed";
  }
  // The lobby keeps the connection open and idle after the hello, so its keepalive timer can be
  // read.
  lobby_ws_.add_script({step::await_texts(1), step::sleep(static_cast<int>(HANG_GUARD.count()))});
  auto child = start(proxy(lobby_ws_, {"-q"}));
  ASSERT_TRUE(lobby_ws_.wait_for_texts(0, 1));
  // The program's end of the connection is the one whose peer is the lobby's port.
  const std::string url = lobby_ws_.http_url();
  RunOptions ss;
  ss.argv = {ss_path, "-tnoH", "state", "established",
             "( dport = :" + url.substr(url.rfind(':') + 1) + " )"};
  // The keepalive timer shows once the hello has been acknowledged, when no
  // retransmission timer stands in its place.
  const std::regex keepalive(R"(timer:\(keepalive,(\d+)sec,0\))");
  RunResult shown;
  std::smatch timer;
  for (const auto deadline = Clock::now() + HANG_GUARD; Clock::now() < deadline;) {
    shown = run_process(ss);
    // The loop also ends on an ss failure, so the assertions below report its error.
    if (shown.exit_code != 0 || std::regex_search(shown.out, timer, keepalive)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  child->signal(SIGINT);
  RunResult r = child->wait();
  expect_no_leak(r.out + r.err);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  ASSERT_FALSE(timer.empty()) << shown.out;
  // Idle for a minute before the first probe: the timer counts down from 60 s.
  EXPECT_GE(std::stoi(timer[1]), 50) << shown.out;
  EXPECT_LE(std::stoi(timer[1]), 60) << shown.out;
}

TEST_F(AgentProxyTest, AContentTypeThatWouldBreakTheUploadHeadersFailsThatAttachment) {
  // Every one of the four attachments can be downloaded. Only the upload step differs.
  for (const char* id : {"crlf", "lf", "nul", "ok"}) {
    lobby_ws_.on("GET", std::string("/api/v1/attachments/") + id, FakeResponse::text(200, "data"));
  }
  lobby_ws_.on("POST", "/api/v1/attachments", FakeResponse::json(201, R"({"id":"new-ok"})"));
  // A content type that would end the headers early and append a second request.
  const std::string smuggled = "\r\nX-Injected: 1\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  json attachments = json::array({
      {{"id", "crlf"}, {"content_type", "text/plain" + smuggled}},
      {{"id", "lf"}, {"content_type", "text/plain\nX-Injected: 1"}},
      {{"id", "nul"}, {"content_type", std::string("text/plain\0x", 12)}},
      {{"id", "ok"}, {"content_type", "text/plain"}},
  });
  lobby_ws_.add_script({step::await_texts(1),
                        step::text(message("m1", "files", {{"attachments", attachments}})),
                        step::await_texts(2)});
  RunResult r = serve(proxy(lobby_ws_), lobby_ws_, texts(2));
  EXPECT_EQ(r.exit_code, 0);
  // A content type with CR, LF or NUL fails that attachment before its upload with "builder
  // error", while "ok" is still echoed.
  EXPECT_EQ(r.err, connecting(lobby_ws_) +
                       "connected — registered as agent 'cli-proxy'\n"
                       "← message m1 from u1: files [4 attachment(s)]\n"
                       "  attachment crlf echo failed: builder error\n"
                       "  attachment lf echo failed: builder error\n"
                       "  attachment nul echo failed: builder error\n"
                       "→ reply m1: files [1 attachment(s)]\n"
                       "\nstopping.\n");
  EXPECT_EQ(lobby_ws_.connections().at(0).texts().at(1),
            R"({"attachment_ids":["new-ok"],"body":"files","message_id":"m1","type":"reply"})");
  std::vector<std::string> seen;
  for (const auto& req : lobby_ws_.http_requests()) {
    seen.push_back(req.method + " " + req.path);
    EXPECT_FALSE(req.header("X-Injected").has_value());
  }
  // Four downloads but only one upload: no POST was sent for a refused content type, and no
  // request carried the injected header.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"GET /api/v1/attachments/crlf", "GET /api/v1/attachments/lf",
                                      "GET /api/v1/attachments/nul", "GET /api/v1/attachments/ok",
                                      "POST /api/v1/attachments"}));
}

TEST_F(AgentProxyTest, AnAttachmentEchoAfterTheFirstTokenExpiredUsesANewOne) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string grant;
  } cases[] = {
      {"service account", {}, "client_credentials"},
      {"login", {"--use-login"}, "refresh_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first token is good for two seconds, every later one for an hour;
    // the lobby lets the first half of those two pass before the first message.
    auto issued = std::make_shared<std::atomic<int>>(0);
    // Tokens are numbered in order of issue: short-tok-1 lasts 2 s and every later one 3600 s.
    identity_.http().allow("POST", "/oauth/token", [issued](const RecordedRequest&) {
      const int n = ++*issued;
      return FakeResponse::json(200, json{{"access_token", "short-tok-" + std::to_string(n)},
                                          {"token_type", "Bearer"},
                                          {"expires_in", n == 1 ? 2 : 3600}}
                                         .dump());
    });
    // Each token the handler can issue is added with add_secret, as the constructor does for
    // AGENT_TOKEN.
    for (int n = 1; n <= 3; ++n) add_secret("short-tok-" + std::to_string(n));
    // A login whose cached token is about to expire refreshes at the start.
    cache_token(access_token_, 30);
    FakeLobby lobby;
    // Only the current token may fetch and store attachments.
    auto current = [](const RecordedRequest& req, FakeResponse ok) {
      return req.header("Authorization") == "Bearer short-tok-2"
                 ? ok
                 : FakeResponse::json(401, R"({"error":"token expired"})");
    };
    lobby.on("GET", "/api/v1/attachments/a1", [current](const RecordedRequest& req) {
      return current(req, FakeResponse::text(200, "data"));
    });
    lobby.on("POST", "/api/v1/attachments", [current](const RecordedRequest& req) {
      return current(req, FakeResponse::json(201, R"({"id":"n1"})"));
    });
    json one = json::array({{{"id", "a1"}}});
    // The 1500 ms sleep takes short-tok-1 past the first half of its 2 s before m1 arrives, so the
    // transfers need a new token.
    lobby.add_script({step::await_texts(1), step::sleep(1500),
                      step::text(message("m1", "x", {{"attachments", one}})), step::await_texts(2),
                      step::text(message("m2", "y", {{"attachments", one}})),
                      step::await_texts(3)});
    std::vector<std::string> args{"agent", "proxy", "-q", "--lobby-url", lobby.ws_url()};
    if (c.args.empty()) {
      args.insert(args.end(), {"--client-id", "agent-id", "--client-secret", AGENT_SECRET});
    } else {
      args.insert(args.end(), c.args.begin(), c.args.end());
    }
    RunResult r =
        serve(args, lobby, [](const auto& cs) { return !cs.empty() && cs[0].texts().size() >= 3; });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    auto texts = lobby.connections().at(0).texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], R"({"attachment_ids":["n1"],"body":"x","message_id":"m1","type":"reply"})");
    EXPECT_EQ(texts[2], R"({"attachment_ids":["n1"],"body":"y","message_id":"m2","type":"reply"})");
    // The upgrade used short-tok-1, and the session kept running while later tokens served the
    // transfers.
    EXPECT_EQ(lobby.connections().at(0).header("Authorization"), "Bearer short-tok-1");
    // One new token serves every transfer while it is valid.
    EXPECT_EQ(identity_.token_requests(c.grant).size(), 2u);
  }
}

// Tokens that live a few seconds: each serves the transfers of its first
// half, and a renewal serves every transfer that needs one, not one each.
TEST_F(AgentProxyTest, AShortLivedTokenIsRenewedOncePerNeedNotPerTransfer) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string grant;
  } cases[] = {
      {"service account",
       {"--client-id", "agent-id", "--client-secret", AGENT_SECRET},
       "client_credentials"},
      {"login", {"--use-login"}, "refresh_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto issued = std::make_shared<std::atomic<int>>(0);
    identity_.http().allow("POST", "/oauth/token", [issued](const RecordedRequest&) {
      // Every token lasts 6 s and is numbered six-tok-1, six-tok-2 and so on.
      return FakeResponse::json(200, json{{"access_token", "six-tok-" + std::to_string(++*issued)},
                                          {"token_type", "Bearer"},
                                          {"expires_in", 6}}
                                         .dump());
    });
    for (int n = 1; n <= 9; ++n) add_secret("six-tok-" + std::to_string(n));
    cache_token(access_token_, 30);  // a login renews at the start
    FakeLobby lobby;
    for (const char* id : {"a1", "a2"}) {
      lobby.on("GET", std::string("/api/v1/attachments/") + id, FakeResponse::text(200, id));
    }
    lobby.on("POST", "/api/v1/attachments", FakeResponse::json(201, R"({"id":"n"})"));
    json two = json::array({{{"id", "a1"}}, {{"id", "a2"}}});
    // The second message comes when the first token has at most half its six seconds left.
    lobby.add_script({step::await_texts(1), step::text(message("m1", "x", {{"attachments", two}})),
                      step::await_texts(2), step::sleep(3500),
                      step::text(message("m2", "y", {{"attachments", two}})),
                      step::await_texts(3)});
    std::vector<std::string> args{"agent", "proxy", "-q", "--lobby-url", lobby.ws_url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r =
        serve(args, lobby, [](const auto& cs) { return !cs.empty() && cs[0].texts().size() >= 3; });
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    auto texts = lobby.connections().at(0).texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[2],
              R"({"attachment_ids":["n","n"],"body":"y","message_id":"m2","type":"reply"})");
    std::vector<std::string> used;
    for (const auto& req : lobby.http_requests()) used.push_back(*req.header("Authorization"));
    // In recorded order: m1's four requests with six-tok-1, then m2's four with the single
    // renewal's six-tok-2.
    const std::vector<std::string> first(4, "Bearer six-tok-1"), second(4, "Bearer six-tok-2");
    std::vector<std::string> want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(used, want);
    // One grant for the session and one renewal shared by all four of m2's transfers.
    EXPECT_EQ(identity_.token_requests(c.grant).size(), 2u);
  }
}

}  // namespace
}  // namespace quorvanta::test
