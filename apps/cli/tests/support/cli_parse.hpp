#pragma once

// Helpers for the command-line parse tests: parse an argument list the way
// the program does, take the record or the early exit out of the result, and
// look into help and error texts.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "cli/cli.hpp"
#include "support/scoped_env.hpp"

namespace quorvanta::test {

using ParseResult = std::variant<cli::Cli, cli::ParseExit>;

// Parses `quorvanta ARGS...`. The definition reads QUORVANTA_OUTPUT when it is
// built and a value there counts as given at every level, so the variable is
// unset for the parse unless `output` gives one.
ParseResult run(std::vector<std::string> args, std::optional<std::string> output = std::nullopt);

// The record of a parse that should have succeeded; an early exit is a test
// failure and gives none.
template <class Record>
std::optional<Record> parsed(std::variant<Record, cli::ParseExit> result) {
  if (const auto* exit = std::get_if<cli::ParseExit>(&result)) {
    ADD_FAILURE() << "parse ended: code " << exit->code << "\nout: " << exit->out
                  << "\nerr: " << exit->err;
    return std::nullopt;
  }
  return std::move(std::get<Record>(result));
}

// As `parsed`, but a failed parse gives a completion record, which no command
// check expects.
cli::Cli ok(ParseResult result);

// The early exit of a parse that should have ended; a success is a test failure.
template <class Record>
cli::ParseExit ended(const std::variant<Record, cli::ParseExit>& result) {
  if (const auto* exit = std::get_if<cli::ParseExit>(&result)) return *exit;
  ADD_FAILURE() << "parse succeeded, an exit was expected";
  return {};
}

// The first line of an exit's error text.
std::string first_line(const cli::ParseExit& e);

bool contains(const std::string& text, const std::string& part);

// Lines of a text without a final line break.
std::size_t line_count(const std::string& text);

// An optional text for a record printer: quoted, or "-" when absent.
std::string show(const std::optional<std::string>& value);

// For suites that also build the definition themselves: QUORVANTA_OUTPUT stays
// unset for the whole test.
class CliParseTest : public ::testing::Test {
 private:
  ScopedEnv env_{{{"QUORVANTA_OUTPUT", std::nullopt}}};
};

}  // namespace quorvanta::test
