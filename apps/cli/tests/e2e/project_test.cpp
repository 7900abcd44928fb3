// `project create|list|view|use` against the fake identity service: the
// organization from the token, the requests, the session refresh after a
// create, the footers, and the default project written to config.toml.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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

// This is the error expected when no organization can be taken from the token at all.
const char* const NO_ORG_ERROR =
    "error: authentication error: cannot determine current organization; run `quorvanta auth "
    "login`\n";

// The fixture adds nothing to HandlerTest. Its cached token's org claim is org-1, as the request
// paths below show.
class ProjectTest : public HandlerTest {};

// The project is created under the token's org. The cached token is then replaced by a refreshed
// one.
TEST_F(ProjectTest, CreatePostsToTheTokensOrgThenRenewsTheSession) {
  // The returned value is the token the fake will hand out on the next refresh.
  const std::string fresh_token = answer_refresh_with_new_token();
  identity_.http().on("POST", "/organizations/org-1/projects",
                      FakeResponse::json(201, R"({"id":"p-7","name":"Web","slug":"web"})"));
  // QUORVANTA_TENANT_ID should reach the service as the X-Tenant-Id header.
  RunResult r = run({"project", "create", "web"}, {{"QUORVANTA_TENANT_ID", "t-1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  auto sent = identity_.http().requests_to("POST", "/organizations/org-1/projects");
  ASSERT_EQ(sent.size(), 1u);
  // With no --name, the positional "web" serves as both name and slug.
  EXPECT_EQ(sent[0].body, R"({"name":"web","slug":"web"})");
  // The create request still uses the old token; the refresh happens only after it.
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + access_token_);
  EXPECT_EQ(sent[0].header("X-Tenant-Id"), "t-1");

  // The cached token was dropped and a new one fetched and cached.
  EXPECT_EQ(identity_.token_requests("refresh_token").size(), 1u);
  // The token file now holds the refreshed token.
  EXPECT_EQ(json::parse(read_file(token_file()))["access_token"], fresh_token);

  // Human stdout starts with the confirmation line, followed by the answer as a FIELD/VALUE table.
  EXPECT_THAT(r.out, StartsWith("Created project 'web' in org org-1.\n"));
  EXPECT_THAT(table_cells(r.out),
              ElementsAre(ElementsAre("FIELD", "VALUE"), ElementsAre("ID", "p-7"),
                          ElementsAre("NAME", "Web"), ElementsAre("SLUG", "web")));
  // The id in the footer is the answer's "id", p-7.
  EXPECT_EQ(r.err,
            "Project 'web' created (id p-7).\n"
            "Next steps:\n"
            "  \u2022 quorvanta workspace create <name> --project p-7   \u2014 add a workspace to "
            "it\n"
            "  \u2022 quorvanta project list   \u2014 see all projects\n");
}

TEST_F(ProjectTest, CreateBodyTakesNameAndDescriptionAsGivenEvenEmpty) {
  struct Case {
    std::vector<std::string> options;
    const char* body;
  } cases[] = {
      {{"--name", "My Web"}, R"({"name":"My Web","slug":"web"})"},
      {{"--name", ""}, R"({"name":"","slug":"web"})"},
      {{"--description", ""}, R"({"description":"","name":"web","slug":"web"})"},
      {{"--description", "d", "--name", "n"}, R"({"description":"d","name":"n","slug":"web"})"},
  };
  // Every successful create triggers a refresh, so the fake needs a refresh answer ready.
  answer_refresh_with_new_token();
  identity_.http().on("POST", "/organizations/org-1/projects", FakeResponse::json(200, "{}"));
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-q", "project", "create", "web"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // back() is the latest request, the one from this case.
    EXPECT_EQ(identity_.http().requests_to("POST", "/organizations/org-1/projects").back().body,
              c.body);
  }
}

TEST_F(ProjectTest, CreateWithoutIdUsesTheSlugAndAFailedRefreshChangesNothing) {
  // The refresh after the create fails, yet the command still exits 0.
  identity_.answer_refresh(FakeResponse::json(500, R"({"error":"down"})"));
  identity_.http().on("POST", "/organizations/org-1/projects", FakeResponse::json(200, ""));
  RunResult r = run({"project", "create", "web"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // An empty answer body is printed as "null".
  EXPECT_EQ(r.out, "Created project 'web' in org org-1.\nnull\n");
  // Without an id in the answer, the slug "web" stands in for the id in both footer lines.
  EXPECT_THAT(r.err, StartsWith("Project 'web' created (id web).\n"));
  EXPECT_THAT(r.err, HasSubstr("--project web   \u2014"));
}

TEST_F(ProjectTest, CreateLineOnlyInHumanFormatAndQuietKeepsIt) {
  answer_refresh_with_new_token();
  const char* answer = R"({"id":"p-7","slug":"web"})";
  identity_.http().on("POST", "/organizations/org-1/projects", FakeResponse::json(200, answer));
  // In JSON mode stdout holds only the service's answer, without the confirmation line.
  RunResult as_json = run({"-o", "json", "project", "create", "web"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_EQ(json::parse(as_json.out), json::parse(answer));
  // The footer still goes to stderr in JSON mode.
  EXPECT_THAT(as_json.err, StartsWith("Project 'web' created (id p-7)."));

  // This restores the fixture token that the previous create replaced.
  cache_token(access_token_);
  RunResult quiet = run({"-q", "project", "create", "web"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  // Quiet human output keeps the confirmation line on stdout and drops the footer.
  EXPECT_THAT(quiet.out, StartsWith("Created project 'web' in org org-1.\n"));
  EXPECT_EQ(quiet.err, "");
}

TEST_F(ProjectTest, ListCountsAndNotesAnEmptyOrg) {
  const char* const steps =
      "Next steps:\n"
      "  \u2022 quorvanta project use <id>   \u2014 set a default project filter for this "
      "profile\n"
      "  \u2022 quorvanta app list --project <id>   \u2014 list a project's deployments\n";
  // The note is added only when the count is 0.
  const char* const note =
      "Notes:\n"
      "  \u2022 No projects yet. Projects are optional groupings; deployments without one "
      "still appear in `quorvanta app list`.\n";
  struct Case {
    const char* answer;
    std::string err;
  } cases[] = {
      {R"([{"id":"p-1","name":"A","slug":"a","x":1}])",
       std::string("1 project(s) in org org-1.\n") + steps},
      {"[]", std::string("0 project(s) in org org-1.\n") + steps + note},
      {R"({"items":[]})", std::string("0 project(s) in org org-1.\n") + steps + note},
  };
  for (const auto& c : cases) {
    identity_.http().on("GET", "/organizations/org-1/projects", FakeResponse::json(200, c.answer));
    RunResult r = run({"project", "list"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, c.err) << c.answer;
  }
  // The "x" field is not a column: the table shows only ID, NAME and SLUG.
  identity_.http().on("GET", "/organizations/org-1/projects",
                      FakeResponse::json(200, R"([{"id":"p-1","name":"A","slug":"a","x":1}])"));
  RunResult table = run({"project", "list"});
  EXPECT_THAT(table_cells(table.out),
              ElementsAre(ElementsAre("ID", "NAME", "SLUG"), ElementsAre("p-1", "A", "a")));
  identity_.http().on("GET", "/organizations/org-1/projects", FakeResponse::json(200, "[]"));
  // An empty list prints the "(no items)" line instead of a table.
  EXPECT_EQ(run({"project", "list"}).out, "(no items)\n");
}

TEST_F(ProjectTest, ViewPutsTheSlugIntoThePathVerbatim) {
  identity_.http().on("GET", "/organizations/org-1/projects/a/b",
                      FakeResponse::json(200, R"({"id":"p-1","slug":"a/b"})"));
  // The slash in "a/b" is sent unescaped, and the YAML keys come out sorted.
  RunResult r = run({"-o", "yaml", "project", "view", "a/b"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(identity_.http().requests_to("GET", "/organizations/org-1/projects/a/b").size(), 1u);
  EXPECT_EQ(r.out, "id: p-1\nslug: a/b\n");
  EXPECT_EQ(r.err, "");
}

// Without an organization, or with a claim that cannot stand in a path,
// nothing is sent to the projects; the user typed nothing wrong.
TEST_F(ProjectTest, NoUsableOrganizationIsAnAuthErrorBeforeAnyProjectRequest) {
  // The claim is quoted in the message, even when it is empty.
  auto unusable_claim = [](const std::string& claim) {
    return "error: authentication error: the token's organization claim '" + claim +
           "' is not a usable organization id; run `quorvanta auth login`\n";
  };
  // Each case sets up a login state with no usable org. In the "identity unreachable" case, the
  // expired token cannot be refreshed because the identity URL points at a closed port.
  struct Case {
    const char* why;
    std::function<void()> arrange;
    std::map<std::string, std::string> env;
    std::string error = NO_ORG_ERROR;
  } cases[] = {
      {"signed out", [this] { sign_out(); }, {}},
      {"no org claim", [this] { cache_token(fake_jwt(R"({"sub":"u"})")); }, {}},
      {"identity unreachable",
       [this] { cache_token(access_token_, -10); },
       {{"QUORVANTA_IDENTITY_URL", "http://127.0.0.1:" + std::to_string(closed_port())}}},
      {"empty org claim",
       [this] { cache_token(fake_jwt(R"({"org":""})")); },
       {},
       unusable_claim("")},
      {"'..' org claim",
       [this] { cache_token(fake_jwt(R"({"org":".."})")); },
       {},
       unusable_claim("..")},
  };
  // arrange runs once per case, and all three project commands run under the state it sets up.
  for (const auto& c : cases) {
    c.arrange();
    for (std::vector<std::string> args : {std::vector<std::string>{"project", "list"},
                                          {"project", "view", "web"},
                                          {"project", "create", "web"}}) {
      RunResult r = run(args, c.env);
      // Every case, even an unreachable identity service, is an authentication error with exit 3.
      EXPECT_EQ(r.exit_code, 3) << c.why << " " << args[1];
      EXPECT_EQ(r.out, "");
      EXPECT_THAT(r.err, StartsWith(c.error)) << c.why;
    }
  }
  // Across every case and command, no recorded request went to a projects path.
  for (const auto& request : identity_.http().requests()) {
    EXPECT_THAT(request.path, ::testing::Not(HasSubstr("/projects")));
  }
}

TEST_F(ProjectTest, UseWritesTheDefaultProjectWithoutSigningIn) {
  // Setting the default project works with no login at all.
  sign_out();
  RunResult r = run({"-q", "project", "use", "p-1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Default project for profile 'prod' set to p-1.\n"
            "{\n  \"profile\": \"prod\",\n  \"project\": \"p-1\"\n}\n");
  EXPECT_EQ(r.err, "");
  // The default is written under the current profile's section, prod.
  EXPECT_EQ(read_file(config_file()), "[profiles.prod]\nproject = \"p-1\"\n");

  // "--profile dev" writes to another section without touching prod's.
  RunResult other = run({"--profile", "dev", "-o", "json", "project", "use", "p-2"});
  ASSERT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(json::parse(other.out), json({{"profile", "dev"}, {"project", "p-2"}}));
  // Sections are ordered by name, dev before prod, with a blank line between them.
  EXPECT_EQ(read_file(config_file()),
            "[profiles.dev]\nproject = \"p-2\"\n\n[profiles.prod]\nproject = \"p-1\"\n");
  // use only writes config.toml and sends nothing.
  EXPECT_EQ(identity_.http().request_count(), 0u);

  // The workspace commands pick the stored default up.
  sign_in_oauth();
  // The workspace commands need a login again.
  cache_token(access_token_);
  build_.on("GET", "/api/repos", FakeResponse::json(200, "[]"));
  ASSERT_EQ(run({"workspace", "list"}).exit_code, 0);
  // The prod default, p-1, becomes the project_id query of the workspace list.
  EXPECT_EQ(build_.requests_to("GET", "/api/repos")[0].query, "project_id=p-1");
}

TEST_F(ProjectTest, UseReportsAConfigFileItCannotWrite) {
  // A directory at the config path makes reading the existing config fail.
  std::filesystem::create_directories(config_file());  // a directory where the file belongs
  RunResult r = run({"project", "use", "p-1"});
  // The failure is a general error with exit 1, and nothing is printed to stdout.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: cannot read "));
}

}  // namespace
}  // namespace quorvanta::test
