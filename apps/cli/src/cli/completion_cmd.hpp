#pragma once

#include <expected>
#include <string>

#include "cli/engine.hpp"

namespace quorvanta::cli {

// The shells a completion script can be written for, in the order help and
// errors list them.
enum class CompletionShell { Bash, Elvish, Fish, Powershell, Zsh };
// The shorter name the completion generator and its callers use.
using Shell = CompletionShell;

struct CompletionCmd {
  CompletionShell shell = CompletionShell::Bash;
  bool operator==(const CompletionCmd&) const = default;
};
void define_completion_command(Command& cmd);
std::expected<CompletionCmd, std::string> read_completion_command(const Matches& m);

}  // namespace quorvanta::cli
