/*
 * Defines the `completion` command, which takes exactly one required shell name, and reads the
 * parsed name back as a Shell value. Both steps work from the one SHELLS table, so the names the
 * parser accepts, the names help lists and the names the reader recognises are always the same
 * set.
 */
#include "cli/completion_cmd.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace quorvanta::cli {

namespace {

// The shells in the order help and errors list them.
constexpr std::array<std::pair<std::string_view, Shell>, 5> SHELLS{{
    {"bash", Shell::Bash},
    {"elvish", Shell::Elvish},
    {"fish", Shell::Fish},
    {"powershell", Shell::Powershell},
    {"zsh", Shell::Zsh},
}};

}  // namespace

void define_completion_command(Command& cmd) {
  std::vector<std::string> names;
  // The accepted choices come from SHELLS, so adding a shell there is enough for both the parser
  // and the reader below.
  for (const auto& [name, shell] : SHELLS) names.emplace_back(name);
  cmd.add_arg(Arg::positional("shell", "SHELL")
                  .about("Target shell")
                  .is_required()
                  .choices(std::move(names)));
}

// An error from required_one is passed up unchanged; otherwise the name is looked up in SHELLS by
// exact, case-sensitive comparison.
std::expected<CompletionCmd, std::string> read_completion_command(const Matches& m) {
  auto value = required_one(m, "shell");
  if (!value) return std::unexpected(value.error());
  for (const auto& [name, shell] : SHELLS) {
    if (name == *value) return CompletionCmd{shell};
  }
  // Reached only when the value matches none of the table's names, e.g. "Bash" with a capital
  // letter.
  return std::unexpected("invalid value '" + *value + "' for '<SHELL>'");
}

}  // namespace quorvanta::cli
