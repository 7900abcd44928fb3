// What a server or an input can make the program hold, end to end: answers
// and lobby frames whose parsed value would be many times their size, input
// that never ends, and a login too large for the file it is stored in. Each
// run's peak resident set is measured, and a run that grows past a limit is
// killed before it can exhaust the machine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_lobby.hpp"
#include "support/handler_kit.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace step = lobby_step;

// `n` empty arrays in one array, "[[],[],…]": three bytes of text each, and
// about fifty bytes each once parsed.
std::string empty_arrays(std::size_t n) {
  std::string text = "[";
  text.reserve(3 * n + 1);
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "[]" : ",[]";
  return text + "]";
}

// The sanitizers' own memory (shadow, quarantine of freed blocks) is kept
// small, so that what is measured is mostly the program's.
std::string sanitizer_options() {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given != nullptr ? given : "";
  if (!options.empty()) options += ':';
  return options + "quarantine_size_mb=16:malloc_context_size=5";
}

constexpr long MIB_IN_KIB = 1024;

class BoundsTest : public HandlerTest {
 protected:
  // The peak of a request with a tiny answer: what any request takes (the
  // runtime, libcurl and the TLS libraries; with the sanitizers, over a
  // hundred megabytes). The answer comes late, so the peak is sampled.
  long baseline_kib() {
    if (baseline_kib_ == 0) {
      FakeResponse tiny = FakeResponse::json(200, "[]");
      tiny.delay_ms = 300;
      registry_.on("GET", "/api/tiny", tiny);
      RunOptions options = options_for({"api", "GET", "registry:/api/tiny"});
      options.memory_limit_kib = 1024 * MIB_IN_KIB;
      RunResult r = run_process(options);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      baseline_kib_ = r.peak_rss_kib;
    }
    return baseline_kib_;
  }
  long baseline_kib_ = 0;

  // The peak of `r` above the baseline.
  long grown_kib(const RunResult& r) { return r.peak_rss_kib - baseline_kib(); }

  // Runs quorvanta as HandlerTest::run does, killed past `limit_kib` of
  // resident memory, with standard input read from `stdin_path` when given.
  RunResult run_bounded(const std::vector<std::string>& args, long limit_kib,
                        std::optional<std::string> stdin_path = std::nullopt) {
    RunOptions options = options_for(args);
    options.memory_limit_kib = limit_kib;
    options.stdin_path = std::move(stdin_path);
    options.stdout_path = "/dev/null";  // a table of many rows is not kept
    RunResult r = run_process(options);
    expect_no_leak(r.err);
    EXPECT_FALSE(r.over_memory_limit) << "peak " << r.peak_rss_kib << " KiB\n" << r.err;
    return r;
  }

  RunOptions options_for(const std::vector<std::string>& args) const {
    RunOptions options;
    options.argv = {cli_binary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env();
    options.env["ASAN_OPTIONS"] = sanitizer_options();
    return options;
  }
};

// Sixteen million empty arrays are 48 MB of text and would be about a
// gigabyte parsed; before anything is built, every command refuses them.
TEST_F(BoundsTest, AnAnswerTooLargeToParseIsRefusedBeforeMemoryGrows) {
  const std::string answer = empty_arrays(16'000'000);
  registry_.on("GET", "/api/deployments/d1", FakeResponse::json(200, answer));
  registry_.on("GET", "/api/deployments", FakeResponse::json(200, "[" + answer + "]"));
  identity_.http().on("GET", "/organizations", FakeResponse::json(200, answer));
  struct Case {
    std::vector<std::string> args;
    std::string url;
  } cases[] = {
      {{"app", "view", "d1"}, registry_.url() + "/api/deployments/d1"},
      {{"org", "list"}, identity_.url() + "/organizations"},
      // A list is read one element at a time: its element is what is too large.
      {{"app", "list"}, registry_.url() + "/api/deployments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    RunResult r = run_bounded(c.args, baseline_kib() + 400 * MIB_IN_KIB);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("error: the answer from " + c.url +
                                  " is too large to process: it would need about "));
    EXPECT_THAT(r.err, HasSubstr(" MiB of memory, more than the 704 MiB allowed\n"));
    // The text is held once, and nothing is built from it.
    EXPECT_LT(grown_kib(r), 96 * MIB_IN_KIB);
  }
}

