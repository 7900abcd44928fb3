// `logs` against the fake registry service: the tail as typed, the lines in
// human format, the whole answer otherwise, and the footer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"
#include "support/pty.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;

std::string footer(const std::string& tail, const std::string& id) {
  return "Last " + tail + " log line(s) for " + id +
         ".\n"
         "Next steps:\n"
         "  \u2022 quorvanta logs " +
         id +
         " --tail 1000   \u2014 more history\n"
         "  \u2022 quorvanta app view " +
         id + "           \u2014 status if logs look wrong\n";
}

class LogsTest : public HandlerTest {};

TEST_F(LogsTest, SendsTheTailAsTypedAndPrintsOnlyTheStringLines) {
  struct Case {
    std::vector<std::string> tail_args;
    const char* tail;
  } cases[] = {{{}, "200"}, {{"--tail", "0"}, "0"}, {{"--tail=-5"}, "-5"}};
  registry_.on("GET", "/api/deployments/d-1/logs",
               FakeResponse::json(200, R"({"lines":["one",2,"two",null,"th\u001b[1mree"]})"));
  for (const auto& c : cases) {
    std::vector<std::string> args = {"logs", "d-1"};
    args.insert(args.end(), c.tail_args.begin(), c.tail_args.end());
    RunResult r = run(args, {{"QUORVANTA_TENANT_ID", "t-5"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto sent = registry_.requests_to("GET", "/api/deployments/d-1/logs").back();
    EXPECT_EQ(sent.query, std::string("tail=") + c.tail);
    EXPECT_EQ(sent.header("Authorization"), "Bearer " + access_token_);
    EXPECT_EQ(sent.header("X-Tenant-Id"), "t-5");
    EXPECT_EQ(r.out, "one\ntwo\nth\x1b[1mree\n");
    EXPECT_EQ(r.err, footer(c.tail, "d-1"));
  }
}

TEST_F(LogsTest, AnswersWithoutALinesArrayAndOtherFormatsShowTheWholeAnswer) {
  struct Case {
    std::vector<std::string> args;
    const char* answer;
    const char* out;
  } cases[] = {
      {{"logs", "d-1"}, R"({"lines":[]})", ""},
      {{"logs", "d-1"}, R"({"lines":"one"})", "{\n  \"lines\": \"one\"\n}\n"},
      {{"logs", "d-1"}, "", "null\n"},
      {{"-o", "json", "logs", "d-1"},
       R"({"lines":["a",1]})",
       "{\n  \"lines\": [\n    \"a\",\n    1\n  ]\n}\n"},
      {{"-o", "yaml", "logs", "d-1"}, R"({"lines":["a"]})", "lines:\n  - a\n"},
  };
  for (const auto& c : cases) {
    registry_.on("GET", "/api/deployments/d-1/logs", FakeResponse::json(200, c.answer));
    RunResult r = run(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out) << c.answer;
    EXPECT_EQ(r.err, footer("200", "d-1"));
  }
}

// Log lines are data: into a pipe or file they go byte for byte; a terminal
// gets them filtered, colours and CRLF endings kept.
TEST_F(LogsTest, LinesGoOutAsSentUnlessStdoutIsATerminal) {
  const std::string lines =
      R"({"lines":["crlf\r","\u001b[1;31mred\u001b[0m","t\u001b]0;T\u0007\b\u202e\u009b2J"]})";
  const std::string logs = R"({"logs":"a\r\nb\u001b[32m\u001b[2K\r"})";
  registry_.on("GET", "/api/deployments/d-1/logs", FakeResponse::json(200, lines));
  build_.on("GET", "/api/repos/w/builds/b/logs", FakeResponse::json(200, logs));
  struct Case {
    std::vector<std::string> args;
    std::string data;      // through a pipe
    std::string terminal;  // on a terminal, line feeds as the program wrote them
  } cases[] = {
      {{"-q", "logs", "d-1"},
       "crlf\r\n\x1b[1;31mred\x1b[0m\nt\x1b]0;T\x07\b\u202e\u009b2J\n",
       "crlf\r\n\x1b[1;31mred\x1b[0m\nt\\x1b]0;T\\x07\\x08\\u202e\\u009b2J\n"},
      {{"-q", "app", "logs", "d-1"},
       "crlf\r\n\x1b[1;31mred\x1b[0m\nt\x1b]0;T\x07\b\u202e\u009b2J\n",
       "crlf\r\n\x1b[1;31mred\x1b[0m\nt\\x1b]0;T\\x07\\x08\\u202e\\u009b2J\n"},
      {{"-q", "build", "logs", "w", "b"},
       "a\r\nb\x1b[32m\x1b[2K\r\n",
       "a\r\nb\x1b[32m\\x1b[2K\r\n"},
  };
  for (const auto& c : cases) {
    RunResult piped = run(c.args);
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_EQ(piped.out, c.data);

    std::vector<std::string> argv = {cli_binary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const PtyResult shown = run_in_pty(argv, env(), home_.root());
    ASSERT_FALSE(shown.timed_out);
    EXPECT_EQ(shown.exit_code, 0) << shown.terminal;
    // The terminal turns each line feed written into CR LF.
    std::string terminal;
    for (std::size_t i = 0; i < shown.terminal.size(); ++i) {
      if (shown.terminal.compare(i, 2, "\r\n") == 0) continue;
      terminal += shown.terminal[i];
    }
    EXPECT_EQ(terminal, c.terminal);
  }
}

TEST_F(LogsTest, QuietKeepsTheLinesSlashInIdAndErrors) {
  registry_.on("GET", "/api/deployments/a/b/logs", FakeResponse::json(200, R"({"lines":["x"]})"));
  RunResult quiet = run({"-q", "logs", "a/b"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "x\n");
  EXPECT_EQ(quiet.err, "");
  RunResult loud = run({"logs", "a/b"});
  EXPECT_EQ(loud.err, footer("200", "a/b"));

  registry_.on("GET", "/api/deployments/d-9/logs",
               FakeResponse::json(429, R"({"message":"slow"})"));
  RunResult limited = run({"logs", "d-9"});
  EXPECT_EQ(limited.exit_code, 7);
  EXPECT_EQ(limited.out, "");
  EXPECT_EQ(limited.err.rfind("error: rate limited: slow\n", 0), 0u) << limited.err;
}

}  // namespace
}  // namespace quorvanta::test
