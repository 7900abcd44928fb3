#pragma once

// Shell-completion scripts derived from the command-line definition.

#include <string>
#include <string_view>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

// The shells a completion script can be written for, in the order help and
// errors list them.
enum class Shell { Bash, Elvish, Fish, Powershell, Zsh };

// The completion script for `shell` that completes the command `bin_name`
// along the tree under `root` (finalised here, so the engine's built-ins are
// included). Every script walks the words typed so far to find the current
// command (skipping option values, honouring `--` and hidden aliases) and
// offers that command's sub-commands (with the automatic `help`), options
// (its own, inherited global ones, `--help`, and `--version` at the root)
// and possible values. Hidden commands and options are left out of the
// script entirely; hidden aliases are only followed, never offered. Nothing
// about environment variables, their values least of all, is written.
std::string generate_completion(const Command& root, std::string_view bin_name, Shell shell);

}  // namespace quorvanta::cli
