// `build list|view|logs` against the fake build service: the requests, the
// column sets, the footer of the list, and the log text in each format.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"
#include "support/table_cells.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs the CLI's `build` and `ci` commands against the fake build service held in `build_` and
// checks what was sent and what was printed. Each test first registers a canned answer for a
// method and path with `build_.on`, then calls `run`, then reads the recorded requests back with
// `requests_to`. In the human format the list commands print a table on stdout and a count with
// next steps on stderr, while `view` and `logs` leave stderr empty. With `-o json` or `-o yaml`
// the service's answer is printed again, and `-q` drops the footer. Service failures give a
// nonzero exit code and nothing on stdout.
const char* const BUILD =
    R"({"id":"b-1","status":"ok","branch":"main","commit_sha":"abc","workflow":"ci.yml",)"
    R"("created_at":"2026-01-01T00:00:00Z","steps":[1]})";

class BuildTest : public HandlerTest {};

TEST_F(BuildTest, ListSendsTheLimitAndShowsTheTableAndFooter) {
  build_.on("GET", "/api/repos/web/builds",
            FakeResponse::json(200, std::string("[") + BUILD + "]"));
  // The tenant comes only from the environment here and must reach the service as the X-Tenant-Id
  // header checked below.
  RunResult r = run({"build", "list", "web"}, {{"QUORVANTA_TENANT_ID", "t-3"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto sent = build_.requests_to("GET", "/api/repos/web/builds");
  ASSERT_EQ(sent.size(), 1u);
  // Without `--limit`, the CLI still sends a limit, and its value is 20.
  EXPECT_EQ(sent[0].query, "limit=20");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + access_token_);
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("X-Tenant-Id"), "t-3");
  EXPECT_THAT(table_cells(r.out),
              ElementsAre(ElementsAre("ID", "STATUS", "BRANCH", "COMMIT", "CREATED"),
                          ElementsAre("b-1", "ok", "main", "abc", "2026-01-01T00:00:00Z")));
  // The count in the footer follows the array's length: one element gives "1 build(s)". The footer
  // goes to stderr, so stdout holds only the table.
  EXPECT_EQ(
      r.err,
      "1 build(s) for web.\n"
      "Next steps:\n"
      "  \u2022 quorvanta build view web <id>   \u2014 status, branch, commit, workflow\n"
      "  \u2022 quorvanta build logs web <id>   \u2014 full build logs\n"
      "  \u2022 quorvanta ci list web           \u2014 Quorvanta CI runs for the same repo\n");
}

TEST_F(BuildTest, ListLimitZeroEmptyAnswerAndQuiet) {
  build_.on("GET", "/api/repos/a/b/builds", FakeResponse::json(200, "[]"));
  // A limit of 0 is sent as "limit=0" and is not dropped or replaced by the default.
  RunResult r = run({"build", "list", "a/b", "--limit", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(build_.requests_to("GET", "/api/repos/a/b/builds")[0].query, "limit=0");
  EXPECT_EQ(r.out, "(no items)\n");
  EXPECT_THAT(r.err, StartsWith("0 build(s) for a/b.\n"));

  // This run reuses the "[]" answer registered above. `-q` empties stderr, and the JSON format
  // prints the empty array as it came.
  RunResult quiet = run({"-q", "-o", "json", "build", "list", "a/b"});
  EXPECT_EQ(quiet.out, "[]\n");
  EXPECT_EQ(quiet.err, "");
}

TEST_F(BuildTest, ViewShowsItsColumnsWithoutFooterInEveryFormat) {
  build_.on("GET", "/api/repos/web/builds/b-1", FakeResponse::json(200, BUILD));
  RunResult human = run({"build", "view", "web", "b-1"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  // `view` adds a WORKFLOW row that the list table lacks. Fields with no row, such as "steps",
  // stay out of the table.
  EXPECT_THAT(table_cells(human.out),
              ElementsAre(ElementsAre("FIELD", "VALUE"), ElementsAre("ID", "b-1"),
                          ElementsAre("STATUS", "ok"), ElementsAre("BRANCH", "main"),
                          ElementsAre("COMMIT", "abc"), ElementsAre("WORKFLOW", "ci.yml"),
                          ElementsAre("CREATED", "2026-01-01T00:00:00Z")));
  EXPECT_EQ(human.err, "");
  RunResult as_json = run({"-o", "json", "build", "view", "web", "b-1"});
  // The outputs are compared after parsing, so whitespace and key order do not matter, only the
  // values do.
  EXPECT_EQ(json::parse(as_json.out), json::parse(BUILD));
  EXPECT_EQ(as_json.err, "");
}

TEST_F(BuildTest, LogsPrintTheLogTextTheLinesOrTheWholeAnswer) {
  // Each case pairs a service answer with the expected human output. When "logs" is a string it is
  // printed with one newline appended ("done\n" gives "done\n\n"), and "lines" is ignored. When
  // "logs" is null, only the string items of "lines" are printed, one per line. An empty "lines"
  // prints nothing. An answer with neither field, or one that is not an object, is printed as JSON
  // indented by two spaces.
  struct Case {
    const char* answer;
    const char* human;
  } cases[] = {
      {R"({"logs":"step 1\nstep 2","lines":["x"]})", "step 1\nstep 2\n"},
      {R"({"logs":"done\n"})", "done\n\n"},
      {R"({"logs":null,"lines":["a",1,"b",null]})", "a\nb\n"},
      {R"({"lines":[]})", ""},
      // Into a pipe the log text goes as the service sent it.
      {R"({"logs":"\u001b]52;c;eA==\u0007red"})", "\x1b]52;c;eA==\x07red\n"},
      {R"({"status":"queued"})", "{\n  \"status\": \"queued\"\n}\n"},
      {R"(["a"])", "[\n  \"a\"\n]\n"},
  };
  for (const auto& c : cases) {
    // Every case registers its answer on the same path before both runs, so each run must see that
    // case's answer.
    build_.on("GET", "/api/repos/web/builds/b-1/logs", FakeResponse::json(200, c.answer));
    RunResult human = run({"build", "logs", "web", "b-1"});
    ASSERT_EQ(human.exit_code, 0) << human.err;
    EXPECT_EQ(human.out, c.human) << c.answer;
    EXPECT_EQ(human.err, "");
    RunResult as_json = run({"-o", "json", "build", "logs", "web", "b-1"});
    EXPECT_EQ(json::parse(as_json.out), json::parse(c.answer));
  }
}

TEST_F(BuildTest, ServiceErrorsComeBackWithNothingPrinted) {
  struct Case {
    std::vector<std::string> args;
    const char* path;
  } cases[] = {
      {{"build", "list", "web"}, "/api/repos/web/builds"},
      {{"build", "view", "web", "b-1"}, "/api/repos/web/builds/b-1"},
      {{"build", "logs", "web", "b-1"}, "/api/repos/web/builds/b-1/logs"},
  };
  for (const auto& c : cases) {
    build_.on("GET", c.path, FakeResponse::json(404, R"({"message":"no such build"})"));
    RunResult r = run(c.args);
    // A 404 maps to exit code 5. `rfind(..., 0) == 0` checks that stderr starts with the service's
    // message after the "not found" prefix.
    EXPECT_EQ(r.exit_code, 5) << c.path;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("error: not found: no such build\n", 0), 0u) << r.err;
  }
}

class CiTest : public HandlerTest {};

TEST_F(CiTest, ListSendsTheLimitAndShowsTheTableAndFooter) {
  const char* runs = R"([{"run_id":"41","status":"failed","branch":"dev","commit_sha":"f00",)"
                     R"("created_at":"t","jobs":[]}])";
  build_.on("GET", "/api/repos/web/ci/runs", FakeResponse::json(200, runs));
  RunResult r = run({"ci", "list", "web", "--limit", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(build_.requests_to("GET", "/api/repos/web/ci/runs")[0].query, "limit=5");
  EXPECT_THAT(table_cells(r.out),
              ElementsAre(ElementsAre("RUN ID", "STATUS", "BRANCH", "COMMIT", "CREATED"),
                          ElementsAre("41", "failed", "dev", "f00", "t")));
  EXPECT_EQ(r.err,
            "1 CI run(s) for web.\n"
            "Next steps:\n"
            "  \u2022 quorvanta ci view web <run_id>   \u2014 jobs, steps and status for a run\n");

  // The runs can also arrive wrapped in an object. The footer still counts zero, and YAML prints
  // the object as it came.
  build_.on("GET", "/api/repos/web/ci/runs", FakeResponse::json(200, R"({"runs":[]})"));
  RunResult object = run({"-o", "yaml", "ci", "list", "web"});
  // `back()` reads the newest request, the one without `--limit`, so it carries the default of 20.
  EXPECT_EQ(build_.requests_to("GET", "/api/repos/web/ci/runs").back().query, "limit=20");
  EXPECT_EQ(object.out, "runs: []\n");
  EXPECT_THAT(object.err, StartsWith("0 CI run(s) for web.\n"));
}

TEST_F(CiTest, ViewShowsFourRowsAndNoFooter) {
  const char* run_json = R"({"run_id":"41","status":"ok","jobs":[{"name":"test"}]})";
  build_.on("GET", "/api/repos/web/ci/runs/41", FakeResponse::json(200, run_json));
  RunResult human = run({"ci", "view", "web", "41"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  // The run has no branch or commit, so those rows show "-" instead of being left out.
  EXPECT_THAT(table_cells(human.out),
              ElementsAre(ElementsAre("FIELD", "VALUE"), ElementsAre("RUN ID", "41"),
                          ElementsAre("STATUS", "ok"), ElementsAre("BRANCH", "-"),
                          ElementsAre("COMMIT", "-")));
  EXPECT_EQ(human.err, "");
  RunResult as_json = run({"-o", "json", "ci", "view", "web", "41"});
  EXPECT_EQ(json::parse(as_json.out), json::parse(run_json));
  EXPECT_EQ(as_json.err, "");

  // A 500 with a body that is not JSON maps to exit code 9, with stdout left empty.
  build_.on("GET", "/api/repos/web/ci/runs/42", FakeResponse::json(500, "oops"));
  RunResult failed = run({"ci", "view", "web", "42"});
  EXPECT_EQ(failed.exit_code, 9);
  EXPECT_EQ(failed.out, "");
}

}  // namespace
}  // namespace quorvanta::test
