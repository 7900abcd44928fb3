// `app`, end to end against the fake registry: the one request each
// sub-command sends, the confirmation line (human format only), the table,
// the footer on standard error, json and yaml output, log lines, and a
// refused request that prints nothing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// The keys are in alphabetical order, so the pretty-printed json output checked in the lifecycle
// test starts with "environment". This one object answers view and every lifecycle action.
const std::string kDeployment = R"({"environment":"prod","hostname":"web.example.app",
  "id":"dep-1","image_ref":"reg.example/web:v2","image_tag":"v2","name":"web",
  "replicas":2,"slug":"web","status":"running"})";

// The rows follow a fixed field order (ID, NAME, SLUG, ENV, STATUS, IMAGE, TAG, REPLICAS,
// HOSTNAME), not the JSON key order. Each column is as wide as its widest cell: VALUE is 18 wide
// because of "reg.example/web:v2".
const std::string kDeploymentTable =
    "┌──────────┬────────────────────┐\n"
    "│ FIELD    ┆ VALUE              │\n"
    "╞══════════╪════════════════════╡\n"
    "│ ID       ┆ dep-1              │\n"
    "│ NAME     ┆ web                │\n"
    "│ SLUG     ┆ web                │\n"
    "│ ENV      ┆ prod               │\n"
    "│ STATUS   ┆ running            │\n"
    "│ IMAGE    ┆ reg.example/web:v2 │\n"
    "│ TAG      ┆ v2                 │\n"
    "│ REPLICAS ┆ 2                  │\n"
    "│ HOSTNAME ┆ web.example.app    │\n"
    "└──────────┴────────────────────┘\n";

// Printed to standard error after every human list, including one that matched nothing.
const std::string kListSteps =
    "Next steps:\n"
    "  • quorvanta app view <id>                  — full config, status, image, hostname\n"
    "  • quorvanta logs <id>                      — tail recent logs\n"
    "  • quorvanta app deploy <id> --image <ref>  — ship a new image (needs deployment:write)\n"
    "  • Re-run with --output json to get parseable ids/status/image fields.\n";

// Follows kListSteps only when the count is zero, which also covers a body that is not an array.
const std::string kNoMatchNotes =
    "Notes:\n"
    "  • No deployments matched. Check the org (`quorvanta org list`) / project filter, or "
    "create one in the portal.\n"
    "  • Filter explicitly with --project <id> and --env prod|dev.\n";

// Adds to HandlerTest one helper for tests whose command must reach the shared registry exactly
// once.
class AppCommandTest : public HandlerTest {
 protected:
  // The one request the registry saw.
  RecordedRequest only_request() const {
    // This holds every request registry_ has recorded so far, so a call must come after the single
    // run it checks.
    auto all = registry_.requests();
    EXPECT_EQ(all.size(), 1u);
    // A count other than one is already reported by the check above. Returning an empty
    // RecordedRequest then lets the caller's own checks fail instead of reading front() of an
    // empty vector.
    return all.empty() ? RecordedRequest{} : all.front();
  }
};

TEST_F(AppCommandTest, ListShowsTheListColumnsAndGuidance) {
  // The second item has only id, name and status, so its ENV, IMAGE and HOSTNAME cells print "-".
  // The IMAGE column takes image_tag ("v2"), not image_ref.
  registry_.on("GET", "/api/deployments",
               FakeResponse::json(
                   200, "[" + kDeployment + R"(,{"id":"dep-2","name":"api","status":"stopped"}])"));
  // --project becomes project_id and --env becomes environment, sent in that order.
  RunResult r = run({"app", "list", "--project", "p-1", "--env", "prod"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "┌───────┬──────┬──────┬─────────┬───────┬─────────────────┐\n"
            "│ ID    ┆ NAME ┆ ENV  ┆ STATUS  ┆ IMAGE ┆ HOSTNAME        │\n"
            "╞═══════╪══════╪══════╪═════════╪═══════╪═════════════════╡\n"
            "│ dep-1 ┆ web  ┆ prod ┆ running ┆ v2    ┆ web.example.app │\n"
            "│ dep-2 ┆ api  ┆ -    ┆ stopped ┆ -     ┆ -               │\n"
            "└───────┴──────┴──────┴─────────┴───────┴─────────────────┘\n");
  // The count, 2, is the number of array items, and env= repeats the --env value. The Notes block
  // replaces kNoMatchNotes because the count is not zero.
  EXPECT_EQ(r.err, "2 deployment(s) listed (env=prod).\n" + kListSteps +
                       "Notes:\n"
                       "  • Each row's ID is what every other `quorvanta app ...` subcommand "
                       "takes.\n");
  RecordedRequest sent = only_request();
  EXPECT_EQ(sent.query, "project_id=p-1&environment=prod");
  // The request carries the fixture's signed-in access token as a bearer token.
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + access_token_);
}

