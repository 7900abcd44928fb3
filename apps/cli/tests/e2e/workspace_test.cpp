// `workspace create|list` (alias `ws`) against the fake build service: the
// create body, the project assignment after a session refresh, the footers,
// and a failed assignment that must not go unnoticed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"
#include "support/table_cells.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Canned 201 reply for a created workspace. Its null project_id is what the tables show as "-",
// and the same object is reused as the single element of the list reply and as the expected JSON
// output.
const char* const CREATED =
    R"({"name":"web","kind":"app","default_branch":"main","empty":true,"project_id":null,)"
    R"("clone_url":"https://git.example/o/web.git","id":"r-1"})";

// Footer that follows the "created" line on stderr. Tests compare stderr exactly, so any wording
// or spacing change here must match the command's output character for character.
const char* const CREATE_STEPS =
    "Next steps:\n"
    "  \u2022 quorvanta workspace list   \u2014 confirm it appears\n"
    "  \u2022 quorvanta build list web   \u2014 builds once you push\n"
    "Notes:\n"
    "  \u2022 Open the editor and push code, or wire CI via `.forgejo/workflows/`. Verify in "
    "the portal too.\n";

// Uses build_, identity_, run, access_token_ and answer_refresh_with_new_token from HandlerTest;
// each test arranges its own routes on the fake build service.
class WorkspaceTest : public HandlerTest {};

