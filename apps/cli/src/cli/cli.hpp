#pragma once

// The typed result of the command-line parse and the definition of the root.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/agent_cmd.hpp"
#include "cli/api_cmd.hpp"
#include "cli/app_cmd.hpp"
#include "cli/auth_cmd.hpp"
#include "cli/build_cmd.hpp"
#include "cli/completion_cmd.hpp"
#include "cli/config_cmd.hpp"
#include "cli/email_cmd.hpp"
#include "cli/engine/engine.hpp"
#include "cli/git_cmd.hpp"
#include "cli/org_cmd.hpp"
#include "cli/project_cmd.hpp"

namespace quorvanta::cli {

struct GlobalArgs {
  std::optional<std::string> profile;
  std::optional<std::string> output;
  bool no_input = false;
  bool quiet = false;
};

// One alternative per top-level command, in definition order.
using Commands =
    std::variant<AuthCmd, OrgCmd, ProjectCmd, WorkspaceCmd, AppCmd, BuildCmd, CiCmd, AgentCmd,
                 EmailCmd, GitCmd, LogsCmd, ApiCmd, ConfigCmd, CompletionCmd>;

struct Cli {
  GlobalArgs global;
  Commands command;
};

// The whole command-line definition, built afresh on every call; environment
// fallbacks are read now.
Command cli_definition();
// Adds the top-level commands to the root.
void define_top_commands(Command& root);

// Parses `args` (argv[0] first). On help, version or a usage error it returns
// the ParseExit for the caller to print and exit with, styled as `styling` says.
std::variant<Cli, ParseExit> parse_cli_args(const std::vector<std::string>& args,
                                            Styling styling = {});
// The parse of the process arguments ended the run: help or version is on
// stdout, a usage error on stderr, and the process ends with `code`.
struct PrintedExit {
  int code = 0;
};
// Parses the process arguments: the command to run, or, after printing help,
// version or a usage error, the code for main to end the process with.
std::variant<Cli, PrintedExit> parse_cli(int argc, char** argv);

// What `--version` prints: the name and version of the program. The name is
// also the binary's when argv[0] does not tell it.
inline constexpr std::string_view PROGRAM_NAME = "quorvanta";
inline constexpr std::string_view PROGRAM_VERSION = QUORVANTA_VERSION;

}  // namespace quorvanta::cli
