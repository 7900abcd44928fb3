#include "commands/completion.hpp"

#include "output.hpp"

namespace quorvanta {

std::expected<void, CliError> run_completion_command(cli::Shell) {
  return std::unexpected(CliError::other("not implemented yet"));
}

}  // namespace quorvanta
