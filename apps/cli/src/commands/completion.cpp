#include "commands/completion.hpp"

#include "cli/cli.hpp"
#include "cli/engine/completion.hpp"
#include "output.hpp"

namespace quorvanta {

std::expected<void, CliError> run_completion_command(cli::Shell shell) {
  // The script completes the root command's own name, whatever the executable is called.
  write_stdout(cli::generate_completion(cli::cli_definition(), cli::PROGRAM_NAME, shell));
  return {};
}

}  // namespace quorvanta
