// `agent group` end to end against the fake lobby service: the five
// commands' requests, tables and footers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;

class AgentGroupTest : public HandlerTest {};

// One group as the lobby answers it: the tables below show its agents joined by commas ("a,b") and
// its null default_agent as "-", and its extra "x" field appears nowhere in them.
const std::string GROUP = R"({"group_id":"g1","agents":["a","b"],"default_agent":null,"x":1})";

// The list table has the three columns GROUP ID, AGENTS and DEFAULT. The linkable table has its
// own four, with member_count as MEMBERS and already_bound as BOUND.
TEST_F(AgentGroupTest, ListAndLinkableRenderTheGroupsMember) {
  lobby_.on("GET", "/api/v1/groups", FakeResponse::json(200, R"({"groups":[)" + GROUP + "]}"));
  lobby_.on(
      "GET", "/api/v1/groups/linkable",
      FakeResponse::json(
          200,
          R"({"groups":[{"group_id":"g2","name":"Team","member_count":3,"already_bound":false}]})"));
  RunResult list = run({"agent", "group", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "┌──────────┬────────┬─────────┐\n"
            "│ GROUP ID ┆ AGENTS ┆ DEFAULT │\n"
            "╞══════════╪════════╪═════════╡\n"
            "│ g1       ┆ a,b    ┆ -       │\n"
            "└──────────┴────────┴─────────┘\n");
  EXPECT_EQ(list.err, "");
  RunResult linkable = run({"agent", "group", "linkable"});
  EXPECT_EQ(linkable.out,
            "┌──────────┬──────┬─────────┬───────┐\n"
            "│ GROUP ID ┆ NAME ┆ MEMBERS ┆ BOUND │\n"
            "╞══════════╪══════╪═════════╪═══════╡\n"
            "│ g2       ┆ Team ┆ 3       ┆ false │\n"
            "└──────────┴──────┴─────────┴───────┘\n");
  // linkable goes to its own path, so only the list command's request is counted here.
  auto sent = lobby_.requests_to("GET", "/api/v1/groups");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + access_token_);
  // list sends no query string and authenticates with the profile's cached access token.
  EXPECT_EQ(sent[0].query, "");
}

// Each answer that has no groups array, whether the field is missing, the top level is an array or
// the body is empty, renders as "(no items)" or "[]". Only an explicit "groups":null passes
// through, as null in both formats.
TEST_F(AgentGroupTest, ListAnswersWithoutGroups) {
  struct Case {
    FakeResponse answer;
    std::string human, json_out;
  } cases[] = {
      {FakeResponse::json(200, R"({"groups":[]})"), "(no items)\n", "[]\n"},
      {FakeResponse::json(200, R"({"other":1})"), "(no items)\n", "[]\n"},
      {FakeResponse::json(200, R"([{"group_id":"g"}])"), "(no items)\n", "[]\n"},
      {FakeResponse::json(200, ""), "(no items)\n", "[]\n"},
      {FakeResponse::json(200, R"({"groups":null})"), "null\n", "null\n"},
  };
  // The route is registered again for each case, and the test relies on each run seeing only that
  // case's answer.
  for (const auto& c : cases) {
    lobby_.on("GET", "/api/v1/groups", c.answer);
    RunResult human = run({"agent", "group", "list"});
    // The answer's body in the failure message tells which case failed.
    EXPECT_EQ(human.out, c.human) << c.answer.body;
    RunResult as_json = run({"-o", "json", "agent", "group", "list"});
    EXPECT_EQ(as_json.out, c.json_out) << c.answer.body;
  }
}