// An answer that fits is rendered without a copy of its rows: a table of
// 300,000 rows took over a gigabyte when every row was a list of strings.
TEST_F(BoundsTest, AFittingAnswerIsRenderedWithinItsBound) {
  const std::string answer = empty_arrays(300'000);
  registry_.on("GET", "/api/deployments/d1", FakeResponse::json(200, answer));
  identity_.http().on("GET", "/organizations", FakeResponse::json(200, answer));
  const std::vector<std::string> commands[] = {{"app", "view", "d1"}, {"org", "list"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    RunResult r = run_bounded(args, baseline_kib() + 400 * MIB_IN_KIB);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(grown_kib(r), 96 * MIB_IN_KIB);
  }
}

// A frame of tiny arrays within the frame cap is skipped like a frame that is
// not JSON, and the proxy goes on answering.
TEST_F(BoundsTest, ALobbyFrameTooLargeToParseIsSkipped) {
  identity_.answer_client_credentials(FakeResponse::json(
      200,
      json{{"access_token", AGENT_TOKEN}, {"token_type", "Bearer"}, {"expires_in", 3600}}.dump()));
  add_secret(AGENT_SECRET);
  add_secret(AGENT_TOKEN);
  FakeLobby lobby;
  const std::string message =
      json{{"type", "message"}, {"message_id", "m1"}, {"body", "hi"}, {"created_by", "u1"}}.dump();
  lobby.add_script({step::await_texts(1), step::text(empty_arrays(5'000'000)), step::text(message),
                    step::await_texts(2)});
  RunOptions options = options_for({"agent", "proxy", "--client-id", "agent-id", "--client-secret",
                                    AGENT_SECRET, "--lobby-url", lobby.ws_url()});
  options.memory_limit_kib = baseline_kib() + 400 * MIB_IN_KIB;
  ChildProcess child(options);
  const bool answered = lobby.wait_for_texts(0, 2);
  child.signal(SIGINT);
  RunResult r = child.wait();
  expect_no_leak(r.out + r.err);
  ASSERT_TRUE(answered) << r.err;
  EXPECT_FALSE(r.over_memory_limit) << r.peak_rss_kib;
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(json::parse(lobby.connections().at(0).texts().at(1)),
            (json{{"body", "hi"}, {"message_id", "m1"}, {"type", "reply"}}));
  EXPECT_THAT(r.err, HasSubstr("\nskipped a frame of 15000001 bytes: it would need about 548 MiB "
                               "of memory, more than the 256 MiB allowed\n"));
  EXPECT_LT(grown_kib(r), 96 * MIB_IN_KIB);
}

// Input that never ends stops at 256 MiB, from a file as from standard input,
// before anything is sent.
TEST_F(BoundsTest, EndlessInputStopsAtTheLimit) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_path;
    std::string message;
  } cases[] = {
      {{"api", "POST", "registry:/x", "--input", "/dev/zero"},
       std::nullopt,
       "error: cannot read /dev/zero: larger than 256 MiB\n"},
      {{"api", "POST", "registry:/x", "--input", "-"},
       "/dev/zero",
       "error: cannot read stdin: larger than 256 MiB\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    RunResult r = run_bounded(c.args, baseline_kib() + 1024 * MIB_IN_KIB, c.stdin_path);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_THAT(r.err, StartsWith(c.message));
  }
  EXPECT_TRUE(registry_.requests_to("POST", "/x").empty());
}

// A number is copied while it is read, and an overflowing one was quoted
// whole in its error: a long one is charged as the reader holds it and
// refused before it is read, and a short one's error quotes an excerpt.
TEST_F(BoundsTest, ALongNumberIsChargedAndNeverQuotedWhole) {
  const std::string zeros(64 * 1024 * 1024, '0');
  registry_.on("GET", "/api/int", FakeResponse::json(200, "1" + zeros));
  registry_.on("GET", "/api/deployments/d1", FakeResponse::json(200, "0." + zeros + "1"));
  const struct {
    std::vector<std::string> args;
    std::string url;
  } cases[] = {
      {{"api", "GET", "registry:/api/int"}, registry_.url() + "/api/int"},
      {{"app", "view", "d1"}, registry_.url() + "/api/deployments/d1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RunResult r = run_bounded(c.args, baseline_kib() + 700 * MIB_IN_KIB);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, StartsWith("error: the answer from " + c.url +
                                  " is too large to process: it would need about "));
    EXPECT_LT(r.err.size(), 400u);
    // The text, and nothing read from it.
    EXPECT_LT(grown_kib(r), 128 * MIB_IN_KIB);
  }

  const std::string small = "1" + std::string(4 * 1024 * 1024, '0');
  registry_.on("GET", "/api/small", FakeResponse::json(200, small));
  const std::string message = "invalid JSON from " + registry_.url() +
                              "/api/small: number overflow parsing '" + small.substr(0, 40) +
                              "\u2026'\n";
  RunResult r = run({"api", "GET", "registry:/api/small"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: " + message);
  r = run({"-o", "json", "api", "GET", "registry:/api/small"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.out, HasSubstr(small.substr(0, 40) + "\u2026"));
  EXPECT_LT(r.out.size(), 400u);
}

// Each invalid byte becomes a three-byte U+FFFD: the bytes are measured as
// received, and their replacement is charged before it is made.
TEST_F(BoundsTest, InvalidBytesAreMeasuredAsReceived) {
  constexpr std::size_t MIB = 1024 * 1024;
  registry_.on("GET", "/api/ok", FakeResponse::text(200, std::string(180 * MIB, '\xff')));
  registry_.on("GET", "/api/deployments/d1",
               FakeResponse::text(500, std::string(20 * MIB, '\xff')));
  RunResult ok = run_bounded({"api", "GET", "registry:/api/ok"}, baseline_kib() + 700 * MIB_IN_KIB);
  EXPECT_EQ(ok.exit_code, 1);
  EXPECT_EQ(ok.err, "error: the answer from " + registry_.url() +
                        "/api/ok is too large to process: it would need about 720 MiB of "
                        "memory, more than the 704 MiB allowed\n");
  EXPECT_LT(grown_kib(ok), 300 * MIB_IN_KIB);

  RunResult failed = run_bounded({"app", "view", "d1"}, baseline_kib() + 400 * MIB_IN_KIB);
  EXPECT_EQ(failed.exit_code, 9);
  EXPECT_THAT(failed.err,
              StartsWith("error: server error: the error answer is too large to process: it holds "
                         "20 MiB, more than the 16 MiB allowed"));
  EXPECT_LT(grown_kib(failed), 40 * MIB_IN_KIB);
}

// The token endpoint's answer holds a few short fields: a large one is
// refused as received, and nothing of it is stored.
TEST_F(BoundsTest, AnOversizedTokenAnswerIsRefusedAndNothingIsStored) {
  identity_.answer_client_credentials(FakeResponse::json(
      200,
      json{{"access_token", std::string(64 * 1024 * 1024, 'a')}, {"expires_in", 3600}}.dump()));
  const std::string login = read_file(credentials_file());
  const std::string token = read_file(token_file());
  RunOptions options = options_for({"auth", "login", "--with-token"});
  options.env["QUORVANTA_API_KEY"] = "cid-1:s3cr3t";
  add_secret("s3cr3t");
  options.memory_limit_kib = baseline_kib() + 700 * MIB_IN_KIB;
  RunResult r = run_process(options);
  expect_no_leak(r.out + r.err);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: the answer from " + identity_.url() +
                       "/oauth/token is too large to process: it holds 64 MiB, more than the 1 "
                       "MiB allowed\n");
  EXPECT_EQ(r.out, "");
  EXPECT_LT(grown_kib(r), 128 * MIB_IN_KIB);
  EXPECT_EQ(read_file(credentials_file()), login);
  EXPECT_EQ(read_file(token_file()), token);
}

// An answer without a "lines" array is rendered whole, and its pretty form
// can be a hundred times its text (each level indents every line inside it):
// the log commands write it in pieces, as `api` does, instead of holding it.
TEST_F(BoundsTest, TheLogCommandsStreamWhatTheyRender) {
  const std::string deep = std::string(126, '[') + std::string(126, ']');
  std::string answer = "[" + deep;
  for (int i = 1; i < 1000; ++i) answer += "," + deep;
  answer += "]";
  registry_.on("GET", "/api/deployments/d1/logs", FakeResponse::json(200, answer));
  build_.on("GET", "/api/repos/w/builds/b/logs", FakeResponse::json(200, answer));
  // About 32 MB of output, from a value that `api` renders in pieces.
  auto streamed = [&](const std::string& format) {
    return run_bounded({"-o", format, "api", "GET", "registry:/api/deployments/d1/logs"},
                       baseline_kib() + 400 * MIB_IN_KIB)
        .peak_rss_kib;
  };
  const long human = streamed("human");
  const long json = streamed("json");
  const struct {
    std::vector<std::string> args;
    long streamed;
  } cases[] = {
      {{"logs", "d1"}, human},
      {{"-o", "json", "app", "logs", "d1"}, json},
      {{"-o", "json", "build", "logs", "w", "b"}, json},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() > 2 ? 2 : 0]);
    RunResult r = run_bounded(c.args, baseline_kib() + 400 * MIB_IN_KIB);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_LT(r.peak_rss_kib, c.streamed + 12 * MIB_IN_KIB);
  }
}