TEST_F(AppCommandTest, ListFiltersComeFromTheOptionsOrTheDefaultProject) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> default_project;
    std::vector<std::pair<std::string, std::string>> query;
    std::string summary;
  } cases[] = {
      {"no filter at all", {}, std::nullopt, {}, "0 deployment(s) listed (env=all)."},
      {"the default project",
       {},
       "p-def",
       {{"project_id", "p-def"}},
       "0 deployment(s) listed (env=all)."},
      {"--project wins over the default",
       {"--project", "p-1"},
       "p-def",
       {{"project_id", "p-1"}},
       "0 deployment(s) listed (env=all)."},
      {"an empty --project is sent, not the default",
       {"--project", ""},
       "p-def",
       {{"project_id", ""}},
       "0 deployment(s) listed (env=all)."},
      {"an empty --env",
       {"--env", ""},
       std::nullopt,
       {{"environment", ""}},
       "0 deployment(s) listed (env=)."},
      {"any environment text",
       {"--env", "staging"},
       std::nullopt,
       {{"environment", "staging"}},
       "0 deployment(s) listed (env=staging)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh registry, so its request log holds only this case's request.
    // QUORVANTA_REGISTRY_URL points the run at it.
    FakeHttpService registry;
    registry.on("GET", "/api/deployments", FakeResponse::json(200, "[]"));
    std::vector<std::string> args = {"app", "list"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::map<std::string, std::string> env = {{"QUORVANTA_REGISTRY_URL", registry.url()}};
    // The default project comes from QUORVANTA_PROJECT, and only when the case sets one.
    if (c.default_project) env["QUORVANTA_PROJECT"] = *c.default_project;
    RunResult r = run(args, env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "(no items)\n");
    EXPECT_EQ(r.err, c.summary + "\n" + kListSteps + kNoMatchNotes);
    auto sent = registry.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The pairs are compared in order. An empty expected vector means no query parameters were
    // sent at all.
    EXPECT_EQ(RecordedRequest::decode_pairs(sent[0].query), c.query);
  }
}

// A body that is not an array counts as zero deployments. An object is still shown, as a single
// field/value table of the list's columns with every cell "-". An empty body prints as "null".
TEST_F(AppCommandTest, ListOfAnythingButAnArrayCountsNone) {
  struct Case {
    const char* body;
    std::string out;
  } cases[] = {
      {R"({"items":[1,2]})",
       "┌──────────┬───────┐\n"
       "│ FIELD    ┆ VALUE │\n"
       "╞══════════╪═══════╡\n"
       "│ ID       ┆ -     │\n"
       "│ NAME     ┆ -     │\n"
       "│ ENV      ┆ -     │\n"
       "│ STATUS   ┆ -     │\n"
       "│ IMAGE    ┆ -     │\n"
       "│ HOSTNAME ┆ -     │\n"
       "└──────────┴───────┘\n"},
      {"", "null\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // For the second case to see the empty body, this registration must take the place of the
    // first one on the same route.
    registry_.on("GET", "/api/deployments", FakeResponse::json(200, c.body));
    RunResult r = run({"app", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "0 deployment(s) listed (env=all).\n" + kListSteps + kNoMatchNotes);
  }
}

// Each action runs three times against one registry: human, json and quiet. All three must send
// the same POST.
TEST_F(AppCommandTest, LifecycleActionsConfirmAskAndGuide) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::optional<json> body;  // none: a request without a body
    std::string confirmation;
    std::string footer;
  } cases[] = {
      {{"deploy", "dep-1", "--image", "reg.example/web:v3"},
       "/api/deployments/dep-1/update-image",
       json{{"image", "reg.example/web:v3"}},
       "Deploying reg.example/web:v3 to dep-1.\n",
       "Triggered a rollout of reg.example/web:v3 on dep-1.\n"
       "Next steps:\n"
       "  • quorvanta app view dep-1     — watch status flip to running\n"
       "  • quorvanta logs dep-1         — follow startup logs\n"
       "  • quorvanta app rollback dep-1 <revision>  — revert if it fails\n"},
      {{"redeploy", "dep-1"},
       "/api/deployments/dep-1/redeploy",
       std::nullopt,
       "Redeploying dep-1.\n",
       "Next steps:\n"
       "  • quorvanta app view dep-1   — confirm the new revision is running\n"
       "  • quorvanta logs dep-1       — follow logs\n"},
      {{"stop", "dep-1"},
       "/api/deployments/dep-1/stop",
       std::nullopt,
       "Stopping dep-1.\n",
       "Next steps:\n"
       "  • quorvanta app start dep-1   — start it again\n"},
      {{"start", "dep-1"},
       "/api/deployments/dep-1/start",
       std::nullopt,
       "Starting dep-1.\n",
       "Next steps:\n"
       "  • quorvanta logs dep-1   — follow startup logs\n"},
      {{"rollback", "dep-1", "r-7"},
       "/api/deployments/dep-1/rollback/r-7",
       std::nullopt,
       "Rolling back dep-1 to revision r-7.\n",
       "Next steps:\n"
       "  • quorvanta app view dep-1   — confirm the rolled-back revision is live\n"
       "  • quorvanta logs dep-1       — follow logs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> args = {"app"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Global flags such as -o and -q go before the "app" word.
    std::vector<std::string> as_json = {"-o", "json"};
    as_json.insert(as_json.end(), args.begin(), args.end());
    std::vector<std::string> quiet = {"-q"};
    quiet.insert(quiet.end(), args.begin(), args.end());

    FakeHttpService registry;
    // Every action answers with kDeployment, so the data printed after the confirmation is always
    // kDeploymentTable.
    registry.on("POST", c.path, FakeResponse::json(200, kDeployment));
    const std::map<std::string, std::string> env = {{"QUORVANTA_REGISTRY_URL", registry.url()}};

    RunResult human = run(args, env);
    EXPECT_EQ(human.exit_code, 0) << human.err;
    // In human format, the confirmation line comes first on standard output, followed by the
    // table. The footer goes to standard error.
    EXPECT_EQ(human.out, c.confirmation + kDeploymentTable);
    EXPECT_EQ(human.err, c.footer);

    RunResult machine = run(as_json, env);
    EXPECT_EQ(machine.exit_code, 0) << machine.err;
    // The json output is compared parsed for its content. The next check pins its two-space
    // indentation and key order. It has no confirmation line, yet the footer still goes to
    // standard error.
    EXPECT_EQ(json::parse(machine.out), json::parse(kDeployment));
    EXPECT_THAT(machine.out, ::testing::StartsWith("{\n  \"environment\": \"prod\",\n"));
    EXPECT_EQ(machine.err, c.footer);

    // Quiet silences the footer, never the confirmation or the data.
    RunResult silent = run(quiet, env);
    // Quiet keeps the confirmation and the table but drops the footer.
    EXPECT_EQ(silent.out, c.confirmation + kDeploymentTable);
    EXPECT_EQ(silent.err, "");

    auto sent = registry.requests();
    // Three requests, one for each run above.
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& request : sent) {
      EXPECT_EQ(request.method, "POST");
      EXPECT_EQ(request.path, c.path);
      // Only deploy sends a JSON body with a JSON content type. Every other action sends an empty
      // body and no Content-Type header.
      if (c.body) {
        EXPECT_EQ(json::parse(request.body), *c.body);
        EXPECT_THAT(request.header("Content-Type").value_or(""), HasSubstr("application/json"));
      } else {
        EXPECT_EQ(request.body, "");
        EXPECT_EQ(request.header("Content-Type"), std::nullopt);
      }
    }
  }
}

TEST_F(AppCommandTest, ViewAndRevisionsRenderTheirColumns) {
  registry_.on("GET", "/api/deployments/dep-1", FakeResponse::json(200, kDeployment));
  RunResult view = run({"app", "view", "dep-1"});
  EXPECT_EQ(view.exit_code, 0) << view.err;
  EXPECT_EQ(view.out, kDeploymentTable);
  EXPECT_EQ(view.err,
            "Deployment dep-1.\n"
            "Next steps:\n"
            "  • quorvanta logs dep-1              — tail its logs\n"
            "  • quorvanta app deploy dep-1 --image <ref>  — deploy a new image\n"
            "  • quorvanta app redeploy dep-1      — re-roll the current image\n"
            "  • quorvanta app revisions dep-1     — see revision history to roll back\n");

  // The "extra" key has no column in the table. IMAGE comes from image_tag and CREATED from
  // created_at.
  registry_.on("GET", "/api/deployments/dep-1/revisions",
               FakeResponse::json(200, R"([{"created_at":"2026-01-02T03:04:05Z",
                 "image_tag":"v1","revision":"r-1","extra":true}])"));
  RunResult revisions = run({"app", "revisions", "dep-1"});
  EXPECT_EQ(revisions.exit_code, 0) << revisions.err;
  EXPECT_EQ(revisions.out,
            "┌──────────┬───────┬──────────────────────┐\n"
            "│ REVISION ┆ IMAGE ┆ CREATED              │\n"
            "╞══════════╪═══════╪══════════════════════╡\n"
            "│ r-1      ┆ v1    ┆ 2026-01-02T03:04:05Z │\n"
            "└──────────┴───────┴──────────────────────┘\n");
  EXPECT_EQ(revisions.err,
            "Next steps:\n"
            "  • quorvanta app rollback dep-1 <revision>   — roll back to one of these\n");

  // The yaml output keeps every key, including "extra", in alphabetical order. The timestamp
  // appears quoted while the other scalars are bare.
  RunResult yaml = run({"-o", "yaml", "app", "revisions", "dep-1"});
  EXPECT_EQ(yaml.out,
            "- created_at: \"2026-01-02T03:04:05Z\"\n"
            "  extra: true\n"
            "  image_tag: v1\n"
            "  revision: r-1\n");
}

