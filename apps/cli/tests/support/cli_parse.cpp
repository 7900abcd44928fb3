#include "support/cli_parse.hpp"

#include <algorithm>

namespace quorvanta::test {

ParseResult run(std::vector<std::string> args, std::optional<std::string> output) {
  ScopedEnv env({{"QUORVANTA_OUTPUT", std::move(output)}});
  args.insert(args.begin(), "quorvanta");
  return cli::parse_cli_args(args);
}

cli::Cli ok(ParseResult result) {
  return parsed(std::move(result)).value_or(cli::Cli{{}, cli::CompletionCmd{}});
}

std::string first_line(const cli::ParseExit& e) {
  return e.err.substr(0, e.err.find('\n'));
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::size_t line_count(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

std::string show(const std::optional<std::string>& value) {
  return value ? "'" + *value + "'" : "-";
}

}  // namespace quorvanta::test
