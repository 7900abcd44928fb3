#pragma once

#include <expected>
#include <string>

#include "cli/engine.hpp"

namespace quorvanta::cli {

enum class Shell { Bash, Elvish, Fish, Powershell, Zsh };
struct CompletionCmd {
  Shell shell = Shell::Bash;
};
void define_completion_command(Command& cmd);
std::expected<CompletionCmd, std::string> read_completion_command(const Matches& m);

}  // namespace quorvanta::cli
