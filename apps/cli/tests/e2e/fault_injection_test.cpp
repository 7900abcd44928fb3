// Broken peers, end to end: services that reset the connection before the
// status, stall or cut a body, answer 5xx with an HTML page or send 10 MB; a
// lobby that cuts the WebSocket mid-frame, goes without a Close frame or
// floods pings; git killed in the middle of a clone. Every run must end with
// the error its failure calls for, within the time-outs, and leave the
// configuration, credentials and token cache exactly as they were.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_lobby.hpp"
#include "support/git_server.hpp"
#include "support/handler_kit.hpp"

namespace quorvanta::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
namespace step = lobby_step;

const std::string HTML_PAGE =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
    "<body><h1>Bad Gateway</h1></body></html>\n";
// The page in an error message: one line, its trailing line break trimmed.
const std::string HTML_PAGE_SHOWN =
    "<!DOCTYPE html>\\n<html><head><title>502 Bad Gateway</title></head>\\n"
    "<body><h1>Bad Gateway</h1></body></html>";

// About 10 MB.
constexpr std::size_t BIG = 10 * 1000 * 1000;

// The bytes of a file, or none when it does not exist.
std::optional<std::string> contents(const fs::path& path) {
  if (!fs::exists(path)) return std::nullopt;
  return read_file(path);
}

class FaultInjectionTest : public HandlerTest {
 protected:
  FaultInjectionTest() {
    write_file(config_file(), "default_profile = \"prod\"\n\n[profiles.prod]\nproject = \"p-1\"\n");
    add_secret(AGENT_SECRET);
    add_secret(AGENT_TOKEN);
  }

  // The three files of the user's state, as they are now.
  struct Files {
    std::optional<std::string> config, credentials, token;
  };
  Files files() const {
    return {contents(config_file()), contents(credentials_file()), contents(token_file())};
  }

  void expect_files(const Files& before) {
    Files now = files();
    EXPECT_EQ(now.config, before.config) << "config.toml changed";
    EXPECT_EQ(now.credentials, before.credentials) << "credentials.toml changed";
    EXPECT_EQ(now.token, before.token) << "the token cache changed";
  }

  void answer_agent_token() {
    identity_.answer_client_credentials(FakeResponse::json(
        200, json{{"access_token", AGENT_TOKEN}, {"token_type", "Bearer"}, {"expires_in", 3600}}
                 .dump()));
  }

