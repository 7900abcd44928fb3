// `email list|create|delete` against the fake lobby service: the create body
// with its access policy, the footers, and the delete confirmation.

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

// One email target as the service returns it. It serves as the single list element and as the
// answer to `create`.
const char* const TARGET =
    R"({"tag":"support","address":"support@mail.example","agents":["bot"],"default_agent":"bot"})";

// The hint printed on standard error after every `email list`, whatever the count.
const char* const LIST_STEP =
    "Next steps:\n"
    "  \u2022 quorvanta email create <alias> --agent <name> --identity   \u2014 add one\n";

// A fixture with no members of its own. `lobby_`, `run` and `access_token_` come from
// `HandlerTest`.
class EmailTest : public HandlerTest {};

TEST_F(EmailTest, ListShowsTheTableCountAndNoteWhenEmpty) {
  lobby_.on("GET", "/api/v1/email-targets",
            FakeResponse::json(200, std::string("[") + TARGET + "]"));
  // The tenant is taken from `QUORVANTA_TENANT_ID`.
  RunResult r = run({"email", "list"}, {{"QUORVANTA_TENANT_ID", "t-4"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto sent = lobby_.requests_to("GET", "/api/v1/email-targets");
  ASSERT_EQ(sent.size(), 1u);
  // `list` sends no query parameters.
  EXPECT_EQ(sent[0].query, "");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + access_token_);
  // The tenant variable becomes the `X-Tenant-Id` header.
  EXPECT_EQ(sent[0].header("X-Tenant-Id"), "t-4");
  // The table parsed into rows of cells: the header and one target.
  auto cells = table_cells(r.out);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_THAT(cells[0], ElementsAre("TAG", "ADDRESS", "AGENTS", "DEFAULT"));
  EXPECT_EQ(cells[1][0], "support");
  EXPECT_EQ(cells[1][3], "bot");
  // The count and hint go to standard error, keeping standard output to the table.
  EXPECT_EQ(r.err, std::string("1 email target(s).\n") + LIST_STEP);

  struct Case {
    const char* answer;
    const char* out;
  } empties[] = {{"[]", "(no items)\n"}, {R"({"tag":"x"})", nullptr}};
  for (const auto& c : empties) {
    lobby_.on("GET", "/api/v1/email-targets", FakeResponse::json(200, c.answer));
    RunResult empty = run({"email", "list"});
    ASSERT_EQ(empty.exit_code, 0) << empty.err;
    if (c.out) {
      EXPECT_EQ(empty.out, c.out);
    }
    // Both answers add the "No email targets yet" note after the hint.
    EXPECT_EQ(empty.err, std::string("0 email target(s).\n") + LIST_STEP +
                             "Notes:\n  \u2022 No email targets yet.\n");
  }
}

TEST_F(EmailTest, CreatePostsAliasAgentsAndThePolicyInRuleOrder) {
  lobby_.on("POST", "/api/v1/email-targets", FakeResponse::json(201, TARGET));
  // The agents repeat `bot`. `--allow-address` is given before `--identity` and the domains, and
  // the default agent is not among the agents.
  RunResult r = run({"email", "create", "support", "--agent", "bot", "--agent", "bot", "--agent",
                     "Helper", "--allow-address", "a@x.y", "--identity", "--allow-domain",
                     "Example.COM", "--allow-domain", "b.org", "--default-agent", "nobody"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto sent = lobby_.requests_to("POST", "/api/v1/email-targets");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The identity rule comes first, with `user` authority, then the domains in the order given,
  // then the address, both with `agent` authority. Every rule requires `dmarc_pass`, and the
  // default effect is deny. Agents keep duplicates and order, domains keep their case, and keys
  // are sorted.
  EXPECT_EQ(
      sent[0].body,
      R"({"access":{"default_effect":"deny","rules":[)"
      R"({"effect":"allow","match":{"kind":"verified_user"},"require":"dmarc_pass","route":{"authority":"user"}},)"
      R"({"effect":"allow","match":{"kind":"domain","value":"Example.COM"},"require":"dmarc_pass","route":{"authority":"agent"}},)"
      R"({"effect":"allow","match":{"kind":"domain","value":"b.org"},"require":"dmarc_pass","route":{"authority":"agent"}},)"
      R"({"effect":"allow","match":{"kind":"address","value":"a@x.y"},"require":"dmarc_pass","route":{"authority":"agent"}}],)"
      R"("version":1},"agents":["bot","bot","Helper"],"alias":"support","default_agent":"nobody"})");

  // Human output is a two-column field/value table of the answer; its third row is the address.
  auto cells = table_cells(r.out);
  ASSERT_EQ(cells.size(), 5u);
  EXPECT_THAT(cells[2], ElementsAre("ADDRESS", "support@mail.example"));
  // The summary names the address to publish, and the hints use the alias.
  EXPECT_EQ(r.err,
            "Email target 'support' created \u2014 publish support@mail.example\n"
            "Next steps:\n"
            "  \u2022 quorvanta email list   \u2014 see the org's email targets\n"
            "  \u2022 quorvanta email delete support   \u2014 remove it\n");
}

TEST_F(EmailTest, CreateWithIdentityAloneSendsOneRuleAndNullDefaultAgent) {
  lobby_.on("POST", "/api/v1/email-targets", FakeResponse::json(201, TARGET));
  RunResult r = run({"-o", "json", "email", "create", "ops", "--agent", "bot", "--identity"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  json body = json::parse(lobby_.requests_to("POST", "/api/v1/email-targets")[0].body);
  EXPECT_EQ(body["access"]["rules"].size(), 1u);
  EXPECT_EQ(body["access"]["rules"][0]["match"], json({{"kind", "verified_user"}}));
  // Without `--default-agent`, the key is still sent, with a null value.
  EXPECT_TRUE(body.contains("default_agent"));
  EXPECT_EQ(body["default_agent"], nullptr);
  // In JSON format standard output is the service's answer unchanged.
  EXPECT_EQ(json::parse(r.out), json::parse(TARGET));
  EXPECT_THAT(r.err, StartsWith("Email target 'ops' created"));
}

TEST_F(EmailTest, CreateAddressMissingOrNotTextAndControlsInIt) {
  struct Case {
    const char* answer;
    const char* summary;
  } cases[] = {
      {R"({"tag":"ops"})", "Email target 'ops' created \u2014 publish (mailbox not configured)\n"},
      {R"({"address":null})",
       "Email target 'ops' created \u2014 publish (mailbox not configured)\n"},
      {R"({"address":7})", "Email target 'ops' created \u2014 publish (mailbox not configured)\n"},
      {"[]", "Email target 'ops' created \u2014 publish (mailbox not configured)\n"},
      {R"({"address":"o@x\u001b[8m"})", "Email target 'ops' created \u2014 publish o@x\\x1b[8m\n"},
  };
  for (const auto& c : cases) {
    lobby_.on("POST", "/api/v1/email-targets", FakeResponse::json(201, c.answer));
    RunResult r = run({"email", "create", "ops", "--agent", "bot", "--allow-domain", "x"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, StartsWith(c.summary)) << c.answer;
  }
}

// Without `--identity`, `--allow-domain` or `--allow-address`, the command exits 2 before any
// request goes out.
TEST_F(EmailTest, CreateWithoutAnyAccessRuleIsAUsageErrorAndSendsNothing) {
  RunResult r = run({"email", "create", "ops", "--agent", "bot", "--default-agent", "bot"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("error: specify who may reach this target: --identity, "
                                "--allow-domain <d>, and/or --allow-address <a>\n"));
  EXPECT_EQ(lobby_.request_count(), 0u);
}

TEST_F(EmailTest, DeleteConfirmsInHumanFormatAndDiscardsTheAnswer) {
  // The alias goes into the path as is: `a/b` becomes two path segments.
  lobby_.on("DELETE", "/api/v1/email-targets/a/b", FakeResponse::json(200, R"({"gone":1})"));
  RunResult human = run({"-q", "email", "delete", "a/b"});
  ASSERT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(lobby_.requests_to("DELETE", "/api/v1/email-targets/a/b").size(), 1u);
  // `-q` does not hide the confirmation. The printed object is made by the command, and the
  // service's `{"gone":1}` is discarded.
  EXPECT_EQ(human.out,
            "Deleted email target 'a/b'.\n{\n  \"alias\": \"a/b\",\n  \"deleted\": true\n}\n");
  EXPECT_EQ(human.err, "");

  // A 204 with an empty body also counts as deleted.
  lobby_.on("DELETE", "/api/v1/email-targets/ops", FakeResponse::json(204, ""));
  RunResult as_json = run({"-o", "json", "email", "delete", "ops"});
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_EQ(json::parse(as_json.out), json({{"alias", "ops"}, {"deleted", true}}));
  EXPECT_EQ(as_json.err, "");

  // A 404 ends with exit code 5 and nothing on standard output.
  lobby_.on("DELETE", "/api/v1/email-targets/gone", FakeResponse::json(404, R"({"message":"no"})"));
  RunResult missing = run({"email", "delete", "gone"});
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_EQ(missing.out, "");
}

}  // namespace
}  // namespace quorvanta::test
