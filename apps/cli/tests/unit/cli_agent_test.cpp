/*
 * Tests how the parser turns `agent proxy`, `agent send` and `agent group` command lines, together
 * with the credential environment variables, into typed records, and how it rejects bad input and
 * renders help. Each test builds argument vectors and passes them to `run`, which sets the client
 * id and secret variables around a single parse. Record tests compare the result field by field
 * against a fully built expected record, and error tests compare the error text and the usage
 * line. Help tests compare the pages from --help, -h and `help` with each other and with expected
 * text. The last tests pin the default lobby URL and check that the agent reader returns errors
 * for matches that do not fit the definition.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "support/cli_parse.hpp"

namespace quorvanta::cli {
namespace {

using test::ended;
using test::parsed;

// The variables the agent definitions read when they are built.
struct Env {
  // Positional order is id, secret, output, which the brace-initialised Env values in the case
  // lists rely on; nullopt means the variable is not supplied, while "" supplies an empty value.
  Env(std::optional<std::string> id = std::nullopt,
      std::optional<std::string> secret = std::nullopt,
      std::optional<std::string> output_value = std::nullopt)
      : client_id(std::move(id)),
        client_secret(std::move(secret)),
        output(std::move(output_value)) {}
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  // Not part of the scoped credential variables; `run` hands it to test::run, and the help tests
  // use it to supply the --output global from the environment.
  std::optional<std::string> output;
};

using Result = test::ParseResult;

// The ScopedEnv is a named local declared before the parse, so both credential variables are in
// place while test::run reads them and last until the function returns.
Result run(std::vector<std::string> args, const Env& env = {}) {
  test::ScopedEnv scope(
      {{"QUORVANTA_CLIENT_ID", env.client_id}, {"QUORVANTA_CLIENT_SECRET", env.client_secret}});
  return test::run(std::move(args), env.output);
}

// Returns an AgentGroupCmd placeholder when there is no parsed Cli or its command is not an
// AgentCmd, so callers always get a variant to inspect; the EXPECT records the mismatch in the
// second case.
AgentCmd agent(Result r) {
  std::optional<Cli> cli = parsed(std::move(r));
  if (!cli) return AgentCmd{std::in_place_type<AgentGroupCmd>};
  EXPECT_TRUE(std::holds_alternative<AgentCmd>(cli->command));
  if (const auto* a = std::get_if<AgentCmd>(&cli->command)) return *a;
  return AgentCmd{std::in_place_type<AgentGroupCmd>};
}

// `prefix` followed by `args`.
std::vector<std::string> under(std::vector<std::string> prefix,
                               const std::vector<std::string>& args) {
  // prefix is taken by value, so appending only changes this copy, which is then returned.
  prefix.insert(prefix.end(), args.begin(), args.end());
  return prefix;
}

// The error part of a usage error: everything before the usage line.
std::string error_part(const ParseExit& e) {
  // If the usage marker is absent, find returns npos and substr keeps the whole error text.
  return e.err.substr(0, e.err.find("\n\nUsage: "));
}

const std::string LOBBY = std::string(DEFAULT_AGENT_LOBBY_URL);

// std::tie yields a tuple of references, so records are compared member by member and a failure
// names the member that differs; the overloads let each test's projection pick by argument type.
auto fields(const ProxyArgs& p) {
  return std::tie(p.name, p.echo, p.reply, p.forward, p.forward_timeout, p.stream,
                  p.stream_delay_ms, p.use_login, p.client_id, p.client_secret, p.lobby_url);
}
auto fields(const SendArgs& s) {
  return std::tie(s.name, s.conversation, s.body, s.attachment_ids, s.use_login, s.client_id,
                  s.client_secret, s.lobby_url);
}

// The baseline expected record: default name and default lobby URL, with use_login true only when
// neither credential is present. For example, proxy_with("", "s") keeps use_login false, because
// an empty id is still an engaged optional.
ProxyArgs proxy_with(std::optional<std::string> id, std::optional<std::string> secret) {
  ProxyArgs p;
  p.name = "cli-proxy";
  p.use_login = !id && !secret;
  p.client_id = std::move(id);
  p.client_secret = std::move(secret);
  p.lobby_url = LOBBY;
  return p;
}

// Each case pairs arguments placed under `agent proxy` with an environment and the complete
// expected ProxyArgs.
TEST(CliAgentProxy, Records) {
  // The largest std::uint64_t value; the cases below show that both numeric options accept it, and
  // UsageErrors shows that one more is rejected.
  constexpr std::uint64_t MAX = 18446744073709551615ULL;
  const std::string long_name(65, 'N');
  struct Case {
    std::vector<std::string> args;
    Env env;
    ProxyArgs expected;
  };
  std::vector<Case> cases;
  // With --use-login and no environment, both credentials stay nullopt.
  cases.push_back({{"--use-login"}, {}, proxy_with(std::nullopt, std::nullopt)});
  // No arguments: the environment alone supplies both credentials, so use_login stays false and no
  // flag is needed.
  cases.push_back({{}, {"env-id", "env-secret"}, proxy_with("env-id", "env-secret")});
  // The command line wins over the environment, field by field.
  cases.push_back({{"--client-id", "X"}, {"env-id", "env-secret"}, proxy_with("X", "env-secret")});
  // The `--opt=value` form overrides the environment in the same way as the separate-value form.
  cases.push_back({{"--client-secret=S"}, {"env-id", "env-secret"}, proxy_with("env-id", "S")});
  // An empty variable counts as supplied.
  cases.push_back({{"--client-secret", "s"}, {"", std::nullopt}, proxy_with("", "s")});
  // Both variables set but empty still meet the requirement for credentials.
  cases.push_back({{}, {"", ""}, proxy_with("", "")});
  {
    ProxyArgs p = proxy_with("i", "s");
    // Uppercase letters, spaces and a length far beyond the 64 characters allowed by the charset
    // on the help page all pass the parser.
    p.name = "Big Name " + long_name;  // the agent-name rule is the handler's
    p.echo = true;
    // Zero is accepted as the lowest timeout.
    p.forward_timeout = 0;
    p.stream = true;
    // The delay accepts the full unsigned 64-bit range.
    p.stream_delay_ms = MAX;
    // The parser takes the lobby URL as typed, with no scheme or host check.
    p.lobby_url = "ws://127.0.0.1:9/ws/agent";
    cases.push_back({{"--client-id", "i", "--client-secret", "s", "--name", p.name, "--echo",
                      "--forward-timeout", "0", "--stream", "--stream-delay-ms",
                      "18446744073709551615", "--lobby-url", p.lobby_url},
                     {},
                     p});
  }
  {
    ProxyArgs p = proxy_with(std::nullopt, std::nullopt);
    // An empty --reply value is accepted and stored as the empty text.
    p.reply = "";
    cases.push_back({{"--use-login", "--reply", ""}, {}, p});
  }
  {
    ProxyArgs p = proxy_with(std::nullopt, std::nullopt);
    // The parser does not check that the --forward value is a URL.
    p.forward = "not a url";
    p.forward_timeout = MAX;
    p.stream_delay_ms = 0;
    // `--lobby-url=` replaces the default with the empty string rather than falling back to it.
    p.lobby_url = "";
    // Option order is free, and --use-login may appear among the other options.
    cases.push_back({{"--forward", "not a url", "--forward-timeout=18446744073709551615",
                      "--use-login", "--stream-delay-ms", "0", "--lobby-url="},
                     {},
                     p});
  }
  // Runs each case through the last lambda and compares the outcome with the expected record
  // through the tuples from the middle one.
  test::expect_records(
      cases, [](const ProxyArgs& p) { return fields(p); },
      [](const Case& c) {
        return run(under({"agent", "proxy"}, c.args), c.env);
      });
}

// Unlike the Case structs in the record tests, args here is the full command line, not prefixed by
// `under`.
struct ErrorCase {
  std::vector<std::string> args;
  Env env;
  // The usage line is passed separately to expect_usage_errors.
  std::string error;  // everything before the usage line
};

// The cases of one command, which share its usage line.
void expect_usage_errors(const std::vector<ErrorCase>& cases, const std::string& usage) {
  for (const auto& c : cases) {
    // All cases share one usage line, so the argument list is what tells a failing case apart.
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::expect_usage_error(run(c.args, c.env), c.error, usage);
  }
}

TEST(CliAgentProxy, UsageErrors) {
  // Each missing item follows on its own line, indented by two spaces, in the order the options
  // are defined.
  const std::string missing = "error: the following required arguments were not provided:";
  const std::string too_large =
      "error: invalid value '18446744073709551616' for '--stream-delay-ms <STREAM_DELAY_MS>': "
      "number too large to fit in target type";
  // In every conflict case below, `a` is the argument given first on the command line, and a
  // credential from the environment is named as the later one.
  auto conflict = [](const std::string& a, const std::string& b) {
    return "error: the argument '" + a + "' cannot be used with '" + b + "'";
  };
  auto twice = [](const std::string& a) {
    return "error: the argument '" + a + "' cannot be used multiple times";
  };
  auto digit = [](const std::string& value, const std::string& option) {
    return "error: invalid value '" + value + "' for '" + option +
           "': invalid digit found in string";
  };
  // Options that take values are named with their value placeholder in angle brackets, exactly as
  // they appear in the messages.
  const std::string id = "--client-id <CLIENT_ID>";
  const std::string secret = "--client-secret <CLIENT_SECRET>";
  const std::string delay = "--stream-delay-ms <STREAM_DELAY_MS>";
  const std::string timeout = "--forward-timeout <FORWARD_TIMEOUT>";
  // The credential cases show that an environment variable, even an empty one, conflicts with
  // --use-login just as a typed option does. The numeric cases show that 18446744073709551616 (MAX
  // + 1) overflows, and that fractions, letters, a sign, a hex prefix and an empty string are all
  // refused, so only plain decimal digits pass.
  const std::vector<ErrorCase> cases = {
      // Required unless --use-login: each missing credential is named.
      {{"agent", "proxy"}, {}, missing + "\n  " + id + "\n  " + secret},
      {{"agent", "proxy", "--client-id", "X"}, {}, missing + "\n  " + secret},
      {{"agent", "proxy"}, {std::nullopt, ""}, missing + "\n  " + id},
      {{"agent", "proxy", "--echo"}, {"i", std::nullopt}, missing + "\n  " + secret},
      // --use-login excludes the credentials, also when they come from the environment.
      {{"agent", "proxy", "--use-login", "--client-id", "X"}, {}, conflict("--use-login", id)},
      {{"agent", "proxy", "--use-login"}, {"i", std::nullopt}, conflict("--use-login", id)},
      {{"agent", "proxy", "--use-login"}, {"", std::nullopt}, conflict("--use-login", id)},
      {{"agent", "proxy", "--use-login"}, {std::nullopt, "s"}, conflict("--use-login", secret)},
      // The reply modes exclude one another.
      {{"agent", "proxy", "--use-login", "--echo", "--reply", "pong"},
       {},
       conflict("--echo", "--reply <TEXT>")},
      {{"agent", "proxy", "--use-login", "--reply", "a", "--forward", "b"},
       {},
       conflict("--reply <TEXT>", "--forward <URL>")},
      {{"agent", "proxy", "--use-login", "--forward", "b", "--echo"},
       {},
       conflict("--forward <URL>", "--echo")},
      // Every option may be given once.
      {{"agent", "proxy", "--use-login", "--name", "a", "--name", "b"}, {}, twice("--name <NAME>")},
      {{"agent", "proxy", "--use-login", "--stream", "--stream"}, {}, twice("--stream")},
      {{"agent", "proxy", "--use-login", "--use-login"}, {}, twice("--use-login")},
      {{"agent", "proxy", "--client-id", "a", "--client-id", "b", "--client-secret", "s"},
       {},
       twice(id)},
      {{"agent", "proxy", "--use-login", "--forward-timeout", "1", "--forward-timeout", "2"},
       {},
       twice(timeout)},
      // Unsigned 64-bit decimal values only.
      {{"agent", "proxy", "--use-login", "--stream-delay-ms", "18446744073709551616"},
       {},
       too_large},
      {{"agent", "proxy", "--use-login", "--stream-delay-ms", "1.5"}, {}, digit("1.5", delay)},
      {{"agent", "proxy", "--use-login", "--stream-delay-ms", "abc"}, {}, digit("abc", delay)},
      {{"agent", "proxy", "--use-login", "--forward-timeout=-1"}, {}, digit("-1", timeout)},
      {{"agent", "proxy", "--use-login", "--forward-timeout", "0x10"}, {}, digit("0x10", timeout)},
      {{"agent", "proxy", "--use-login", "--forward-timeout="},
       {},
       "error: invalid value '' for '" + timeout + "': cannot parse integer from empty string"},
      {{"agent", "proxy", "--use-login", "--reply"},
       {},
       "error: a value is required for '--reply <TEXT>' but none was supplied"},
      {{"agent", "proxy", "--use-login", "--attachment-ids", "a"},
       {},
       "error: unexpected argument '--attachment-ids' found"},
      {{"agent", "proxy", "--use-login", "extra"}, {}, "error: unexpected argument 'extra' found"},
  };
  // Every case shares this usage line, which ends the error text after the error part.
  expect_usage_errors(cases, "quorvanta agent proxy [OPTIONS]");
}

TEST(CliAgentSend, Records) {
  // The baseline send record uses login credentials with the default name and lobby URL; cases
  // that use service credentials turn use_login off and fill in the ids.
  auto send_with = [](std::string conversation, std::string body,
                      std::vector<std::string> attachment_ids) {
    SendArgs s;
    s.name = "cli-proxy";
    s.conversation = std::move(conversation);
    s.body = std::move(body);
    s.attachment_ids = std::move(attachment_ids);
    s.use_login = true;
    s.lobby_url = LOBBY;
    return s;
  };
  struct Case {
    std::vector<std::string> args;
    Env env;
    SendArgs expected;
  };
  std::vector<Case> cases;
  // An empty body is a valid value, not a missing argument.
  cases.push_back(
      {{"--conversation", "c", "--body", "", "--use-login"}, {}, send_with("c", "", {})});
  // Repeated --attachment-ids accumulate and each value is split on commas, so "a,b" followed by
  // "c" yields a, b, c in typed order.
  cases.push_back({{"--use-login", "--conversation", "c", "--body", "hi", "--attachment-ids", "a,b",
                    "--attachment-ids", "c"},
                   {},
                   send_with("c", "hi", {"a", "b", "c"})});
  // Each piece of a split counts, the empty ones included.
  cases.push_back({{"--use-login", "--conversation=", "--body=x", "--attachment-ids", "a,,b",
                    "--attachment-ids="},
                   {},
                   send_with("", "x", {"a", "", "b", ""})});
  {
    // The environment supplies the id "env-id" and an empty secret, which together stand in for
    // --use-login; the name is stored without any charset check.
    SendArgs s = send_with("c", "b", {});
    s.use_login = false;
    s.client_id = "env-id";
    s.client_secret = "";
    s.name = "Not A Valid Agent Name";
    s.lobby_url = "ws://127.0.0.1:9/ws/agent";
    cases.push_back(
        {{"--conversation", "c", "--body", "b", "--name", s.name, "--lobby-url", s.lobby_url},
         {"env-id", ""},
         s});
  }
  {
    // A typed --client-id combines with a secret from the environment, field by field as for
    // proxy.
    SendArgs s = send_with("c", "b", {"x"});
    s.use_login = false;
    s.client_id = "i";
    s.client_secret = "env-secret";
    cases.push_back(
        {{"--client-id", "i", "--attachment-ids", "x", "--conversation", "c", "--body", "b"},
         {std::nullopt, "env-secret"},
         s});
  }
  // Same harness as the proxy records, with arguments placed under `agent send`.
  test::expect_records(
      cases, [](const SendArgs& s) { return fields(s); },
      [](const Case& c) {
        return run(under({"agent", "send"}, c.args), c.env);
      });
}

// Send requires --conversation and --body in addition to the credentials rule shared with proxy.
TEST(CliAgentSend, UsageErrors) {
  const std::string missing = "error: the following required arguments were not provided:";
  // The missing list gives conversation and body before the credentials. An empty id variable
  // satisfies the id but not the secret, and an empty secret variable conflicts with --use-login.
  // --echo is a proxy-only option, so send reports it as unexpected.
  const std::vector<ErrorCase> cases = {
      {{"agent", "send"},
       {},
       missing + "\n  --conversation <CONVERSATION>\n  --body <BODY>\n  --client-id <CLIENT_ID>\n"
                 "  --client-secret <CLIENT_SECRET>"},
      {{"agent", "send", "--conversation", "c", "--use-login"}, {}, missing + "\n  --body <BODY>"},
      {{"agent", "send", "--conversation", "c", "--body", "b"},
       {"", std::nullopt},
       missing + "\n  --client-secret <CLIENT_SECRET>"},
      {{"agent", "send", "--conversation", "c", "--body", "b", "--use-login"},
       {std::nullopt, ""},
       "error: the argument '--use-login' cannot be used with '--client-secret <CLIENT_SECRET>'"},
      {{"agent", "send", "--conversation", "a", "--conversation", "b", "--body", "x",
        "--use-login"},
       {},
       "error: the argument '--conversation <CONVERSATION>' cannot be used multiple times"},
      {{"agent", "send", "--conversation", "a", "--body", "x", "--body", "y", "--use-login"},
       {},
       "error: the argument '--body <BODY>' cannot be used multiple times"},
      {{"agent", "send", "--conversation", "a", "--body", "x", "--use-login", "--echo"},
       {},
       "error: unexpected argument '--echo' found"},
  };
  // The usage line lists the two required options after [OPTIONS].
  expect_usage_errors(cases,
                      "quorvanta agent send [OPTIONS] --conversation <CONVERSATION> "
                      "--body <BODY>");
}

// Each case pairs arguments under `agent group` with the whole expected AgentGroupCmd alternative,
// compared by SameRecord instead of a field tuple.
TEST(CliAgentGroup, Records) {
  using Case = test::RecordCase<AgentGroupCmd>;
  // Repeated --agents accumulate and are split on commas, keeping duplicates, so "a,b" then "a"
  // gives a, b, a. `--agents=` yields a single empty agent, not an empty list. The group id may
  // come before or after options, and after `--` a leading dash is part of a value, so "-g"
  // becomes the id. `--default ""` is kept as an empty default, distinct from no default ({}).
  const std::vector<Case> cases = {
      {{"list"}, GroupList{}},
      {{"linkable"}, GroupLinkable{}},
      {{"create", "--name", "ops", "--agents", "a,b"}, GroupCreateArgs{"ops", {"a", "b"}, {}}},
      {{"create", "--agents", "a", "--name", "ops", "--agents", "b,c"},
       GroupCreateArgs{"ops", {"a", "b", "c"}, {}}},
      // --default need not name one of the agents; that is the handler's check.
      {{"create", "--name", "ops", "--agents", "a,b", "--default", "z"},
       GroupCreateArgs{"ops", {"a", "b"}, "z"}},
      {{"create", "--name=", "--agents="}, GroupCreateArgs{"", {""}, {}}},
      {{"bind", "g1", "--agents", "a"}, GroupBindArgs{"g1", {"a"}, {}}},
      {{"bind", "--agents", "a", "g1"}, GroupBindArgs{"g1", {"a"}, {}}},
      {{"bind", "--agents", "a,b", "--default", "", "g1", "--agents", "a"},
       GroupBindArgs{"g1", {"a", "b", "a"}, ""}},
      {{"bind", "--agents", "a", "--", "-g"}, GroupBindArgs{"-g", {"a"}, {}}},
      {{"unbind", "g1"}, GroupUnbindArgs{"g1"}},
  };
  test::expect_records(cases, test::SameRecord{}, [](const Case& c) {
    return run(under({"agent", "group"}, c.args));
  });
}

// Unlike ErrorCase, each test::UsageErrorCase carries its own usage line, because these cases span
// several subcommands.
TEST(CliAgentGroup, UsageErrors) {
  const std::string missing = "error: the following required arguments were not provided:";
  const std::string create_usage =
      "quorvanta agent group create [OPTIONS] --name <NAME> --agents <AGENTS>";
  const std::string bind_usage =
      "quorvanta agent group bind [OPTIONS] --agents <AGENTS> <GROUP_ID>";
  const std::string unbind_usage = "quorvanta agent group unbind [OPTIONS] <GROUP_ID>";
  // Each subcommand reports its own missing or surplus arguments against its own usage line, and
  // an unknown subcommand falls back to the group's usage line.
  const std::vector<test::UsageErrorCase> cases = {
      {{"list", "extra"},
       "error: unexpected argument 'extra' found",
       "quorvanta agent group list [OPTIONS]"},
      {{"linkable", "--agents", "a"},
       "error: unexpected argument '--agents' found",
       "quorvanta agent group linkable [OPTIONS]"},
      {{"create", "--agents", "a"}, missing + "\n  --name <NAME>", create_usage},
      {{"create", "--name", "n"}, missing + "\n  --agents <AGENTS>", create_usage},
      {{"create", "--name", "a", "--name", "b", "--agents", "x"},
       "error: the argument '--name <NAME>' cannot be used multiple times",
       create_usage},
      {{"create", "--name", "a", "--agents", "x", "--default", "x", "--default", "y"},
       "error: the argument '--default <DEFAULT>' cannot be used multiple times",
       create_usage},
      {{"bind", "--agents", "a"}, missing + "\n  <GROUP_ID>", bind_usage},
      {{"bind", "g1"}, missing + "\n  --agents <AGENTS>", bind_usage},
      {{"bind", "g1", "g2", "--agents", "a"}, "error: unexpected argument 'g2' found", bind_usage},
      {{"unbind"}, missing + "\n  <GROUP_ID>", unbind_usage},
      {{"unbind", "g1", "g2"}, "error: unexpected argument 'g2' found", unbind_usage},
      {{"nope"},
       "error: unrecognized subcommand 'nope'",
       "quorvanta agent group [OPTIONS] <COMMAND>"},
  };
  // No environment is passed, so these cases run with the credential variables not supplied.
  test::expect_usage_errors(cases, [](const test::UsageErrorCase& c) {
    return run(under({"agent", "group"}, c.args));
  });
}

const Command& agent_definition(const Command& root) {
  // Finds the `agent` node by name among the root's subcommands.
  const Command* cmd = root.find_subcommand("agent");
  EXPECT_NE(cmd, nullptr);
  return *cmd;
}

TEST(CliAgentHelp, ExamplesOnlyInLongHelp) {
  // root stays a named local because `examples` is a reference into the node returned from it.
  Command root = cli_definition();
  const std::string& examples = agent_definition(root).after_long_help;
  EXPECT_EQ(examples,
            "EXAMPLES\n"
            "# Echo every message back (proves the round-trip end-to-end)\n"
            "QUORVANTA_CLIENT_ID=svc_… QUORVANTA_CLIENT_SECRET=… \\\n"
            "quorvanta agent proxy --name my-bot --echo\n"
            "\n"
            "# Always answer with a fixed string\n"
            "quorvanta agent proxy --name my-bot --reply \"pong\" \\\n"
            "--client-id svc_… --client-secret …\n"
            "\n"
            "# Forward each message to a local server (its response body is the reply)\n"
            "quorvanta agent proxy --name my-bot --forward http://localhost:8080/handle\n"
            "\n"
            "The credential must carry the `agent:write` scope (create it in the portal).");

  // --help is a successful exit, with the whole page on stdout and nothing on stderr.
  ParseExit longer = ended(run({"agent", "--help"}));
  EXPECT_EQ(longer.code, 0);
  EXPECT_EQ(longer.err, "");
  EXPECT_TRUE(longer.out.starts_with(
      "Agents: run a proxy that connects to lobby as an agent\n\n"
      "Usage: quorvanta agent [OPTIONS] <COMMAND>\n\nCommands:\n"
      "  proxy  Connect to lobby as an agent and answer inbound messages\n"
      "  send   Agent-initiated send: post a message INTO an existing conversation (no inbound "
      "to reply to). One-shot — connects, sends, exits\n"
      "  group  Manage channel groups bound to an agent subset (Signal)\n"
      "  help   Print this message or the help of the given subcommand(s)\n"))
      << longer.out;
  // The long-only examples come after the help option line and a blank line, and the page ends
  // with a newline.
  EXPECT_TRUE(longer.out.ends_with("Print help (see a summary with '-h')\n\n" + examples + "\n"))
      << longer.out;
  // `help agent` renders the same long page as `agent --help`.
  EXPECT_EQ(ended(run({"help", "agent"})).out, longer.out);

  // No arguments: the short help as an error; -h: the same page on stdout.
  ParseExit empty = ended(run({"agent"}));
  // The bare `agent` call gives the short page on stderr with exit 2, and -h gives the same text
  // on stdout with exit 0. The short page omits the examples and points to --help instead.
  ParseExit shorter = ended(run({"agent", "-h"}));
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(shorter.code, 0);
  EXPECT_EQ(shorter.out, empty.err);
  EXPECT_EQ(shorter.out.find("EXAMPLES"), std::string::npos);
  EXPECT_NE(shorter.out.find("Print help (see more with '--help')\n"), std::string::npos);

  // A global from the environment makes the missing sub-command a usage error.
  ParseExit with_output = ended(run({"agent"}, {std::nullopt, std::nullopt, ""}));
  // Setting the output global from the environment, even to "", turns the bare command into a
  // "requires a subcommand" error instead of the help page.
  EXPECT_EQ(with_output.code, 2);
  EXPECT_EQ(error_part(with_output),
            "error: 'quorvanta agent' requires a subcommand but one was not provided\n"
            "  [subcommands: proxy, send, group, help]");
}

TEST(CliAgentHelp, GroupHelp) {
  const std::string about = "Manage channel groups bound to an agent subset (Signal)";
  // The bare group command prints its short page on stderr with exit 2; the global options
  // --profile, --output, --no-input and --quiet appear on every subcommand page.
  ParseExit empty = ended(run({"agent", "group"}));
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(empty.err,
            about +
                "\n\nUsage: quorvanta agent group [OPTIONS] <COMMAND>\n\nCommands:\n"
                "  list      List the groups bound to your org\n"
                "  create    Create a new Signal group, add yourself, and bind it to an agent "
                "subset\n"
                "  linkable  Show existing groups you're a member of that can be linked\n"
                "  bind      Bind (or re-bind) an existing group you belong to to an agent "
                "subset\n"
                "  unbind    Remove a group's binding (the Signal group itself is left intact)\n"
                "  help      Print this message or the help of the given subcommand(s)\n\n"
                "Options:\n"
                "      --profile <PROFILE>  Configuration profile to use (default: prod, or "
                "$QUORVANTA_PROFILE)\n"
                "  -o, --output <OUTPUT>    Output format: human | json | yaml [env: "
                "QUORVANTA_OUTPUT=]\n"
                "      --no-input           Never prompt; fail instead of asking for input (also "
                "auto-on for non-TTY stdin)\n"
                "  -q, --quiet              Suppress the stderr guidance footer (summary / next "
                "steps / notes)\n"
                "  -h, --help               Print help\n");
  // No long text anywhere in the group: -h, --help and help agree.
  EXPECT_EQ(ended(run({"agent", "group", "-h"})).out, empty.err);
  // --help equals -h here because the group has no long-only text.
  EXPECT_EQ(ended(run({"agent", "group", "--help"})).out, empty.err);
  EXPECT_EQ(ended(run({"agent", "help", "group"})).out, empty.err);

  // A non-empty output value from the environment also turns the bare group command into an error
  // listing the subcommands.
  ParseExit with_output = ended(run({"agent", "group"}, {std::nullopt, std::nullopt, "json"}));
  EXPECT_EQ(error_part(with_output),
            "error: 'quorvanta agent group' requires a subcommand but one was not provided\n"
            "  [subcommands: list, create, linkable, bind, unbind, help]");

  // The prefix stops partway through the --profile line, because the global option descriptions
  // that follow are checked elsewhere.
  ParseExit bind = ended(run({"agent", "group", "bind", "--help"}));
  EXPECT_EQ(bind.code, 0);
  EXPECT_TRUE(bind.out.starts_with(
      "Bind (or re-bind) an existing group you belong to to an agent subset\n\n"
      "Usage: quorvanta agent group bind [OPTIONS] --agents <AGENTS> <GROUP_ID>\n\n"
      "Arguments:\n"
      "  <GROUP_ID>  The Signal group's internal id (from `agent group linkable`)\n\n"
      "Options:\n"
      "      --agents <AGENTS>    Agents reachable in the group (comma-separated)\n"
      "      --default <DEFAULT>  No-mention default agent (must be one of --agents)\n"
      "      --profile <PROFILE>"))
      << bind.out;
  EXPECT_TRUE(bind.out.ends_with("  -h, --help               Print help\n")) << bind.out;

  // Only the options block is searched for, since the rest of the page is not compared.
  std::string create = ended(run({"agent", "group", "create", "-h"})).out;
  EXPECT_NE(create.find("\nOptions:\n"
                        "      --name <NAME>        Display name for the new Signal group\n"
                        "      --agents <AGENTS>    Agents reachable in the group "
                        "(comma-separated), e.g. `--agents a,b`\n"
                        "      --default <DEFAULT>  No-mention default agent (must be one of "
                        "--agents). Optional; with a single agent it's implied\n"),
            std::string::npos)
      << create;
}

// Compares the whole page exactly, so any change to an option's text, default or definition order
// must also be made here. With no environment given, the id shows an empty `[env:
// QUORVANTA_CLIENT_ID=]`, while the secret's tag has no `=` at all.
TEST(CliAgentHelp, ProxyPage) {
  ParseExit e = ended(run({"agent", "proxy", "--help"}));
  EXPECT_EQ(e.code, 0);
  EXPECT_EQ(
      e.out,
      "Connect to lobby as an agent and answer inbound messages\n\n"
      "Usage: quorvanta agent proxy [OPTIONS]\n\n"
      "Options:\n"
      "      --name <NAME>                        Agent name to register (charset: "
      "[a-z0-9][a-z0-9_-]{0,63}) [default: cli-proxy]\n"
      "      --echo                               Reply with the received message body. "
      "Default when no mode flag is given\n"
      "      --reply <TEXT>                       Always reply with this fixed text\n"
      "      --forward <URL>                      Forward each message (POST JSON) to this URL; "
      "the response body is used as the reply\n"
      "      --forward-timeout <FORWARD_TIMEOUT>  Timeout in seconds for `--forward` upstream "
      "calls [default: 30]\n"
      "      --stream                             Stream the reply as live token deltas (`chunk` "
      "frames) before the final reply — so a web client animates it as it arrives. "
      "Signal/email ignore the chunks and get the coalesced reply, so this is safe on any "
      "channel\n"
      "      --stream-delay-ms <STREAM_DELAY_MS>  Delay between streamed chunks, in milliseconds "
      "(with `--stream`) [default: 40]\n"
      "      --use-login                          Connect as the logged-in user (\"personal "
      "agent\") instead of a service credential — reuses the CLI's stored session. Your login "
      "must carry `agent:write`; the lobby attributes the agent to you and its liveness is tied "
      "to your session (token refresh / logout). Mutually exclusive with "
      "--client-id/--client-secret\n"
      "      --client-id <CLIENT_ID>              Service-account client id (needs the "
      "`agent:write` scope). Required unless --use-login [env: QUORVANTA_CLIENT_ID=]\n"
      "      --client-secret <CLIENT_SECRET>      Service-account client secret. Required unless "
      "--use-login [env: QUORVANTA_CLIENT_SECRET]\n"
      "      --lobby-url <LOBBY_URL>              Lobby agent WebSocket URL [default: "
      "wss://lobby.quorvanta.dev/ws/agent]\n"
      "      --profile <PROFILE>                  Configuration profile to use (default: prod, "
      "or $QUORVANTA_PROFILE)\n"
      "  -o, --output <OUTPUT>                    Output format: human | json | yaml [env: "
      "QUORVANTA_OUTPUT=]\n"
      "      --no-input                           Never prompt; fail instead of asking for input "
      "(also auto-on for non-TTY stdin)\n"
      "  -q, --quiet                              Suppress the stderr guidance footer (summary / "
      "next steps / notes)\n"
      "  -h, --help                               Print help\n");
  // -h prints the same page as --help, because proxy has no long-only text.
  EXPECT_EQ(ended(run({"agent", "proxy", "-h"})).out, e.out);
}

// Checks each option's description in order without relying on the renderer's column width.
TEST(CliAgentHelp, SendPage) {
  std::string page = ended(run({"agent", "send", "--help"})).out;
  EXPECT_TRUE(page.starts_with(
      "Agent-initiated send: post a message INTO an existing conversation (no inbound to reply "
      "to). One-shot — connects, sends, exits\n\n"
      "Usage: quorvanta agent send [OPTIONS] --conversation <CONVERSATION> --body <BODY>\n\n"
      "Options:\n"))
      << page;
  // In definition order; the column width is the renderer's, so compare texts only.
  const std::vector<std::pair<std::string, std::string>> options = {
      {"--name <NAME>",
       "Agent name to send AS — must own the target conversation (its org's agent) [default: "
       "cli-proxy]"},
      {"--conversation <CONVERSATION>",
       "The conversation to post into (from a prior inbound frame's `conversation_id`, or the "
       "lobby `web chat connected conv=…` log line)"},
      {"--body <BODY>", "The message text"},
      {"--attachment-ids <ATTACHMENT_IDS>",
       "Attachment ids to include (comma-separated; already uploaded via `POST "
       "/api/v1/attachments`)"},
      {"--use-login", "Connect as the logged-in user instead of a service credential"},
      {"--client-id <CLIENT_ID>",
       "Service-account client id (needs `agent:write`). Required unless --use-login [env: "
       "QUORVANTA_CLIENT_ID=]"},
      {"--client-secret <CLIENT_SECRET>",
       "Service-account client secret. Required unless --use-login [env: "
       "QUORVANTA_CLIENT_SECRET]"},
      {"--lobby-url <LOBBY_URL>",
       "Lobby agent WebSocket URL [default: wss://lobby.quorvanta.dev/ws/agent]"},
      {"--profile <PROFILE>",
       "Configuration profile to use (default: prod, or $QUORVANTA_PROFILE)"},
  };
  // Matching starts after the Options heading, so text earlier on the page cannot satisfy a
  // search.
  std::size_t at = page.find("\nOptions:\n");
  ASSERT_NE(at, std::string::npos);
  for (const auto& [option, text] : options) {
    SCOPED_TRACE(option);
    // These options have no short form, so each line starts with six spaces, and at least two
    // spaces separate the option from its text.
    std::size_t found = page.find("\n      " + option + "  ", at);
    ASSERT_NE(found, std::string::npos) << page;
    std::size_t end = page.find('\n', found + 1);
    std::string line = page.substr(found + 1, end - found - 1);
    // Skips the indent and the option, then the padding spaces. For example, with "--body <BODY>"
    // the padding starts at offset 6 + 13 = 19, and whatever follows it is the description.
    std::string shown = line.substr(line.find_first_not_of(' ', 6 + option.size()));
    EXPECT_EQ(shown, text);
    // Later options are searched from the end of this line, which enforces the definition order.
    at = end;
  }
  // -h matches --help, so send has no long-only text either.
  EXPECT_EQ(ended(run({"agent", "send", "-h"})).out, page);
}

// The client secret is a credential: its value never reaches help or errors,
// while the client id keeps showing its value.
TEST(CliAgentHelp, ClientSecretValueNeverShown) {
  const std::string secret = "s3cr3t-Value_42";
  // Supplies both credentials from the environment, leaving output unset.
  const Env env{"svc_visible", secret};
  // Covers help pages reached three ways, plus the error paths: a credential conflict with
  // --use-login, missing required arguments and an invalid numeric value.
  const std::vector<std::vector<std::string>> pages = {
      {"agent", "proxy", "--help"},
      {"agent", "proxy", "-h"},
      {"agent", "send", "--help"},
      {"agent", "send", "-h"},
      {"help", "agent", "proxy"},
      {"agent", "help", "send"},
      {"agent", "--help"},
      {"agent", "proxy", "--use-login"},
      {"agent", "send"},
      {"agent", "proxy", "--stream-delay-ms", "x"},
  };
  for (const auto& args : pages) {
    SCOPED_TRACE(testing::PrintToString(args));
    ParseExit e = ended(run(args, env));
    EXPECT_EQ(e.out.find(secret), std::string::npos) << e.out;
    EXPECT_EQ(e.err.find(secret), std::string::npos) << e.err;
  }
  // The secret's env tag ends right after the variable name, while the id's tag shows its value
  // after `=`.
  for (const char* command : {"proxy", "send"}) {
    std::string page = ended(run({"agent", command, "--help"}, env)).out;
    EXPECT_NE(page.find("Service-account client secret. Required unless --use-login "
                        "[env: QUORVANTA_CLIENT_SECRET]\n"),
              std::string::npos)
        << page;
    EXPECT_NE(page.find("Required unless --use-login [env: QUORVANTA_CLIENT_ID=svc_visible]\n"),
              std::string::npos)
        << page;
  }
  // The value still reaches the record.
  AgentCmd cmd = agent(run({"agent", "proxy"}, env));
  // ASSERT stops the test here if `agent` returned its placeholder instead of a proxy record.
  ASSERT_TRUE(std::holds_alternative<ProxyArgs>(cmd));
  EXPECT_EQ(std::get<ProxyArgs>(cmd).client_secret, secret);
}

TEST(CliAgentDefinition, DefaultLobbyUrlIsTheLobbyHostOverWss) {
  std::string host = "lobby.quorvanta.dev";
  // The default lobby URL is pinned by building it from the host, the scheme and the agent path.
  EXPECT_EQ(DEFAULT_AGENT_LOBBY_URL, "wss://" + host + "/ws/agent");
}

TEST(CliAgentReader, GuardsAgainstDefinitionMismatch) {
  // An empty Matches has no subcommand, which gives the missing-subcommand error.
  EXPECT_EQ(read_agent_command(Matches{}).error(),
            "a subcommand is required but one was not provided");
  Matches unknown;
  // A subcommand name unknown to the agent definition is reported by name.
  unknown.set_subcommand("teleport", Matches{});
  EXPECT_EQ(read_agent_command(unknown).error(), "the subcommand 'teleport' wasn't recognized");
  Matches group;
  Matches bind;
  bind.set_subcommand("bind", Matches{});
  // The bind matches are nested inside the group matches, mirroring `agent group bind`, and lack
  // the group_id positional that the reader requires.
  group.set_subcommand("group", std::move(bind));
  EXPECT_EQ(read_agent_command(group).error(),
            "the following required argument was not provided: group_id");
}

}  // namespace
}  // namespace quorvanta::cli
