/*
 * Tests parsing of the `api` passthrough command into ApiCmd records (method, target, repeated
 * body fields and an optional input source), its usage errors and its help pages. Record cases are
 * compared member by member through a field tuple, and usage cases through the shared test
 * harness. Help tests check that the long page adds the examples text and that the short page
 * omits it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "support/cli_parse.hpp"

namespace quorvanta::cli {
namespace {

using test::ended;
using test::run;

class CliApiTest : public test::CliParseTest {};

TEST_F(CliApiTest, Records) {
  using Fields = std::vector<std::string>;
  // The parser keeps the method and target as typed, with no case change or validation, and -f
  // values are not split on commas, unlike agent lists. In "-fno-equals" the value is attached to
  // the short flag, and in "--field=k=v=w" only the first `=` separates the option from its value.
  // Empty method and target are accepted, and after `--` "-target" is taken as the target.
  const std::vector<test::RecordCase<ApiCmd>> cases = {
      {{"api", "GET", "registry:/api/deployments"},
       {"GET", "registry:/api/deployments", {}, std::nullopt}},
      // Method case, fields order and duplicates are kept as typed.
      {{"api", "post", "/users/me", "-f", "a=1", "--field", "b=2", "-f", "a=3"},
       {"post", "/users/me", Fields{"a=1", "b=2", "a=3"}, std::nullopt}},
      {{"api", "GET", "x", "-f", "a=1,b=2"}, {"GET", "x", Fields{"a=1,b=2"}, std::nullopt}},
      {{"api", "GET", "x", "-fno-equals", "--field=k=v=w"},
       {"GET", "x", Fields{"no-equals", "k=v=w"}, std::nullopt}},
      {{"api", "GET", "x", "--input", "-"}, {"GET", "x", {}, "-"}},
      {{"api", "GET", "x", "--input", ""}, {"GET", "x", {}, ""}},
      // Fields and input do not exclude each other; the handler picks.
      {{"api", "--input", "body.json", "PUT", "https://example.com/x", "-f", "a=1"},
       {"PUT", "https://example.com/x", Fields{"a=1"}, "body.json"}},
      {{"api", "", ""}, {"", "", {}, std::nullopt}},
      {{"api", "FOO", "--", "-target"}, {"FOO", "-target", {}, std::nullopt}},
  };
  // Field by field, so a failure names the field.
  test::expect_records(cases, [](const ApiCmd& api) {
    // The optional input comes last, so an absent --input compares as nullopt and differs from
    // `--input ""`.
    return std::tie(api.method, api.target, api.fields, api.input);
  });
}

TEST_F(CliApiTest, UsageErrors) {
  // Only the first case gives its usage line; -f and --field report under the same long name and
  // placeholder.
  const std::vector<test::UsageErrorCase> cases = {
      // Missing values are an error, never a help page.
      {{"api"},
       "error: the following required arguments were not provided:\n  <METHOD>\n  <TARGET>",
       "quorvanta api [OPTIONS] <METHOD> <TARGET>"},
      {{"api", "GET"}, "error: the following required arguments were not provided:\n  <TARGET>"},
      {{"api", "GET", "x", "y"}, "error: unexpected argument 'y' found"},
      {{"api", "GET", "x", "--input", "a.json", "--input", "b.json"},
       "error: the argument '--input <INPUT>' cannot be used multiple times"},
      {{"api", "GET", "x", "-f"},
       "error: a value is required for '--field <FIELDS>' but none was supplied"},
      {{"api", "GET", "x", "--field"},
       "error: a value is required for '--field <FIELDS>' but none was supplied"},
      {{"api", "GET", "x", "--body", "{}"}, "error: unexpected argument '--body' found"},
  };
  test::expect_usage_errors(cases);
}

TEST_F(CliApiTest, HelpPages) {
  // The examples are read from the definition itself, then pinned below, so the page check and the
  // text check use the same value.
  const std::string examples = cli_definition().find_subcommand("api")->after_long_help;
  EXPECT_EQ(examples,
            "EXAMPLES\n"
            "quorvanta api GET registry:/api/deployments\n"
            "quorvanta api GET build:/api/repos/<app>/builds?limit=5\n"
            "quorvanta api POST identity:/organizations/<org>/credentials -f name=ci -f "
            "'scopes[]=deployment:read'\n"
            "echo '{\"name\":\"ci\"}' | quorvanta api POST "
            "identity:/organizations/<org>/credentials --input -\n"
            "\n"
            "TARGET = <service>:/<path>. Services: identity (default), registry, build, storage, "
            "billing,\n"
            "monitor, audit. Auth is injected automatically. Output is the raw JSON response.");

  ParseExit longer = ended(run({"api", "--help"}));
  EXPECT_EQ(longer.code, 0);
  // The long page ends with a blank line, the examples and a trailing newline.
  EXPECT_TRUE(longer.out.ends_with("\n\n" + examples + "\n")) << longer.out;
  // `help api` renders the same long page as `api --help`.
  EXPECT_EQ(ended(run({"help", "api"})).out, longer.out);
  EXPECT_NE(longer.out.find("Print help (see a summary with '-h')"), std::string::npos);

  // The short page is a successful exit, omits the examples and points to --help instead.
  ParseExit shorter = ended(run({"api", "-h"}));
  EXPECT_EQ(shorter.code, 0);
  EXPECT_EQ(shorter.out.find("EXAMPLES"), std::string::npos);
  EXPECT_TRUE(shorter.out.starts_with(
      "Raw API passthrough: `quorvanta api GET registry:/api/deployments`\n\n"
      "Usage: quorvanta api [OPTIONS] <METHOD> <TARGET>\n\n"
      "Arguments:\n"
      "  <METHOD>  HTTP method (GET, POST, PUT, PATCH, DELETE)\n"
      "  <TARGET>  Target as `service:/path`, e.g. `registry:/api/deployments`. Omitting the "
      "`service:` prefix targets identity. Absolute URLs are also accepted\n\n"
      "Options:\n"
      "  -f, --field <FIELDS>     Request body field(s) `key=value`. Values parse as JSON when "
      "possible\n"
      "      --input <INPUT>      Raw JSON request body: a file path, or `-` to read stdin\n"))
      << shorter.out;
  EXPECT_NE(shorter.out.find("Print help (see more with '--help')"), std::string::npos);
}

}  // namespace
}  // namespace quorvanta::cli