TEST_F(AppCommandTest, AnEmptyAnswerIsShownAsNull) {
  // An empty 200 body is printed as "null" rather than treated as an error. -q keeps the footer
  // off standard error.
  registry_.on("GET", "/api/deployments/dep-1", FakeResponse::json(200, ""));
  RunResult r = run({"-q", "app", "view", "dep-1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "null\n");
}

// An id goes into the path as typed: "/" keeps its meaning (a "?" is
// refused), and every byte a URL path cannot hold reaches the service
// percent-encoded.
TEST_F(AppCommandTest, IdsGoIntoThePathUnchanged) {
  struct Case {
    std::vector<std::string> args;
    const char* method;
    const char* path;  // as the service receives it
    const char* query;
  } cases[] = {
      {{"app", "view", "team/dep-1"}, "GET", "/api/deployments/team/dep-1", ""},
      {{"app", "view", "d x"}, "GET", "/api/deployments/d%20x", ""},
      {{"app", "stop", "a b"}, "POST", "/api/deployments/a%20b/stop", ""},
      {{"app", "view", "\xC3\xA9t\xC3\xA9"}, "GET", "/api/deployments/%C3%A9t%C3%A9", ""},
      {{"app", "view", "q;x=1 y"}, "GET", "/api/deployments/q;x=1%20y", ""},
      {{"app", "rollback", "a#b", "100%"}, "POST", "/api/deployments/a%23b/rollback/100%25", ""},
      {{"app", "view", "\"<>\\^`{|}"}, "GET", "/api/deployments/%22%3C%3E%5C%5E%60%7B%7C%7D", ""},
      {{"logs", "x y"}, "GET", "/api/deployments/x%20y/logs", "tail=200"},
  };
  for (const auto& c : cases) {
    // Routes are registered under the encoded path, the form the service receives.
    registry_.on(c.method, c.path, FakeResponse::json(200, kDeployment));
    std::vector<std::string> args = {"-q"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << c.path << "\n" << r.err;
    // requests_to filters by method and path, so requests from earlier cases on the shared
    // registry_ are not counted.
    auto sent = registry_.requests_to(c.method, c.path);
    ASSERT_EQ(sent.size(), 1u) << c.path;
    EXPECT_EQ(sent[0].query, c.query) << c.path;
  }

  // Build logs carry two values in the path.
  build_.on("GET", "/api/repos/my%20app/builds/b%C3%A9/logs", FakeResponse::json(200, "{}"));
  // The repository name and the build id are each encoded in their own path segment on the build
  // service.
  RunResult build = run({"-q", "build", "logs", "my app", "b\xC3\xA9"});
  EXPECT_EQ(build.exit_code, 0) << build.err;
}

TEST_F(AppCommandTest, LogsPrintPlainLines) {
  // Lines that are not strings (1 and null) are dropped from human output. "c\nd" prints as two
  // lines, and the unrelated "more" key is ignored.
  registry_.on("GET", "/api/deployments/dep-1/logs",
               FakeResponse::json(200, R"({"lines":["a",1,"b\u001b[2J",null,"c\nd"],"more":1})"));
  RunResult human = run({"app", "logs", "dep-1"});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  // Into a pipe the lines go as the service sent them.
  EXPECT_EQ(human.out, "a\nb\x1b[2J\nc\nd\n");
  EXPECT_EQ(human.err,
            "Last 200 log line(s) for dep-1.\n"
            "Next steps:\n"
            "  • quorvanta logs dep-1 --tail 1000   — fetch more history (max 5000)\n"
            "  • quorvanta app view dep-1           — check status if logs look wrong\n");

  // The --tail value is not range-checked here: -5 goes into the query and the summary as typed.
  RunResult machine = run({"-o", "json", "app", "logs", "dep-1", "--tail=-5"});
  ASSERT_EQ(machine.exit_code, 0) << machine.err;
  // The json output is the body as received, including the non-string lines and "more".
  EXPECT_EQ(json::parse(machine.out),
            json::parse(R"({"lines":["a",1,"b\u001b[2J",null,"c\nd"],"more":1})"));
  EXPECT_THAT(machine.err, ::testing::StartsWith("Last -5 log line(s) for dep-1.\n"));

  auto sent = registry_.requests_to("GET", "/api/deployments/dep-1/logs");
  // One request per run: the default tail of 200 first, then -5.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "tail=200");
  EXPECT_EQ(sent[1].query, "tail=-5");
}

TEST_F(AppCommandTest, ARefusedRequestPrintsNothingButTheError) {
  // A 404 with an error body, where "message" supplies the error text.
  registry_.on("POST", "/api/deployments/dep-9/stop",
               FakeResponse::json(404, R"({"error":"not_found","message":"no such deployment"})"));
  RunResult r = run({"app", "stop", "dep-9"});
  // A not-found answer exits with 5 and writes nothing to standard output.
  EXPECT_EQ(r.exit_code, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("error: not found: no such deployment\n"));
  // The "Stopping" confirmation only appears after a successful answer, so a refused stop never
  // prints it.
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Stopping")));
  // The refused request is sent once and is not repeated.
  EXPECT_EQ(registry_.request_count(), 1u);
}

}  // namespace
}  // namespace quorvanta::test