// A login too large for its file is not stored: the switch fails and says to
// sign in again, the files keep what they had, and later commands still read
// them.
TEST_F(BoundsTest, ALoginTooLargeToStoreLeavesTheFilesAsTheyWere) {
  const std::string new_token = fake_jwt(R"({"org":"org-2","sub":"user-1"})");
  add_secret(new_token);
  identity_.http().on("POST", "/oauth/switch-organization",
                      FakeResponse::json(200, json{{"access_token", new_token},
                                                   {"refresh_token", std::string(2'000'000, 'r')},
                                                   {"expires_in", 3600}}
                                                  .dump()));
  const std::string login = read_file(credentials_file());
  const std::string token = read_file(token_file());

  RunResult r = run({"org", "switch", "org-2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: cannot write " + credentials_file().string() +
                       ": larger than 1 MiB; the organization was switched, but the login it "
                       "answered could not be stored, and the stored one may no longer work: sign "
                       "in again (`quorvanta --profile prod auth login`)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(read_file(credentials_file()), login);
  EXPECT_EQ(read_file(token_file()), token);

  identity_.http().on("GET", "/organizations", FakeResponse::json(200, "[]"));
  RunResult later = run({"org", "list"});
  EXPECT_EQ(later.exit_code, 0) << later.err;
  EXPECT_EQ(identity_.http().requests_to("GET", "/organizations").at(0).header("Authorization"),
            "Bearer " + access_token_);
}

}  // namespace
}  // namespace quorvanta::test
