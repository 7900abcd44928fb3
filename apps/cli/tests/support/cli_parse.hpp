#pragma once

// Helpers for the command-line parse tests: parse an argument list the way
// the program does, take the record or the early exit out of the result,
// check tables of arguments against the records they read into, and look
// into help and error texts.

#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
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

namespace detail {
template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};
template <class T>
concept Variant = IsVariant<T>::value;
// A record that holds its sub-command's variant in `command`, as AuthCmd does.
template <class T>
concept Wrapper = requires(const T& t) {
  t.command;
};

template <class Record, class Node>
const Record* find_in(const Node& node) {
  if constexpr (std::is_same_v<Node, Record>) {
    return &node;
  } else if constexpr (Variant<Node>) {
    return std::visit([](const auto& held) { return find_in<Record>(held); }, node);
  } else if constexpr (Wrapper<Node>) {
    return find_in<Record>(node.command);
  } else {
    return nullptr;
  }
}

// "2 (quorvanta::cli::OrgSwitch)": which alternative a variant holds.
template <class V>
std::string alternative(const V& v) {
  return std::to_string(v.index()) + " (" +
         std::visit([](const auto& held) { return testing::internal::GetTypeName(typeid(held)); },
                    v) +
         ")";
}

template <class Node>
void add_indices(const Node& node, std::vector<std::size_t>& path) {
  if constexpr (Variant<Node>) {
    path.push_back(node.index());
    std::visit([&path](const auto& held) { add_indices(held, path); }, node);
  } else if constexpr (Wrapper<Node>) {
    add_indices(node.command, path);
  }
}
}  // namespace detail

// The part of a parsed command that is a `Record`: the global options, the
// top-level record, or a sub-command's record however deep; none when the
// command holds another.
template <class Record>
const Record* find_record(const cli::Cli& cli) {
  if constexpr (std::is_same_v<Record, cli::GlobalArgs>) {
    return &cli.global;
  } else {
    return detail::find_in<Record>(cli.command);
  }
}

// The variant indices from the top-level command down to the record read:
// {4, 6} for `app logs`.
std::vector<std::size_t> record_path(const cli::Cli& cli);

// Records compare with their `==`.
struct SameRecord {};

// Checks that the parse succeeded and holds `expected`: a record of its type
// and, for a variant, the same alternative, equal by `==`, or by `key(record)`
// where given (for records without `==`, or to print what differs).
template <class Record, class Key = SameRecord>
void expect_record(ParseResult result, const Record& expected, Key key = {}) {
  std::optional<cli::Cli> cli = parsed(std::move(result));
  if (!cli) return;
  const Record* got = find_record<Record>(*cli);
  if (got == nullptr) {
    ADD_FAILURE() << "the command holds another record: alternative "
                  << testing::PrintToString(record_path(*cli));
    return;
  }
  if constexpr (detail::Variant<Record>) {
    if (got->index() != expected.index()) {
      ADD_FAILURE() << "alternative " << detail::alternative(*got) << ", expected "
                    << detail::alternative(expected);
      return;
    }
  }
  if constexpr (std::is_same_v<Key, SameRecord>) {
    EXPECT_TRUE(*got == expected);
  } else {
    // A printer written before the record was added fails on it (a std::get of
    // another alternative): a failure of this row, not an exception that hides it.
    try {
      EXPECT_EQ(key(*got), key(expected));
    } catch (const std::exception& e) {
      std::string parsed_as = testing::internal::GetTypeName(typeid(Record));
      if constexpr (detail::Variant<Record>) parsed_as = detail::alternative(*got);
      ADD_FAILURE() << "the table's printer has no case for this record, parsed as " << parsed_as
                    << ": " << e.what();
    }
  }
}

// A row of a record table: the arguments after the program name, and the
// record they read into.
template <class Record>
struct RecordCase {
  std::vector<std::string> args;
  Record expected;
};

struct RunArgs {
  template <class Case>
  ParseResult operator()(const Case& c) const {
    return run(c.args);
  }
};

// Checks every case of a table as `expect_record` does: each case's `args`,
// parsed by `run` (or by `parse(case)` where a case brings more, such as an
// environment), must read into its `expected`. A failure names its case's `args`.
template <class Case, class Key = SameRecord, class Parse = RunArgs>
void expect_records(const std::vector<Case>& cases, Key key = {}, Parse parse = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    expect_record(parse(c), c.expected, key);
  }
}

// A row of a usage-error table: the arguments after the program name, the
// message up to its first blank line (the error, and the arguments it lists),
// and, where not empty, the usage line after "Usage: " and further text the
// message holds (a tip).
struct UsageErrorCase {
  std::vector<std::string> args;
  std::string message;
  std::string usage = {};
  std::string detail = {};
};

// Checks that a parse ended in a usage error: exit code 2, nothing on
// standard output, and on standard error `message` up to the first blank line,
// `detail` where given, then the usage line (`usage` where given) and the
// closing "For more information, try '--help'.".
void expect_usage_error(const ParseResult& result, const std::string& message,
                        const std::string& usage = {}, const std::string& detail = {});

// Checks every case of a table as `expect_usage_error` does; each case's
// `args` parsed by `run`, or by `parse(case)` where a case brings more.
template <class Case = UsageErrorCase, class Parse = RunArgs>
void expect_usage_errors(const std::vector<Case>& cases, Parse parse = {}) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    expect_usage_error(parse(c), c.message, c.usage, c.detail);
  }
}

// A row of a help table: the arguments that ask for a help page, and the
// examples the page ends with; empty: the page shows none.
struct HelpCase {
  std::vector<std::string> args;
  std::string examples;
};

// Checks that every case prints its page on standard output with nothing on
// standard error and exit code 0, ending in its examples after a blank line,
// or without any.
void expect_help(const std::vector<HelpCase>& cases);

// The first line of an exit's error text.
std::string first_line(const cli::ParseExit& e);

bool contains(const std::string& text, const std::string& part);

// An optional text for a record printer: quoted, or "-" when absent.
std::string show(const std::optional<std::string>& value);

// For suites that also build the definition themselves: QUORVANTA_OUTPUT stays
// unset for the whole test.
class CliParseTest : public ::testing::Test {
 private:
  ScopedEnv env_{{{"QUORVANTA_OUTPUT", std::nullopt}}};
};

}  // namespace quorvanta::test
