/*
 * Holds the parse tests' non-template helpers. `run` parses an argument list with QUORVANTA_OUTPUT
 * controlled. `ok` and `record_path` unwrap a successful parse. The expect functions check the
 * texts of exits that end a parse early, reporting through gtest without stopping the test.
 */
#include "support/cli_parse.hpp"

namespace quorvanta::test {

ParseResult run(std::vector<std::string> args, std::optional<std::string> output) {
  // The guard lives until the function returns, so the variable is set, or unset when `output` is
  // empty, only for this one parse.
  ScopedEnv env({{"QUORVANTA_OUTPUT", std::move(output)}});
  args.insert(args.begin(), "quorvanta");
  return cli::parse_cli_args(args);
}

cli::Cli ok(ParseResult result) {
  return parsed(std::move(result)).value_or(cli::Cli{{}, cli::CompletionCmd{}});
}

std::vector<std::size_t> record_path(const cli::Cli& cli) {
  std::vector<std::size_t> path;
  detail::add_indices(cli.command, path);
  return path;
}

void expect_usage_error(const ParseResult& result, const std::string& message,
                        const std::string& usage, const std::string& detail) {
  const cli::ParseExit e = ended(result);
  EXPECT_EQ(e.code, 2);
  EXPECT_EQ(e.out, "");
  // With no blank line in the text, find gives npos and the whole error text is compared against
  // `message`.
  EXPECT_EQ(e.err.substr(0, e.err.find("\n\n")), message) << e.err;
  if (!detail.empty()) {
    EXPECT_TRUE(contains(e.err, detail)) << e.err;
  }
  const std::string end = "\n\nFor more information, try '--help'.\n";
  EXPECT_TRUE(e.err.ends_with(usage.empty() ? end : "\n\nUsage: " + usage + end)) << e.err;
  // Without an expected usage line, a usage section must still appear somewhere in the error text.
  if (usage.empty()) {
    EXPECT_TRUE(contains(e.err, "\n\nUsage: ")) << e.err;
  }
}

void expect_help(const std::vector<HelpCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const cli::ParseExit e = ended(run(c.args));
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.err, "");
    if (c.examples.empty()) {
      EXPECT_FALSE(contains(e.out, "EXAMPLES")) << e.out;
    } else {
      EXPECT_TRUE(e.out.ends_with("\n\n" + c.examples + "\n")) << e.out;
    }
  }
}

std::string first_line(const cli::ParseExit& e) {
  return e.err.substr(0, e.err.find('\n'));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string show(const std::optional<std::string>& value) {
  return value ? "'" + *value + "'" : "-";
}

}  // namespace quorvanta::test
