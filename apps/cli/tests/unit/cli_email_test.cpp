/*
 * Tests the `email` command group. Record tables show that repeated --agent, --allow-domain and
 * --allow-address values collect into lists in command-line order. They also show that the parser
 * checks presence and repetition, but leaves the alias form and the agent choice to the handler.
 * Error tables fix the rejection text, and the help test checks the bare-group page, the long-help
 * examples and the option rows of the create page.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "support/cli_parse.hpp"

namespace quorvanta::cli {
namespace {

using test::ended;
using test::run;

// Empty fixture; the tests run with the setup of test::CliParseTest.
class CliEmailTest : public test::CliParseTest {};

TEST_F(CliEmailTest, Records) {
  using Texts = std::vector<std::string>;
  // EmailCreate fields in order are alias, agents, default agent, identity flag, allowed domains
  // and allowed addresses, where {} is an empty list.
  const std::vector<test::RecordCase<EmailSubcommand>> cases = {
      // No splitting at commas.
      {{"email", "create", "support", "--agent", "support-bot,assistant"},
       EmailCreate{"support", Texts{"support-bot,assistant"}, std::nullopt, false, {}, {}}},
      {{"email", "create", "support", "--agent", "assistant", "--agent=support-bot",
        "--default-agent", "support-bot"},
       EmailCreate{"support", Texts{"assistant", "support-bot"}, "support-bot", false, {}, {}}},
      // The default agent need not be one of the agents; no rule is checked here.
      {{"email", "create", "x", "--agent", "a", "--default-agent", "b"},
       EmailCreate{"x", Texts{"a"}, "b", false, {}, {}}},
      {{"email", "create", "team", "--identity", "--allow-domain", "one.example", "--agent", "a",
        "--allow-address", "who@two.example", "--allow-domain", "three.example"},
       EmailCreate{"team", Texts{"a"}, std::nullopt, true, Texts{"one.example", "three.example"},
                   Texts{"who@two.example"}}},
      // The alias form is the handler's to judge.
      {{"email", "create", "Bad-Alias!", "--agent", ""},
       EmailCreate{"Bad-Alias!", Texts{""}, std::nullopt, false, {}, {}}},
      {{"email", "list"}, EmailList{}},
      {{"email", "delete", "support"}, EmailDelete{"support"}},
      {{"email", "delete", ""}, EmailDelete{""}},
  };
  test::expect_records(cases);
}

TEST_F(CliEmailTest, UsageErrors) {
  // --agent is required although it is an option, and --default-agent and --identity may each
  // appear once. --identity is a bare flag, so `=yes` is rejected, and only one alias positional
  // is accepted.
  const std::vector<test::UsageErrorCase> cases = {
      {{"email", "create", "--agent", "assistant"},
       "error: the following required arguments were not provided:\n  <ALIAS>"},
      {{"email", "create", "support"},
       "error: the following required arguments were not provided:\n  --agent <AGENTS>"},
      {{"email", "create", "s", "--agent", "a", "--default-agent", "a", "--default-agent", "b"},
       "error: the argument '--default-agent <DEFAULT_AGENT>' cannot be used multiple times"},
      {{"email", "create", "s", "--agent", "a", "--identity", "--identity"},
       "error: the argument '--identity' cannot be used multiple times"},
      {{"email", "create", "s", "--agent", "a", "--identity=yes"},
       "error: unexpected value 'yes' for '--identity' found; no more were expected"},
      {{"email", "create", "s", "--agent"},
       "error: a value is required for '--agent <AGENTS>' but none was supplied"},
      {{"email", "create", "s", "t", "--agent", "a"}, "error: unexpected argument 't' found"},
      {{"email", "list", "extra"}, "error: unexpected argument 'extra' found"},
      {{"email", "delete"},
       "error: the following required arguments were not provided:\n  <ALIAS>"},
      {{"email", "remove", "x"}, "error: unrecognized subcommand 'remove'"},
  };
  test::expect_usage_errors(cases);
}

TEST_F(CliEmailTest, HelpPages) {
  // A bare `email` exits 2 with the short help on stderr, nothing on stdout, and no EXAMPLES.
  ParseExit alone = ended(run({"email"}));
  EXPECT_EQ(alone.code, 2);
  EXPECT_EQ(alone.out, "");
  EXPECT_TRUE(alone.err.starts_with(
      "Email targets: route inbound email (`hub+<org>-<alias>@`) to an agent\n\n"
      "Usage: quorvanta email [OPTIONS] <COMMAND>\n\nCommands:\n"
      "  create  Create or replace an email target (an `<alias>` → agent(s) + access policy)\n"
      "  list    List the org's email targets\n"
      "  delete  Delete an email target by its alias\n"
      "  help    Print this message or the help of the given subcommand(s)\n"))
      << alone.err;
  EXPECT_EQ(alone.err.find("EXAMPLES"), std::string::npos);

  // The examples text is taken from the definition, so the long-help checks below compare against
  // the same string.
  const std::string examples = cli_definition().find_subcommand("email")->after_long_help;
  EXPECT_EQ(
      examples,
      "EXAMPLES\n"
      "# Your team emails their own agent (identity mode — verified users act as themselves):\n"
      "quorvanta email create assistant --agent assistant --identity\n"
      "\n"
      "# A customer-facing support address (allow-list mode — a whole domain, no account needed):\n"
      "quorvanta email create support --agent support-bot --allow-domain example.com\n"
      "\n"
      "quorvanta email list\n"
      "quorvanta email delete support\n"
      "\n"
      "The published address is hub+<your-org-slug>-<alias>@<mailbox>. Every rule requires\n"
      "DMARC to pass (email is spoofable).");

  // --help exits 0 and ends with the examples; `help email` must print exactly the same output.
  ParseExit longer = ended(run({"email", "--help"}));
  EXPECT_EQ(longer.code, 0);
  EXPECT_TRUE(longer.out.ends_with("\n\n" + examples + "\n")) << longer.out;
  EXPECT_EQ(ended(run({"help", "email"})).out, longer.out);
  // Short help also exits 0 but leaves the examples out.
  ParseExit shorter = ended(run({"email", "-h"}));
  EXPECT_EQ(shorter.code, 0);
  EXPECT_EQ(shorter.out.find("EXAMPLES"), std::string::npos);

  // The create page shows --agent in its usage line as required, and lists every option row in the
  // declared order; it carries no examples of its own.
  std::string create = ended(run({"email", "create", "--help"})).out;
  EXPECT_TRUE(create.starts_with(
      "Create or replace an email target (an `<alias>` → agent(s) + access policy)\n\n"
      "Usage: quorvanta email create [OPTIONS] --agent <AGENTS> <ALIAS>\n\n"
      "Arguments:\n"
      "  <ALIAS>  The alias — the org-local part of the address (`[a-z0-9._]`, no hyphen)\n\n"
      "Options:\n"
      "      --agent <AGENTS>                   Agent name to route to (repeatable). At least "
      "one required\n"
      "      --default-agent <DEFAULT_AGENT>    The agent a message routes to when several are "
      "listed\n"
      "      --identity                         Allow any VERIFIED platform user (identity "
      "mode: they act as themselves)\n"
      "      --allow-domain <ALLOW_DOMAINS>     Allow any sender from this domain (allow-list "
      "mode; repeatable)\n"
      "      --allow-address <ALLOW_ADDRESSES>  Allow this exact sender address (allow-list "
      "mode; repeatable)\n"))
      << create;
  EXPECT_EQ(create.find("EXAMPLES"), std::string::npos);
}

}  // namespace
}  // namespace quorvanta::cli