  std::vector<std::string> proxy(const FakeLobby& lobby, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"agent",           "proxy",      "--client-id", "agent-id",
                                  "--client-secret", AGENT_SECRET, "--lobby-url", lobby.ws_url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // Runs the proxy until `done` holds of the lobby or of what the proxy has
  // printed on standard error, then Ctrl-C; the run must stop (how promptly
  // is the concern of the proxy's own Ctrl-C test).
  RunResult serve(const std::vector<std::string>& args,
                  const std::function<bool(const std::string& err)>& done) {
    auto child = start(args);
    const auto deadline = Clock::now() + HANG_GUARD;
    while (!done(child->err()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(done(child->err())) << child->err();
    child->signal(SIGINT);
    RunResult r = child->wait();
    expect_no_leak(r.out + r.err);
    return r;
  }
};

std::string message(const std::string& id, const std::string& body) {
  return json{{"type", "message"},
              {"message_id", id},
              {"body", body},
              {"created_by", "u1"},
              {"org_id", "o1"}}
      .dump();
}

// ---- the JSON request and the token refresh ------------------------------------------

TEST_F(FaultInjectionTest, BrokenServiceAnswersFailTheCommandAndChangeNoFile) {
  ResettingService resetting;
  FakeResponse stalled = FakeResponse::json(200, R"({"id":"u-1","email":"a@b.c"})");
  stalled.cut_after = 8;
  stalled.stall_ms = 1500;
  FakeResponse big_page = FakeResponse::text(503, "<html>" + std::string(BIG, 'x') + "</html>");
  big_page.content_type = "text/html";
  FakeResponse html = FakeResponse::text(502, HTML_PAGE);
  html.content_type = "text/html";
  const std::string me = resetting.url() + "/users/me";
  // Where the run finds the identity service; a case may point it elsewhere.
  std::string identity;
  const auto reset_identity = [&] { identity = resetting.url(); };

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // standard error starts with this
    std::string out = "";
  } cases[] = {
      {"reset before the status",
       reset_identity,
       {"auth", "whoami"},
       8,
       "error: network error: request to " + me +
           " failed: Recv failure: Connection reset by peer\n\nTry:\n"},
      {"reset before the status, as JSON",
       reset_identity,
       {"-o", "json", "auth", "whoami"},
       8,
       "",
       "{\n  \"error\": {\n    \"code\": \"network\",\n    \"message\": \"network error: "
       "request to " +
           me + " failed: Recv failure: Connection reset by peer\",\n"},
      {"a body that stalls, then is cut",
       [&] { identity_.http().on("GET", "/users/me", stalled); },
       {"auth", "whoami"},
       8,
       "error: network error: error reading the response body from " + identity_.url() +
           "/users/me: transfer closed with 20 bytes remaining to read\n\nTry:\n"},
      {"5xx with an HTML page",
       [&] { identity_.http().on("GET", "/users/me", html); },
       {"auth", "whoami"},
       9,
       "error: server error: " + HTML_PAGE_SHOWN + "\n\nTry:\n"},
      {"5xx with a 10 MB page",
       [&] { identity_.http().on("GET", "/users/me", big_page); },
       {"auth", "whoami"},
       9,
       "error: server error: <html>xxxx"},
      {"refresh reset before the status",
       [&] {
         cache_token(access_token_, -60);
         reset_identity();
       },
       {"auth", "whoami"},
       8,
       "error: network error: request to " + resetting.url() +
           "/oauth/token failed: Recv failure: Connection reset by peer\n\nTry:\n"},
      {"refresh answered with an HTML page",
       [&] {
         cache_token(access_token_, -60);
         identity_.answer_refresh(html);
       },
       {"auth", "whoami"},
       9,
       "error: server error: session expired, run `quorvanta auth login` again: " +
           HTML_PAGE_SHOWN + "\n\nTry:\n"},
      {"refresh body stalls, then is cut",
       [&] {
         cache_token(access_token_, -60);
         FakeResponse cut =
             FakeResponse::json(200, R"({"access_token":"at-new","expires_in":3600})");
         cut.cut_after = 10;
         cut.stall_ms = 1500;
         identity_.answer_refresh(cut);
       },
       {"auth", "whoami"},
       8,
       "error: network error: error reading the response body from " + identity_.url() +
           "/oauth/token: transfer closed with 33 bytes remaining to read\n\nTry:\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    cache_token(access_token_);
    // A failed renewal is shared with the next commands for a few seconds;
    // each case here is a service of its own.
    std::filesystem::remove(home_.config_dir() / ".prod.session.lock");
    identity = identity_.url();
    c.arrange();
    const Files before = files();
    const std::size_t resets = resetting.heads().size();
    RunResult r = run(c.args, {{"QUORVANTA_IDENTITY_URL", identity}});
    if (identity == resetting.url()) {
      EXPECT_EQ(resetting.heads().size(), resets + 1) << "one request, never retried";
    }
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err.substr(0, 2000);
    EXPECT_THAT(r.err.substr(0, 2000), StartsWith(c.err));
    EXPECT_THAT(r.out.substr(0, 2000), StartsWith(c.out));
    expect_files(before);
  }
}

TEST_F(FaultInjectionTest, ATenMegabyteAnswerArrivesWhole) {
  const std::string padding(BIG, 'p');
  identity_.http().on("GET", "/users/me",
                      FakeResponse::json(200, json{{"id", "u-1"}, {"padding", padding}}.dump()));
  const Files before = files();
  RunResult r = run({"-o", "json", "auth", "whoami"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(r.out), (json{{"id", "u-1"}, {"padding", padding}}));
  expect_files(before);
}

// ---- agent proxy: the forward target --------------------------------------------------

TEST_F(FaultInjectionTest, ForwardTargetFaultsBecomeReplyTextsAndTheSessionGoesOn) {
  ResettingService resetting;
  FakeHttpService upstream;
  FakeResponse stalled = FakeResponse::text(200, "partial answer");
  stalled.cut_after = 4;
  stalled.stall_ms = static_cast<int>(HANG_GUARD.count());
  upstream.allow("POST", "/stall", stalled);
  FakeResponse cut = FakeResponse::text(200, "partial answer");
  cut.cut_after = 4;
  upstream.allow("POST", "/cut", cut);
  FakeResponse html = FakeResponse::text(502, HTML_PAGE);
  html.content_type = "text/html";
  upstream.allow("POST", "/html", html);
  upstream.allow("POST", "/big", FakeResponse::text(200, std::string(BIG, 'b')));

  struct Case {
    std::string url;
    std::string reply;
    bool stalls = false;
  } cases[] = {
      {resetting.url() + "/x",
       "proxy: upstream error: error sending request for url (" + resetting.url() + "/x)"},
      // Stalled past --forward-timeout: the time-out ends the call.
      {upstream.url() + "/stall",
       "proxy: upstream error: request or response body error for url (" + upstream.url() +
           "/stall)",
       true},
      {upstream.url() + "/cut", "proxy: upstream error: request or response body error for url (" +
                                    upstream.url() + "/cut)"},
      {upstream.url() + "/html", "proxy: upstream returned 502 Bad Gateway"},
      // Cut to the longest reply a frame carries.
      {upstream.url() + "/big", std::string(65536, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    answer_agent_token();
    FakeLobby lobby;
    lobby.add_script({step::await_texts(1), step::text(message("m1", "hi")),
                      step::text(message("m2", "again")), step::await_texts(3)});
    const Files before = files();
    const auto started = Clock::now();
    RunResult r = serve(proxy(lobby, {"-q", "--forward", c.url, "--forward-timeout", "1"}),
                        [&](const std::string&) {
                          return lobby.wait_for_texts(0, 3, std::chrono::milliseconds(0));
                        });
    // Two calls, each ended by the one-second time-out, not by the stall.
    if (c.stalls) {
      EXPECT_LT(Clock::now() - started, HANG_GUARD / 2);
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");  // quiet
    auto texts = lobby.connections().at(0).texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(json::parse(texts[1]),
              (json{{"body", c.reply}, {"message_id", "m1"}, {"type", "reply"}}));
    EXPECT_EQ(json::parse(texts[2])["message_id"], "m2");
    expect_files(before);
  }
}

// ---- agent proxy: the lobby -----------------------------------------------------------

TEST_F(FaultInjectionTest, ALobbyThatCutsAFrameEndsTheFirstSession) {
  answer_agent_token();
  FakeLobby lobby;
  lobby.add_script({step::await_texts(1), step::cut_frame(R"({"type":"mess)")});
  const Files before = files();
  RunResult r = run(proxy(lobby, {"-q"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: failed to connect: connection closed in the middle of a message\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lobby.connections().size(), 1u);
  expect_files(before);
}

TEST_F(FaultInjectionTest, ALobbyGoneWithoutACloseFrameIsAnEndAndTheProxyReconnects) {
  answer_agent_token();
  FakeLobby lobby;
  lobby.add_script({step::await_texts(1), step::drop()});
  const Files before = files();
  RunResult r = serve(proxy(lobby), [](const std::string& err) {
    return err.find("disconnected") != std::string::npos;
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // An end of the session, not an error of it: the proxy would reconnect.
  EXPECT_THAT(r.err, EndsWith("connected — registered as agent 'cli-proxy'\n"
                              "disconnected — reconnecting in 5s\n"
                              "\nstopping.\n"));
  EXPECT_EQ(lobby.connections().size(), 1u);
  expect_files(before);
}

TEST_F(FaultInjectionTest, APingFloodIsAnsweredPingForPingAndMessagesStillGetReplies) {
  answer_agent_token();
  constexpr int PINGS = 5000;
  const std::string payload(100, 'p');
  LobbyScript script{step::await_texts(1)};
  for (int i = 0; i < PINGS; ++i) script.push_back(step::ping(payload));
  script.push_back(step::text(message("m1", "after the flood")));
  script.push_back(step::await_texts(2));
  FakeLobby lobby;
  lobby.add_script(std::move(script));
  const Files before = files();
  auto pongs = [&] {
    auto cs = lobby.connections();
    std::size_t n = 0;
    if (!cs.empty()) {
      for (const auto& f : cs[0].frames) n += f.kind == WsFrame::Kind::Pong && f.data == payload;
    }
    return n;
  };
  RunResult r = serve(proxy(lobby, {"-q"}), [&](const std::string&) {
    return pongs() == PINGS && lobby.wait_for_texts(0, 2, std::chrono::milliseconds(0));
  });
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");  // quiet
  EXPECT_EQ(pongs(), static_cast<std::size_t>(PINGS));
  auto texts = lobby.connections().at(0).texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(json::parse(texts[1])["body"], "after the flood");
  expect_files(before);
}

// ---- git ---------------------------------------------------------------------------

TEST_F(FaultInjectionTest, GitKilledMidCloneFailsTheCloneAndChangesNoFile) {
  if (!git_http_backend_available()) {
    if (in_ci()) FAIL() << "git with http-backend is required";
    GTEST_SKIP() << "git with http-backend is not installed";
  }
  const std::string token =
      fake_jwt(R"({"org":"org-1","org_slug":"acme","scope":"openid git:read"})");
  cache_token(token, 3600, ORG, "openid git:read");
  GitHttpServer server(token);
  server.add_repo("acme", "app", {{"README", "hello\n"}});
  server.stall_fetches();
  build_.on("GET", "/api/repos",
            FakeResponse::json(200, json::array({{{"name", "app"},
                                                  {"full_name", "acme/app"},
                                                  {"clone_url", server.url() + "/acme/app.git"}}})
                                        .dump()));

  // A git first on PATH that notes the process id of the first git started,
  // then becomes the real one.
  const fs::path bin = home_.root() / "bin";
  const fs::path pid_file = home_.root() / "git.pid";
  write_file(bin / "git", "#!/bin/sh\n[ -e '" + pid_file.string() + "' ] || echo $$ > '" +
                              pid_file.string() + "'\nexec '" + git_program() + "' \"$@\"\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  auto vars = env();
  vars["PATH"] = bin.string() + ":" + vars["PATH"];
  vars["QUORVANTA_GIT_URL"] = server.url();
  vars["GIT_CONFIG_NOSYSTEM"] = "1";
  vars["GIT_TERMINAL_PROMPT"] = "0";
  vars["GIT_CEILING_DIRECTORIES"] = home_.root().string();
  const Files before = files();

  const std::string target = (home_.root() / "work" / "app").string();
  auto child = start({"git", "clone", "app", target}, vars);
  const auto stalled = [&] {
    for (const auto& seen : server.requests()) {
      if (seen.held) return fs::exists(pid_file);
    }
    return false;
  };
  const auto deadline = Clock::now() + HANG_GUARD;
  while (!stalled() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stalled()) << child->err();
  const int git_pid = std::stoi(read_file(pid_file));
  ASSERT_GT(git_pid, 1);
  ASSERT_EQ(::kill(git_pid, SIGKILL), 0);
  // git's transport helper outlives it, holding our streams open, until its
  // own request fails.
  server.fail_stalled_fetches();
  RunResult r = child->wait();
  expect_no_leak(r.out + r.err);

  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // git's orphaned helper may still print its own failure after ours.
  EXPECT_THAT(r.err, HasSubstr("\nerror: git clone failed (exit signal 9)\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("cloned")));
  expect_files(before);
}

}  // namespace
}  // namespace quorvanta::test
