/*
 * Holds the parsed `completion` command, which is just the chosen Shell (Bash when default-built),
 * plus the functions that declare and read it.
 */
#pragma once

#include <expected>
#include <string>

#include "cli/engine/completion.hpp"
#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

struct CompletionCmd {
  Shell shell = Shell::Bash;
  bool operator==(const CompletionCmd&) const = default;
};
void define_completion_command(Command& cmd);
std::expected<CompletionCmd, std::string> read_completion_command(const Matches& m);

}  // namespace quorvanta::cli
