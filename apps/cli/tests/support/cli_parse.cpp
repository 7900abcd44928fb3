#include "support/cli_parse.hpp"

namespace quorvanta::test {

ParseResult run(std::vector<std::string> args, std::optional<std::string> output) {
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
