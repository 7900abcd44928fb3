#pragma once

#include <expected>

#include "cli/completion_cmd.hpp"
#include "error.hpp"

namespace quorvanta {

// Writes the completion script for `shell` to standard output.
std::expected<void, CliError> run_completion_command(cli::Shell shell);

}  // namespace quorvanta