TEST_F(AgentGroupTest, CreateAndBindSendTheirBodies) {
  lobby_.on("POST", "/api/v1/groups", FakeResponse::json(201, GROUP));
  lobby_.on("POST", "/api/v1/groups/bind", FakeResponse::json(200, GROUP));
  RunResult created = run({"agent", "group", "create", "--name", "Team", "--agents", "a,b"});
  EXPECT_EQ(created.exit_code, 0) << created.err;
  EXPECT_EQ(created.out,
            "┌──────────┬───────┐\n"
            "│ FIELD    ┆ VALUE │\n"
            "╞══════════╪═══════╡\n"
            "│ GROUP ID ┆ g1    │\n"
            "│ AGENTS   ┆ a,b   │\n"
            "│ DEFAULT  ┆ -     │\n"
            "└──────────┴───────┘\n");
  // The table goes to standard output and the footer to standard error, so a pipe of the output
  // gets only the table.
  EXPECT_EQ(created.err,
            "Group created and bound.\n"
            "Next steps:\n"
            "  • Send a message in the group; with one agent it auto-routes, otherwise use "
            "`@agent`.\n");
  // Only this run's request body is checked, as the second create. The agent list is split on
  // commas without trimming or case folding ("A ,a" becomes ["A ","a"]), and --default is sent
  // even though "zz" is not among the agents.
  run({"agent", "group", "create", "--name", "T", "--agents", "A ,a", "--default", "zz"});

  RunResult bound = run({"agent", "group", "bind", "g1", "--agents", "a", "--default", "a"});
  EXPECT_EQ(bound.exit_code, 0);
  EXPECT_EQ(bound.err, "");
  // -q still sends the bind: it is the second recorded bind.
  run({"-q", "agent", "group", "bind", "g1", "--agents", "a"});

  auto creates = lobby_.requests_to("POST", "/api/v1/groups");
  ASSERT_EQ(creates.size(), 2u);
  // Keys arrive in sorted order, and default_agent is left out entirely when --default is not
  // given.
  EXPECT_EQ(creates[0].body, R"({"agents":["a","b"],"name":"Team"})");
  EXPECT_EQ(creates[1].body, R"({"agents":["A ","a"],"default_agent":"zz","name":"T"})");
  auto binds = lobby_.requests_to("POST", "/api/v1/groups/bind");
  ASSERT_EQ(binds.size(), 2u);
  EXPECT_EQ(binds[0].body, R"({"agents":["a"],"default_agent":"a","group_id":"g1"})");
  EXPECT_EQ(binds[1].body, R"({"agents":["a"],"group_id":"g1"})");

  // An empty create answer prints null, yet the footer still follows.
  lobby_.on("POST", "/api/v1/groups", FakeResponse::json(200, ""));
  RunResult empty = run({"agent", "group", "create", "--name", "T", "--agents", "a"});
  EXPECT_EQ(empty.out, "null\n");
  EXPECT_THAT(empty.err, ::testing::StartsWith("Group created and bound.\n"));
}

TEST_F(AgentGroupTest, UnbindPrintsOnlyItsFooter) {
  lobby_.on("POST", "/api/v1/groups/unbind", FakeResponse::json(200, R"({"ok":true})"));
  // Whatever the output format, unbind prints nothing on standard output and the same footer on
  // standard error.
  for (const char* format : {"human", "json", "yaml"}) {
    RunResult r = run({"-o", format, "agent", "group", "unbind", "g1"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "") << format;
    EXPECT_EQ(r.err,
              "Group binding removed.\n"
              "Notes:\n"
              "  • The Signal group still exists; only the agent routing was removed.\n");
  }
  // -q silences the footer as well, leaving both streams empty.
  RunResult quiet = run({"-q", "agent", "group", "unbind", "g1"});
  EXPECT_EQ(quiet.out + quiet.err, "");
  // at(0) is the first unbind, from the human run; its body carries only the group id.
  EXPECT_EQ(lobby_.requests_to("POST", "/api/v1/groups/unbind").at(0).body, R"({"group_id":"g1"})");

  // A 404 with an error body makes the command exit with 5 and print "not found:" plus the
  // server's message. No footer is printed, because the command did not succeed.
  lobby_.on("POST", "/api/v1/groups/unbind",
            FakeResponse::json(404, R"({"error":"not_found","message":"no such group"})"));
  RunResult missing = run({"agent", "group", "unbind", "g9"});
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, ::testing::StartsWith("error: not found: no such group"));
  EXPECT_THAT(missing.err, ::testing::Not(::testing::HasSubstr("Group binding removed.")));
}

}  // namespace
}  // namespace quorvanta::test