TEST_F(WorkspaceTest, CreateWithoutProjectPostsOnlyAndRefreshesNothing) {
  build_.on("POST", "/api/repos", FakeResponse::json(201, CREATED));
  RunResult r = run({"workspace", "create", "web"}, {{"QUORVANTA_TENANT_ID", "t-2"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // A count of exactly one proves no project PUT follows when neither --project nor
  // QUORVANTA_PROJECT is set.
  ASSERT_EQ(build_.request_count(), 1u);
  auto sent = build_.requests_to("POST", "/api/repos")[0];
  // Compared as a raw string, so key order matters. In every expected body the keys are
  // alphabetical, and kind defaults to "app" when no --kind is given.
  EXPECT_EQ(sent.body, R"({"kind":"app","name":"web"})");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + access_token_);
  // The tenant header comes from QUORVANTA_TENANT_ID in the run's environment.
  EXPECT_EQ(sent.header("X-Tenant-Id"), "t-2");
  // Without a project assignment there is no session refresh at all.
  EXPECT_EQ(identity_.token_requests("refresh_token").size(), 0u);

  EXPECT_THAT(r.out, StartsWith("Created workspace 'web'.\n"));
  // table_cells splits the printed table into rows of cells, so column padding does not affect the
  // check.
  EXPECT_THAT(table_cells(r.out),
              ElementsAre(ElementsAre("FIELD", "VALUE"), ElementsAre("NAME", "web"),
                          ElementsAre("KIND", "app"), ElementsAre("DEFAULT_BRANCH", "main"),
                          ElementsAre("EMPTY", "true"), ElementsAre("PROJECT", "-"),
                          ElementsAre("CLONE_URL", "https://git.example/o/web.git")));
  EXPECT_EQ(r.err, std::string("Workspace 'web' created.\n") + CREATE_STEPS);
}

// The cases show that an empty --description is sent as "" rather than dropped. --from-template
// splits at the first slash: "acme/starter/node" gives org "acme" and slug "starter/node", "/s"
// gives an empty org and "o/" an empty slug.
TEST_F(WorkspaceTest, CreateBodyCarriesEachGivenOptionUnchanged) {
  struct Case {
    std::vector<std::string> options;
    const char* body;
  } cases[] = {
      {{"--description", "", "--kind", "document"},
       R"({"description":"","kind":"document","name":"web"})"},
      {{"--template", "t1"}, R"({"kind":"app","name":"web","template":"t1"})"},
      {{"--import-url", "https://x/y.git"},
       R"({"import_url":"https://x/y.git","kind":"app","name":"web"})"},
      {{"--from-template", "acme/starter/node"},
       R"({"from_template":{"org":"acme","slug":"starter/node"},"kind":"app","name":"web"})"},
      {{"--from-template", "/s"},
       R"({"from_template":{"org":"","slug":"s"},"kind":"app","name":"web"})"},
      {{"--from-template", "o/"},
       R"({"from_template":{"org":"o","slug":""},"kind":"app","name":"web"})"},
  };
  build_.on("POST", "/api/repos", FakeResponse::json(201, CREATED));
  for (const auto& c : cases) {
    // Each case uses -q and the ws alias, showing neither changes the body. The route stays
    // registered across iterations, so back() reads the request from the current case.
    std::vector<std::string> args = {"-q", "ws", "create", "web"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(build_.requests_to("POST", "/api/repos").back().body, c.body);
  }
}

// A template with no slash fails argument checking with exit 2 and leaves stdout empty. No request
// reaches the build service.
TEST_F(WorkspaceTest, TemplateWithoutSlashIsAUsageErrorBeforeAnyRequest) {
  RunResult r = run({"workspace", "create", "web", "--from-template", "starter"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: --from-template must be `org/slug` (e.g. "
                                "quorvanta/starter-node), got 'starter'\n"));
  EXPECT_EQ(build_.request_count(), 0u);
}

// The cases show that the flag overrides the environment variable. An explicit empty --project
// still triggers a PUT carrying project_id "" and yields the message "created in project .".
TEST_F(WorkspaceTest, CreateInProjectRefreshesThenAssignsWithTheNewToken) {
  struct Case {
    std::vector<std::string> options;
    std::map<std::string, std::string> env;
    std::string project;
  } cases[] = {
      {{"--project", "p-1"}, {}, "p-1"},
      {{}, {{"QUORVANTA_PROJECT", "p-env"}}, "p-env"},
      {{"--project", ""}, {{"QUORVANTA_PROJECT", "p-env"}}, ""},
  };
  build_.on("POST", "/api/repos", FakeResponse::json(201, CREATED));
  build_.on("PUT", "/api/repos/web/project", FakeResponse::json(200, R"({"ok":true})"));
  for (const auto& c : cases) {
    // A new token is arranged for each case. The PUT must carry that fresh token, not
    // access_token_, proving the refresh happens before assignment.
    const std::string fresh = answer_refresh_with_new_token();
    std::vector<std::string> args = {"workspace", "create", "web"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run(args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto put = build_.requests_to("PUT", "/api/repos/web/project").back();
    EXPECT_EQ(put.body, json({{"project_id", c.project}}).dump());
    EXPECT_EQ(put.header("Authorization"), "Bearer " + fresh);
    EXPECT_EQ(r.err, "Workspace 'web' created in project " + c.project + ".\n" + CREATE_STEPS);
  }
  // One refresh per run across the three cases.
  EXPECT_EQ(identity_.token_requests("refresh_token").size(), 3u);
}

// A 500 on the PUT still exits 0 because the workspace exists. The failure line and a retry
// command replace the usual footer.
TEST_F(WorkspaceTest, FailedAssignmentIsReportedEvenWhenQuietAndExitsZero) {
  answer_refresh_with_new_token();
  build_.on("POST", "/api/repos", FakeResponse::json(201, CREATED));
  build_.on("PUT", "/api/repos/web/project",
            FakeResponse::json(500, R"({"error":"x","message":"boom\u001b[2J"})"));
  // The 500 is prefixed "server error:", and the control byte in the server message must appear as
  // the escaped text \x1b rather than being written raw.
  const std::string failure =
      "Workspace 'web' created, but assigning it to project p-1 failed: server error: "
      "boom\\x1b[2J\n";

  RunResult r = run({"workspace", "create", "web", "--project", "p-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, failure +
                       "Next steps:\n"
                       "  \u2022 quorvanta api PUT build:/api/repos/web/project -f "
                       "project_id=p-1   \u2014 retry\n");
  EXPECT_THAT(r.out, StartsWith("Created workspace 'web'.\n"));
  EXPECT_THAT(r.out, HasSubstr("CLONE_URL"));

  // -q removes the Next steps footer but keeps the failure line. -o json prints the created object
  // as received.
  RunResult quiet = run({"-q", "-o", "json", "workspace", "create", "web", "--project", "p-1"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.err, failure);
  // Parsing both sides makes the comparison ignore key order and whitespace.
  EXPECT_EQ(json::parse(quiet.out), json::parse(CREATED));
}

TEST_F(WorkspaceTest, CreateFailureAndJsonOutput) {
  // A 409 maps to exit 6 with a "conflict:" prefix. The PUT is never attempted even though
  // --project was given.
  build_.on("POST", "/api/repos", FakeResponse::json(409, R"({"message":"exists"})"));
  RunResult failed = run({"workspace", "create", "web", "--project", "p-1"});
  EXPECT_EQ(failed.exit_code, 6);
  EXPECT_EQ(failed.out, "");
  // rfind at position 0 acts as a prefix test.
  EXPECT_EQ(failed.err.rfind("error: conflict: exists\n", 0), 0u) << failed.err;
  EXPECT_EQ(build_.requests_to("PUT", "/api/repos/web/project").size(), 0u);

  // The second run expects this 201 reply.
  build_.on("POST", "/api/repos", FakeResponse::json(201, CREATED));
  RunResult as_json = run({"-o", "json", "workspace", "create", "web"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_EQ(json::parse(as_json.out), json::parse(CREATED));
  // JSON output does not silence the stderr summary unless -q is also given.
  EXPECT_THAT(as_json.err, StartsWith("Workspace 'web' created.\n"));
}

TEST_F(WorkspaceTest, ListFiltersByTheEffectiveProject) {
  const std::string list = std::string("[") + CREATED + "]";
  build_.on("GET", "/api/repos", FakeResponse::json(200, list));
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    const char* query;
  } cases[] = {
      {{"workspace", "list"}, {}, ""},
      {{"workspace", "list", "--project", "a b&c"},
       {{"QUORVANTA_PROJECT", "p-env"}},
       "project_id=a+b%26c"},
      {{"workspace", "list"}, {{"QUORVANTA_PROJECT", "p-env"}}, "project_id=p-env"},
      {{"workspace", "list", "--project", ""}, {{"QUORVANTA_PROJECT", "p-env"}}, "project_id="},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(build_.requests_to("GET", "/api/repos").back().query, c.query);
    // The summary count comes from the one-element list.
    EXPECT_EQ(r.err,
              "1 workspace(s) in the active org.\n"
              "Next steps:\n"
              "  \u2022 quorvanta workspace create <name>   \u2014 create another\n"
              "  \u2022 quorvanta build list <name>         \u2014 builds for a workspace\n");
    EXPECT_THAT(
        table_cells(r.out),
        ElementsAre(
            ElementsAre("NAME", "KIND", "DEFAULT_BRANCH", "EMPTY", "PROJECT", "CLONE_URL"),
            ElementsAre("web", "app", "main", "true", "-", "https://git.example/o/web.git")));
  }
  build_.on("GET", "/api/repos", FakeResponse::json(200, "[]"));
  // An empty reply in YAML output prints "[]" and reports a count of 0.
  RunResult empty = run({"-o", "yaml", "workspace", "list"});
  EXPECT_EQ(empty.out, "[]\n");
  EXPECT_THAT(empty.err, StartsWith("0 workspace(s) in the active org.\n"));
}

}  // namespace
}  // namespace quorvanta::test
