/*
 * Runs the command-line parser against one fixed command tree, built anew for each parse by
 * test_tree. Environment values enter through TreeEnv and are set on the argument definitions.
 * parse returns either Matches or a ParseExit holding an exit code and the stdout and stderr text.
 * The helpers ok, ended, sub and error_line unwrap that variant, and sub steps one sub-command
 * level down. The tests cover value forms, integer ranges, conflicts and requirements, globals at
 * every level, help, version and suggestion text, and styling. Styled output must equal the plain
 * output once the SGR escapes are stripped.
 */
#include "cli/engine/engine.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "support/cli_parse.hpp"

namespace quorvanta::cli {
namespace {

using test::ended;

// Environment fallbacks are set on the data directly, so tests never depend
// on the process environment (one test covers getenv itself).
Arg with_env(Arg a, std::string name, std::optional<std::string> value) {
  a.env = std::move(name);
  // A nullopt value means the variable is unset, while an empty string is a real value that counts
  // as given.
  a.env_value = std::move(value);
  return a;
}

// Each field is the value of one variable read by test_tree: output for TOOL_OUTPUT, client_id for
// TOOL_ID and client_secret for TOOL_SECRET; nullopt leaves it unset.
struct TreeEnv {
  std::optional<std::string> output;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};

// Sets only TOOL_OUTPUT and leaves both credential variables unset.
TreeEnv output_env(std::string value) {
  return TreeEnv{std::move(value), std::nullopt, std::nullopt};
}
// Sets only the two credential variables used by the proxy sub-command.
TreeEnv credential_env(std::optional<std::string> id, std::optional<std::string> secret) {
  return TreeEnv{std::nullopt, std::move(id), std::move(secret)};
}

// Builds the shared tree: a root with a version, three globals and a required sub-command, under
// which sit num, list, proxy, login, echo, the hidden secret and group with its nested add and rm.
Command test_tree(const TreeEnv& env = {}) {
  Command root("tool");
  root.set_version("1.2.3")
      .set_about("Tool about")
      .set_long_about("Tool long about\nsecond line")
      .set_after_long_help("AFTER TEXT");
  // A global argument is readable at every level of Matches; finalized copies it into each
  // sub-command after that sub-command's own arguments.
  root.add_arg(Arg::option("profile", "profile", "PROFILE").about("Profile").make_global());
  root.add_arg(with_env(
      Arg::option("output", "output", "OUTPUT").short_('o').about("Output format").make_global(),
      "TOOL_OUTPUT", env.output));
  root.add_arg(Arg::flag("quiet", "quiet").short_('q').about("Be quiet").make_global());
  // If the sub-command is missing and nothing was given, the root help goes to stderr with exit
  // code 2; if anything was given, a usage error is shown instead.
  root.require_subcommand();

  // The default "7" for count goes through the same U32 parsing as a given value, yet
  // explicitly_given stays false.
  root.add_subcommand(
      Command("num")
          .set_about("Numbers")
          .arg(Arg::option("u64", "u64", "U64").of_type(ValueType::U64))
          .arg(Arg::option("u32", "u32", "U32").of_type(ValueType::U32))
          .arg(Arg::option("i64", "i64", "I64").of_type(ValueType::I64))
          .arg(Arg::option("count", "count", "COUNT").of_type(ValueType::U32).default_to("7")));
  // ids may repeat and each occurrence is split on commas, while kind is split first and each
  // piece is then checked against the allowed values.
  root.add_subcommand(
      Command("list")
          .set_about("Lists")
          .arg(Arg::option("ids", "ids", "IDS").repeatable().split_on(','))
          .arg(Arg::option("kind", "kind", "KIND").split_on(',').choices({"a", "b"})));
  // echo conflicts with reply, and use_login conflicts with both credentials. Each credential is
  // required unless use_login is present, and a value taken from the environment counts as present
  // for both rules.
  root.add_subcommand(
      Command("proxy")
          .set_about("Proxy")
          .arg(Arg::flag("echo", "echo").conflicts({"reply"}))
          .arg(Arg::option("reply", "reply", "TEXT"))
          .arg(Arg::flag("use_login", "use-login").conflicts({"client_id", "client_secret"}))
          .arg(with_env(Arg::option("client_id", "client-id", "CLIENT_ID")
                            .about("Client id")
                            .required_unless_present({"use_login"}),
                        "TOOL_ID", env.client_id))
          .arg(with_env(Arg::option("client_secret", "client-secret", "CLIENT_SECRET")
                            .about("Client secret")
                            .required_unless_present({"use_login"})
                            .secret_env(),
                        "TOOL_SECRET", env.client_secret)));
  // Each option requires the other, so giving one alone fails, while giving neither or both
  // succeeds.
  root.add_subcommand(
      Command("login")
          .set_about("Login")
          .arg(Arg::option("client_id", "client-id", "CLIENT_ID").requires_all({"client_secret"}))
          .arg(Arg::option("client_secret", "client-secret", "CLIENT_SECRET")
                   .requires_all({"client_id"})));
  // text is a required positional and takes exactly one value, so a second bare word is an
  // unexpected argument.
  root.add_subcommand(Command("echo")
                          .set_about("Echo")
                          .arg(Arg::positional("text", "TEXT").about("The text").is_required())
                          .arg(Arg::option("name", "name", "NAME").about("A name")));
  // A hidden command is never listed in help or offered as a suggestion, but it still parses and
  // answers "help secret".
  root.add_subcommand(Command("secret").set_about("Hidden one").hide());
  // The alias grp resolves to group, and Matches reports the canonical name.
  root.add_subcommand(Command("group")
                          .set_about("Groups")
                          .alias("grp")
                          .subcommand(Command("add").set_about("Add one"))
                          .subcommand(Command("rm").set_about("Remove one"))
                          .require_subcommand());
  return root;
}

using Result = std::variant<Matches, ParseExit>;

// A new tree is built each time, so the env values passed in reach the definitions; "tool" is the
// program name shown in usage text.
Result run(const std::vector<std::string>& args, const TreeEnv& env = {}) {
  return parse(test_tree(env), args, "tool");
}

// Copies, so a test may keep what it reads from a temporary result.
Matches ok(const Result& r) {
  // If parsed holds no Matches, an empty Matches is returned, so later reads find nothing.
  return test::parsed(r).value_or(Matches{});
}

// The first line of a usage error.
std::string error_line(const Result& r) {
  // Every usage error must exit with code 2 and write nothing to stdout. If err has no newline,
  // find returns npos and the whole text is kept.
  ParseExit e = ended(r);
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.out, "");
  return e.err.substr(0, e.err.find('\n'));
}

Matches sub(const Matches& m) {
  // Returns a copy of the next level down, or an empty Matches when no sub-command was matched.
  return m.subcommand_matches() != nullptr ? *m.subcommand_matches() : Matches{};
}

TEST(EngineIntegers, DecimalOnlyWithRangeChecks) {
  struct Case {
    std::string option;
    std::string value;
    std::string reason;  // empty: accepted
  };
  // A case with an empty reason must parse. u32 reports out-of-range values, "-1" included, as a
  // range message, while u64 and i64 use the too large or too small wording. A sign, leading zeros
  // and "+5" are accepted, but hex, spaces, underscores and a full-width digit are not.
  const std::vector<Case> cases = {
      {"u64", "0", ""},
      {"u64", "+5", ""},
      {"u64", "007", ""},
      {"u64", "18446744073709551615", ""},
      {"u64", "18446744073709551616", "number too large to fit in target type"},
      {"u64", "-1", "invalid digit found in string"},
      {"u64", "0x10", "invalid digit found in string"},
      {"u64", " 5", "invalid digit found in string"},
      {"u64", "5 ", "invalid digit found in string"},
      {"u64", "1.5", "invalid digit found in string"},
      {"u64", "1_000", "invalid digit found in string"},
      {"u64", "+", "invalid digit found in string"},
      {"u64", "", "cannot parse integer from empty string"},
      {"u64", "\xef\xbc\x91", "invalid digit found in string"},  // fullwidth one
      {"u32", "4294967295", ""},
      {"u32", "4294967296", "4294967296 is not in the range 0 to 4294967295"},
      {"u32", "-1", "-1 is not in the range 0 to 4294967295"},
      {"u32", "-x", "invalid digit found in string"},
      {"i64", "-9223372036854775808", ""},
      {"i64", "9223372036854775807", ""},
      {"i64", "-0", ""},
      {"i64", "9223372036854775808", "number too large to fit in target type"},
      {"i64", "-9223372036854775809", "number too small to fit in target type"},
      {"i64", "-", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + "=" + c.value);
    // The "=" form is used so that values starting with '-' such as "-1" reach the integer check;
    // in the split form, a following word that begins with '-' is refused as the option's value.
    Result r = run({"num", "--" + c.option + "=" + c.value});
    if (c.reason.empty()) {
      ASSERT_TRUE(std::holds_alternative<Matches>(r)) << ended(r).err;
    } else {
      // The expected text is built from the option name and its upper-case value name, for example
      // "--u32 <U32>".
      EXPECT_EQ(error_line(r), "error: invalid value '" + c.value + "' for '--" + c.option + " <" +
                                   std::string(c.option == "u64"   ? "U64"
                                               : c.option == "u32" ? "U32"
                                                                   : "I64") +
                                   ">': " + c.reason);
    }
  }
}

TEST(EngineIntegers, TypedReadersAndDefaults) {
  Matches m = sub(ok(
      run({"num", "--u64", "18446744073709551615", "--u32", "007", "--i64=-9223372036854775808"})));
  // These are the largest u64 and the smallest i64; "007" is read as 7.
  EXPECT_EQ(m.u64("u64"), 18446744073709551615ULL);
  EXPECT_EQ(m.u32("u32"), 7U);
  EXPECT_EQ(m.i64("i64"), INT64_MIN);
  // The default is parsed like a given value, but is not "given".
  EXPECT_EQ(m.u32("count"), 7U);
  EXPECT_TRUE(m.contains("count"));
  EXPECT_FALSE(m.explicitly_given("count"));
  // A leading '+' is accepted, and a given value replaces the default.
  EXPECT_EQ(sub(ok(run({"num", "--count", "+9"}))).u32("count"), 9U);

  // A full usage error is the message, a blank line, the usage line of the failing sub-command,
  // another blank line and the help hint.
  ParseExit e = ended(run({"num", "--u64", "0x10"}));
  EXPECT_EQ(e.err,
            "error: invalid value '0x10' for '--u64 <U64>': invalid digit found in string\n\n"
            "Usage: tool num [OPTIONS]\n\nFor more information, try '--help'.\n");
}

TEST(EngineValues, DelimiterRepeatAndPossibleValues) {
  // "--ids ," splits into two empty strings, so the list is a, b, c, "", "". occurrences counts
  // the three options, not the five values.
  Matches m = sub(ok(run({"list", "--ids", "a,b", "--ids=c", "--ids", ",", "--kind", "b,a"})));
  EXPECT_EQ(m.many("ids"), (std::vector<std::string>{"a", "b", "c", "", ""}));
  EXPECT_EQ(m.many("kind"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(m.entries().at("ids").occurrences, 3U);
  // An absent repeatable option reads as an empty list rather than an error.
  EXPECT_TRUE(sub(ok(run({"list"}))).many("ids").empty());

  // Possible values are checked after splitting.
  ParseExit e = ended(run({"list", "--kind", "a,c"}));
  // The allowed values follow the message on its second line, and matching is case-sensitive, as
  // the "A" case shows.
  EXPECT_EQ(e.err.substr(0, e.err.find("\n\n")),
            "error: invalid value 'c' for '--kind <KIND>'\n  [possible values: a, b]");
  EXPECT_EQ(error_line(run({"list", "--kind", "A"})),
            "error: invalid value 'A' for '--kind <KIND>'");
  // A second occurrence of a single-use option or flag is refused.
  EXPECT_EQ(error_line(run({"list", "--kind", "a", "--kind", "b"})),
            "error: the argument '--kind <KIND>' cannot be used multiple times");
  // -q and --quiet name the same argument, so together they count as two uses.
  EXPECT_EQ(error_line(run({"num", "-q", "--quiet"})),
            "error: the argument '--quiet' cannot be used multiple times");
}

TEST(EngineForms, OptionValueForms) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> name;
    std::optional<std::string> output;
    bool quiet;
  };
  // The long form splits at the first '=' only, so "--name=v=w" gives "v=w". In "-qojson", q is a
  // flag and o takes the rest. In "-o==x", one '=' is dropped, leaving "=x". A lone "-" is a
  // value, not an option.
  const std::vector<Case> cases = {
      {{"echo", "t", "--name", "v"}, "v", std::nullopt, false},
      {{"echo", "t", "--name=v=w"}, "v=w", std::nullopt, false},
      {{"echo", "t", "--name="}, "", std::nullopt, false},
      {{"echo", "t", "--name", ""}, "", std::nullopt, false},
      {{"echo", "t", "--name", "-"}, "-", std::nullopt, false},
      {{"echo", "t", "-o", "json"}, std::nullopt, "json", false},
      {{"echo", "t", "-ojson"}, std::nullopt, "json", false},
      {{"echo", "t", "-qojson"}, std::nullopt, "json", true},
      {{"echo", "t", "-o=json"}, std::nullopt, "json", false},
      {{"echo", "t", "-o="}, std::nullopt, "", false},
      {{"echo", "t", "-o==x"}, std::nullopt, "=x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // output is defined on the root but is read at the sub-command level, because globals are
    // copied down.
    Matches m = sub(ok(run(c.args)));
    EXPECT_EQ(m.one("text"), "t");
    EXPECT_EQ(m.one("name"), c.name);
    EXPECT_EQ(m.one("output"), c.output);
    EXPECT_EQ(m.flag("quiet"), c.quiet);
  }
}

TEST(EngineForms, MissingAndRefusedValues) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  // An unknown long option is reported without the text after '=', so "--nope=secret" shows only
  // "--nope". In "-qx", q is accepted and the unknown letter is reported as '-x'. -V is unknown
  // below the root, and invalid UTF-8 is refused even where a sub-command name is expected.
  const std::vector<Case> cases = {
      // A value may not begin with '-': the option is left without one.
      {{"echo", "t", "--name", "-x"},
       "error: a value is required for '--name <NAME>' but none was supplied"},
      {{"echo", "t", "--name", "--"},
       "error: a value is required for '--name <NAME>' but none was supplied"},
      {{"echo", "t", "--name"},
       "error: a value is required for '--name <NAME>' but none was supplied"},
      {{"echo", "t", "-o"},
       "error: a value is required for '--output <OUTPUT>' but none was supplied"},
      {{"echo", "t", "--quiet=x"},
       "error: unexpected value 'x' for '--quiet' found; no more were expected"},
      {{"echo", "t", "u"}, "error: unexpected argument 'u' found"},
      {{"echo", "t", "--nope"}, "error: unexpected argument '--nope' found"},
      {{"echo", "t", "--nope=secret"}, "error: unexpected argument '--nope' found"},
      {{"echo", "t", "-qx"}, "error: unexpected argument '-x' found"},
      {{"echo", "t", "-\xc3\xa9"}, "error: unexpected argument '-\xc3\xa9' found"},
      {{"num", "-V"}, "error: unexpected argument '-V' found"},
      {{"echo"}, "error: the following required arguments were not provided:"},
      {{"echo", "\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"echo", "t", "--name", "a\xc0\xafz"},
       "error: invalid UTF-8 was detected in one or more arguments"},
      {{"\xfe"}, "error: invalid UTF-8 was detected in one or more arguments"},
      // A surrogate and a value past U+10FFFF are not characters either.
      {{"echo", "\xed\xa0\x80"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"echo", "\xf4\x90\x80\x80"}, "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(error_line(run(c.args)), c.first_line);
  }
}

TEST(EngineForms, DoubleDashEndsOptions) {
  // After "--", every word is positional, even one that names an option.
  EXPECT_EQ(sub(ok(run({"echo", "--", "-x"}))).one("text"), "-x");
  EXPECT_EQ(sub(ok(run({"echo", "--", "--name"}))).one("text"), "--name");
  EXPECT_FALSE(sub(ok(run({"echo", "--", "--name"}))).contains("name"));
  EXPECT_EQ(sub(ok(run({"echo", "--name", "n", "--", "-"}))).one("text"), "-");
  // echo takes one positional, so "b" is one too many even after "--".
  EXPECT_EQ(error_line(run({"echo", "a", "--", "b"})), "error: unexpected argument 'b' found");
  // After "--" nothing is a sub-command name.
  EXPECT_EQ(error_line(run({"--", "num"})), "error: unexpected argument 'num' found");
}

TEST(EngineErrors, TipsForSimilarNamesAndDashValues) {
  // A bare '-x' where a positional is expected gets a tip to pass it after "--".
  ParseExit e = ended(run({"echo", "-x"}));
  EXPECT_EQ(e.err,
            "error: unexpected argument '-x' found\n\n"
            "  tip: to pass '-x' as a value, use '-- -x'\n\n"
            "Usage: tool echo [OPTIONS] <TEXT>\n\nFor more information, try '--help'.\n");

  e = ended(run({"--outpt", "json", "num"}));
  EXPECT_EQ(e.err,
            "error: unexpected argument '--outpt' found\n\n"
            "  tip: a similar argument exists: '--output'\n\n"
            "Usage: tool [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");

  e = ended(run({"lst"}));
  EXPECT_EQ(e.err,
            "error: unrecognized subcommand 'lst'\n\n"
            "  tip: a similar subcommand exists: 'list'\n\n"
            "Usage: tool [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");

  // No abbreviations, no case folding, and hidden names are never suggested.
  EXPECT_EQ(error_line(run({"ech", "x"})), "error: unrecognized subcommand 'ech'");
  EXPECT_EQ(error_line(run({"Echo", "x"})), "error: unrecognized subcommand 'Echo'");
  e = ended(run({"secre"}));
  // The hidden "secret" is not suggested for "secre".
  EXPECT_EQ(e.err.find("secret"), std::string::npos) << e.err;
  e = ended(run({"grpp"}));
  // The alias grp is never offered as a suggestion.
  EXPECT_EQ(e.err.find("'grp'"), std::string::npos) << e.err;
  e = ended(run({"zzzzzz"}));
  // A word with no close name gets no tip line at all.
  EXPECT_EQ(e.err.find("tip:"), std::string::npos) << e.err;
}

TEST(EngineChecks, ConflictsIncludingEnvironmentValues) {
  // The argument given first on the command line is named first in the message, as the next case
  // shows with the order swapped.
  EXPECT_EQ(error_line(run({"proxy", "--use-login", "--echo", "--reply", "x"})),
            "error: the argument '--echo' cannot be used with '--reply <TEXT>'");
  EXPECT_EQ(error_line(run({"proxy", "--use-login", "--reply", "x", "--echo"})),
            "error: the argument '--reply <TEXT>' cannot be used with '--echo'");
  // A value from the environment counts as given, the empty one included.
  EXPECT_EQ(error_line(run({"proxy", "--use-login"}, credential_env("", std::nullopt))),
            "error: the argument '--use-login' cannot be used with '--client-id <CLIENT_ID>'");
  EXPECT_EQ(
      error_line(run({"proxy", "--use-login", "--client-secret", "s"})),
      "error: the argument '--use-login' cannot be used with '--client-secret <CLIENT_SECRET>'");
  // With use_login given and the credential variables unset, neither credential is required and
  // client_id is absent.
  Matches m = sub(ok(run({"proxy", "--use-login", "--echo"})));
  EXPECT_TRUE(m.flag("use_login"));
  EXPECT_FALSE(m.contains("client_id"));
}

TEST(EngineChecks, RequiredUnlessAndEnvironmentFallbacks) {
  ParseExit e = ended(run({"proxy"}));
  // Both missing options are listed, one per line, in the order they were defined.
  EXPECT_EQ(e.err,
            "error: the following required arguments were not provided:\n"
            "  --client-id <CLIENT_ID>\n  --client-secret <CLIENT_SECRET>\n\n"
            "Usage: tool proxy [OPTIONS]\n\nFor more information, try '--help'.\n");
  e = ended(run({"proxy", "--client-id", "x"}));
  EXPECT_NE(e.err.find("provided:\n  --client-secret <CLIENT_SECRET>\n\n"), std::string::npos)
      << e.err;

  // Empty environment values are values; the command line wins over them.
  Matches m = sub(ok(run({"proxy"}, credential_env("", "s"))));
  EXPECT_EQ(m.one("client_id"), "");
  EXPECT_EQ(m.one("client_secret"), "s");
  EXPECT_TRUE(m.explicitly_given("client_id"));
  EXPECT_EQ(m.entries().at("client_id").source, ValueSource::Env);
  // A command-line value replaces the one from the environment, and its source becomes
  // CommandLine.
  Matches m2 = sub(ok(run({"proxy", "--client-id", "cli"}, credential_env("env", "s"))));
  EXPECT_EQ(m2.one("client_id"), "cli");
  EXPECT_EQ(m2.entries().at("client_id").source, ValueSource::CommandLine);
}

TEST(EngineChecks, CoRequiredOptions) {
  // Neither option given meets both requires_all rules.
  EXPECT_TRUE(std::holds_alternative<Matches>(run({"login"})));
  EXPECT_TRUE(
      std::holds_alternative<Matches>(run({"login", "--client-id", "a", "--client-secret", "b"})));
  // Only --client-secret is given, so --client-id is reported as missing.
  ParseExit e = ended(run({"login", "--client-secret", "b"}));
  EXPECT_EQ(
      e.err.substr(0, e.err.find("\n\n")),
      "error: the following required arguments were not provided:\n  --client-id <CLIENT_ID>");
}

TEST(EngineEnv, CapturedWhenTheDefinitionIsBuilt) {
  ::setenv("QUORVANTA_ENGINE_TEST_VAR", "first", 1);
  Arg a = Arg::option("x", "x", "X").env_fallback("QUORVANTA_ENGINE_TEST_VAR");
  ::setenv("QUORVANTA_ENGINE_TEST_VAR", "second", 1);
  // env_fallback reads the variable once, when the Arg is built, so the later change to "second"
  // does not show.
  EXPECT_EQ(a.env_value, "first");
  ::setenv("QUORVANTA_ENGINE_TEST_VAR", "", 1);
  // A set but empty variable is captured as "", not as nullopt.
  EXPECT_EQ(Arg::option("x", "x", "X").env_fallback("QUORVANTA_ENGINE_TEST_VAR").env_value, "");
  ::unsetenv("QUORVANTA_ENGINE_TEST_VAR");
  EXPECT_EQ(Arg::option("x", "x", "X").env_fallback("QUORVANTA_ENGINE_TEST_VAR").env_value,
            std::nullopt);
}

TEST(EngineGlobals, VisibleAtEveryLevel) {
  struct Case {
    std::vector<std::string> args;
    TreeEnv env;
    std::optional<std::string> output;
  };
  // A global given at any level is seen at every level. The value given deepest wins, and an empty
  // environment value is still a value. The command line beats the environment, and with neither
  // the result is nullopt.
  const std::vector<Case> cases = {
      {{"-o", "json", "group", "add"}, {}, "json"},
      {{"group", "add", "-o", "json"}, {}, "json"},
      {{"group", "-o", "json", "add"}, {}, "json"},
      {{"-o", "yaml", "group", "add", "--output", "json"}, {}, "json"},  // the deepest wins
      {{"group", "add"}, output_env("env"), "env"},
      {{"group", "add"}, output_env(""), ""},
      {{"group", "add", "-o", "json"}, output_env("env"), "json"},
      {{"group", "add"}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // The same value is checked at the root, in group and in add.
    Matches root = ok(run(c.args, c.env));
    EXPECT_EQ(root.one("output"), c.output);
    EXPECT_EQ(sub(root).one("output"), c.output);
    EXPECT_EQ(sub(sub(root)).one("output"), c.output);
  }
  Matches root = ok(run({"grp", "rm", "--quiet", "--profile", ""}));
  // grp was typed but the canonical name group is reported.
  EXPECT_EQ(*root.subcommand_name(), "group");  // the canonical name, not the alias
  EXPECT_EQ(*sub(root).subcommand_name(), "rm");
  EXPECT_TRUE(root.flag("quiet"));
  // An empty value for --profile is kept as "", not treated as missing.
  EXPECT_EQ(root.one("profile"), "");
  // Given once at two levels is not "multiple times".
  EXPECT_TRUE(ok(run({"-q", "group", "add", "-q"})).flag("quiet"));
}

TEST(EngineSubcommands, MissingSubcommandHelpOrError) {
  // With no arguments at all, the root help is written to stderr with exit code 2.
  ParseExit e = ended(run({}));
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, render_help(test_tree(), {}, false, "tool"));

  e = ended(run({"group"}));
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.err, render_help(test_tree(), {"group"}, false, "tool"));

  // Something given at that level, the environment included: a usage error instead.
  const std::string expected =
      "error: 'tool' requires a subcommand but one was not provided\n"
      "  [subcommands: num, list, proxy, login, echo, group, help]\n\n"
      "Usage: tool [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n";
  EXPECT_EQ(ended(run({"--quiet"})).err, expected);
  // An empty TOOL_OUTPUT counts as something given, so a usage error replaces the help page.
  EXPECT_EQ(ended(run({}, output_env(""))).err, expected);
  EXPECT_EQ(error_line(run({"group", "-o", "x"})),
            "error: 'tool group' requires a subcommand but one was not provided");
  // The value from the environment also counts at the group level, reached here through its alias.
  EXPECT_EQ(error_line(run({"grp"}, output_env("json"))),
            "error: 'tool group' requires a subcommand but one was not provided");
  // A hidden sub-command parses like any other.
  ASSERT_NE(ok(run({"secret"})).subcommand_name(), nullptr);
  EXPECT_EQ(*ok(run({"secret"})).subcommand_name(), "secret");
}

TEST(EngineHelp, ShortLongAndHelpSubcommand) {
  // -h prints the short page and --help the long one, both to stdout with exit code 0.
  ParseExit shorter = ended(run({"-h"}));
  ParseExit longer = ended(run({"--help"}));
  EXPECT_EQ(shorter.code, 0);
  EXPECT_EQ(shorter.err, "");
  EXPECT_EQ(longer.code, 0);
  // The short page uses set_about and leaves out the after-help text; the long page uses
  // set_long_about and ends with AFTER TEXT.
  EXPECT_TRUE(shorter.out.starts_with("Tool about\n\nUsage: tool [OPTIONS] <COMMAND>\n"));
  EXPECT_EQ(shorter.out.find("AFTER TEXT"), std::string::npos);
  EXPECT_NE(shorter.out.find("Print help (see more with '--help')"), std::string::npos);
  EXPECT_TRUE(longer.out.starts_with("Tool long about\nsecond line\n\nUsage:"));
  EXPECT_TRUE(longer.out.ends_with("\n\nAFTER TEXT\n"));
  EXPECT_NE(longer.out.find("Print help (see a summary with '-h')"), std::string::npos);
  // The help sub-command prints the long page, even after a global flag.
  EXPECT_EQ(ended(run({"help"})).out, longer.out);
  EXPECT_EQ(ended(run({"-q", "help"})).out, longer.out);
  // Help asked for at once, before later arguments are looked at.
  EXPECT_EQ(ended(run({"-h", "--bogus"})).out, shorter.out);

  // help follows a path of names, aliases included, and gives the same long page that render_help
  // gives with true for that path.
  EXPECT_EQ(ended(run({"help", "grp", "add"})).out,
            render_help(test_tree(), {"group", "add"}, true, "tool"));
  EXPECT_EQ(ended(run({"group", "help", "rm"})).out,
            render_help(test_tree(), {"group", "rm"}, true, "tool"));
  // Asking for help on the hidden command by name still shows its page.
  EXPECT_NE(ended(run({"help", "secret"})).out.find("Hidden one"), std::string::npos);
  EXPECT_EQ(error_line(run({"help", "nope"})), "error: unrecognized subcommand 'nope'");
  EXPECT_EQ(error_line(run({"help", "group", "nope"})), "error: unrecognized subcommand 'nope'");
  // help has its own page, with a usage line that takes any number of command names.
  EXPECT_TRUE(ended(run({"help", "help"}))
                  .out.starts_with("Print this message or the help of the given "
                                   "subcommand(s)\n\nUsage: tool help [COMMAND]...\n"));
}

std::string without_styles(const std::string& text) {
  // Matches an SGR sequence: ESC, '[', digits or semicolons, then 'm'. It is static so the pattern
  // is compiled once.
  static const std::regex sgr("\x1b\\[[0-9;]*m");
  return std::regex_replace(text, sgr, "");
}

TEST(EngineStyles, StyledTextHasThePlainWordsAndSpacing) {
  // The cases cover help pages, help shown as an error, usage errors with and without tips, the
  // version line, a value check and a conflict.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--help"},
      {"help", "group"},
      {"echo", "-h"},
      {},
      {"group"},
      {"--quiet"},
      {"--profil", "x", "num"},
      {"echo", "-x"},
      {"nmu"},
      {"-V"},
      {"list", "--kind", "c"},
      {"proxy", "--echo", "--reply", "x"},
  };
  for (const auto& args : cases) {
    const Result plain = run(args);
    // The first Styling field styles stdout and the second styles stderr; here both are on.
    const Result styled = parse(test_tree(), args, "tool", Styling{true, true});
    ParseExit p = ended(plain);
    ParseExit s = ended(styled);
    const std::string shown = testing::PrintToString(args);
    EXPECT_EQ(s.code, p.code) << shown;
    EXPECT_EQ(without_styles(s.out), p.out) << shown;
    EXPECT_EQ(without_styles(s.err), p.err) << shown;
    // Every help page and usage error has a styled "Usage:" heading.
    const std::string& text = p.out.empty() ? s.err : s.out;
    if (text.find("Usage:") != std::string::npos) {
      // The "Usage:" heading is bold and underlined (1;4), and the program name after it is bold.
      EXPECT_NE(text.find("\x1b[1;4mUsage:\x1b[0m \x1b[1mtool"), std::string::npos) << shown;
    }
  }
}

TEST(EngineStyles, HeadingsNamesErrorsAndTips) {
  const Styling both{true, true};
  const std::string help = ended(parse(test_tree(), {"-h"}, "tool", both)).out;
  // Section headings are bold and underlined, and command and option names are bold, while value
  // names such as <OUTPUT> stay plain.
  for (const char* part :
       {"\x1b[1;4mCommands:\x1b[0m\n", "\x1b[1;4mOptions:\x1b[0m\n", "\n  \x1b[1mnum\x1b[0m  ",
        "\n  \x1b[1m-o\x1b[0m, \x1b[1m--output\x1b[0m <OUTPUT>",
        "\n      \x1b[1m--profile\x1b[0m <PROFILE>"}) {
    EXPECT_NE(help.find(part), std::string::npos) << part << "\nin:\n" << help;
  }
  EXPECT_NE(ended(parse(test_tree(), {"echo", "-h"}, "tool", both))
                .out.find("\x1b[1;4mArguments:\x1b[0m\n  <TEXT>"),
            std::string::npos);

  const std::string err = ended(parse(test_tree(), {"--profil", "x"}, "tool", both)).err;
  EXPECT_TRUE(err.starts_with("\x1b[1;31merror:\x1b[0m unexpected argument '--profil' found\n"))
      << err;
  EXPECT_NE(err.find("\n  \x1b[32mtip:\x1b[0m a similar argument exists: '--profile'\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("For more information, try '\x1b[1m--help\x1b[0m'.\n")) << err;
  // The styled prefix is 7 bytes of ESC[1;31m, then "error:" (6), then ESC[0m (4) and " broken\n"
  // (8), which makes 25.
  EXPECT_EQ(format_reader_error(test_tree(), "broken", "tool", true).substr(0, 25),
            "\x1b[1;31merror:\x1b[0m broken\n");

  // Each stream is styled on its own: help goes to standard output, usage
  // errors and help shown as an error to standard error.
  const Styling out_only{true, false};
  const Styling err_only{false, true};
  EXPECT_NE(ended(parse(test_tree(), {"-h"}, "tool", out_only)).out.find('\x1b'),
            std::string::npos);
  // Styling only stderr leaves the help page on stdout plain.
  EXPECT_EQ(ended(parse(test_tree(), {"-h"}, "tool", err_only)).out, ended(run({"-h"})).out);
  EXPECT_EQ(ended(parse(test_tree(), {"nmu"}, "tool", out_only)).err, ended(run({"nmu"})).err);
  // The missing sub-command help goes to stderr, so styling only stdout leaves it plain while
  // styling only stderr colors it.
  EXPECT_EQ(ended(parse(test_tree(), {}, "tool", out_only)).err, ended(run({})).err);
  EXPECT_NE(ended(parse(test_tree(), {}, "tool", err_only)).err.find('\x1b'), std::string::npos);
  // The version line is never styled.
  EXPECT_EQ(ended(parse(test_tree(), {"-V"}, "tool", both)).out, "tool 1.2.3\n");
}

TEST(EngineHelp, PageLayoutAndNotes) {
  // Names are padded to the width of the longest one, "--profile <PROFILE>", plus two spaces;
  // options with no short name are indented to line up with "-o, ". With TOOL_OUTPUT unset, the
  // note shows the name followed by an empty value.
  EXPECT_EQ(ended(run({"echo", "-h"})).out,
            "Echo\n\n"
            "Usage: tool echo [OPTIONS] <TEXT>\n\n"
            "Arguments:\n"
            "  <TEXT>  The text\n\n"
            "Options:\n"
            "      --name <NAME>        A name\n"
            "      --profile <PROFILE>  Profile\n"
            "  -o, --output <OUTPUT>    Output format [env: TOOL_OUTPUT=]\n"
            "  -q, --quiet              Be quiet\n"
            "  -h, --help               Print help\n");

  // Secret environment values stay out of help; others show their value.
  std::string proxy = ended(run({"proxy", "--help"}, credential_env("id-value", "s3cr3t"))).out;
  EXPECT_NE(proxy.find("Client id [env: TOOL_ID=id-value]"), std::string::npos) << proxy;
  // A secret_env variable is shown by name only, with no '=' and no value, even when it is set.
  EXPECT_NE(proxy.find("Client secret [env: TOOL_SECRET]\n"), std::string::npos) << proxy;
  EXPECT_EQ(proxy.find("s3cr3t"), std::string::npos) << proxy;

  std::string num = ended(run({"num", "-h"})).out;
  // Options with no about text show only their notes, such as the default or the allowed values.
  EXPECT_NE(num.find("      --count <COUNT>      [default: 7]\n"), std::string::npos) << num;
  std::string list = ended(run({"list", "--help"})).out;
  EXPECT_NE(list.find("      --kind <KIND>        [possible values: a, b]\n"), std::string::npos)
      << list;

  // Hidden commands and aliases are never listed.
  std::string root = ended(run({"--help"})).out;
  EXPECT_NE(root.find("\n  group  Groups\n"), std::string::npos) << root;
  EXPECT_NE(root.find("\n  help   Print this message or the help of the given subcommand(s)\n"),
            std::string::npos)
      << root;
  EXPECT_EQ(root.find("secret"), std::string::npos) << root;
  EXPECT_EQ(root.find("grp"), std::string::npos) << root;
  // Only the root page lists -V, because version is a root-only built-in.
  EXPECT_NE(root.find("  -V, --version            Print version\n"), std::string::npos) << root;
}

TEST(EngineVersion, RootOnly) {
  for (const auto& flag : {"-V", "--version"}) {
    ParseExit e = ended(run({flag}));
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.out, "tool 1.2.3\n");
  }
  // Below the root, --version is an unknown argument.
  EXPECT_EQ(error_line(run({"group", "--version"})),
            "error: unexpected argument '--version' found");
}

TEST(EngineFinalize, BuiltinsAreExplicitAndIdempotent) {
  // finalized adds the built-in arguments and the help sub-command, and calling it again on its
  // own result adds nothing more.
  Command once = finalized(test_tree());
  Command twice = finalized(once);
  // The built-in help sub-command is appended after all the defined ones.
  ASSERT_EQ(once.subcommands.back().name, "help");
  EXPECT_EQ(once.subcommands.size(), twice.subcommands.size());
  EXPECT_EQ(once.args.size(), twice.args.size());
  const Command* echo = once.find_subcommand("echo");
  ASSERT_NE(echo, nullptr);
  // Own args, then the inherited globals, then help.
  std::vector<std::string> ids;
  for (const auto& a : echo->args) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"text", "name", "profile", "output", "quiet", "help"}));
  // A leaf command gets the help flag but no help sub-command.
  EXPECT_TRUE(echo->subcommands.empty());  // no sub-commands, no help sub-command
  EXPECT_EQ(once.find_arg("version")->short_name, 'V');
  // version exists only on the root, with the short name 'V', and is not inherited.
  EXPECT_EQ(echo->find_arg("version"), nullptr);
}

TEST(EngineReaderError, UsesTheRootUsage) {
  // A reader error always uses the root usage line, whichever sub-command was run.
  EXPECT_EQ(format_reader_error(test_tree(), missing_argument_message("name"), "tool"),
            "error: the following required argument was not provided: name\n\n"
            "Usage: tool [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n");
  Matches m;
  // Reading a missing required value from an empty Matches gives this message as an error.
  EXPECT_EQ(required_one(m, "name").error(),
            "the following required argument was not provided: name");
}

}  // namespace
}  // namespace quorvanta::cli
