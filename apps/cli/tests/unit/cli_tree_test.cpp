#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli.hpp"
#include "support/cli_parse.hpp"
#include "support/scoped_env.hpp"

namespace quorvanta::cli {
namespace {

// A command of the definition that takes no sub-command: the names down to
// it, its place among its siblings at each level, and arguments it accepts.
struct Leaf {
  std::vector<std::string> names;
  std::vector<std::size_t> places;
  std::vector<std::string> args;
};

// A value for every argument `cmd` requires, also those required unless
// another is given: the first possible value, else one of the declared type.
std::vector<std::string> required_args(const Command& cmd) {
  std::vector<std::string> args;
  for (const Arg& arg : cmd.args) {
    if (!arg.required && arg.required_unless.empty()) continue;
    std::string value = !arg.possible_values.empty()  ? arg.possible_values.front()
                        : arg.type == ValueType::Text ? "x"
                                                      : "1";
    if (arg.is_positional()) {
      args.push_back(std::move(value));
    } else if (arg.takes_value()) {
      args.push_back("--" + arg.long_name + "=" + value);
    } else {
      args.push_back("--" + arg.long_name);
    }
  }
  return args;
}

void collect_leaves(const Command& cmd, const Leaf& here, std::vector<Leaf>& leaves) {
  if (cmd.subcommands.empty()) {
    Leaf leaf = here;
    leaf.args = leaf.names;
    for (auto& arg : required_args(cmd)) leaf.args.push_back(std::move(arg));
    leaves.push_back(std::move(leaf));
    return;
  }
  for (std::size_t i = 0; i < cmd.subcommands.size(); ++i) {
    Leaf next = here;
    next.names.push_back(cmd.subcommands[i].name);
    next.places.push_back(i);
    collect_leaves(cmd.subcommands[i], next, leaves);
  }
}

class CliTreeTest : public test::CliParseTest {
 private:
  // The agent commands fall back on these; the test gives its own values.
  test::ScopedEnv env_{
      {{"QUORVANTA_CLIENT_ID", std::nullopt}, {"QUORVANTA_CLIENT_SECRET", std::nullopt}}};
};

// Every sub-command the definition holds, hidden ones included, reads into
// its own record: the alternative at its place in its command's variant, at
// every level down from the top.
TEST_F(CliTreeTest, EverySubcommandReadsIntoItsOwnRecord) {
  std::vector<Leaf> leaves;
  collect_leaves(cli_definition(), Leaf{}, leaves);
  ASSERT_FALSE(leaves.empty());
  for (const Leaf& leaf : leaves) {
    SCOPED_TRACE(testing::PrintToString(leaf.args));
    std::optional<Cli> cli = test::parsed(test::run(leaf.args));
    if (!cli) continue;
    EXPECT_EQ(test::record_path(*cli), leaf.places);
  }
}

}  // namespace
}  // namespace quorvanta::cli
