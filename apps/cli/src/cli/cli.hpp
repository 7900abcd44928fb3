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
#include "cli/engine.hpp"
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

// One variant per top-level command, in definition order.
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
// Adds the fourteen top-level commands to the root.
void define_top_commands(Command& root);

// Parses `args` (argv[0] first). On help, version or a usage error it returns
// the ParseExit for the caller to print and exit with, styled as `styling` says.
std::variant<Cli, ParseExit> parse_cli_args(const std::vector<std::string>& args,
                                            Styling styling = {});
// Parses the process arguments; prints and exits on help, version and usage errors.
Cli parse_cli(int argc, char** argv);

// What `--version` prints: the name and version of the program.
inline constexpr std::string_view PROGRAM_NAME = "quorvanta";
inline constexpr std::string_view PROGRAM_VERSION = "0.1.1";

// Default value texts of options, as help shows them.
inline constexpr std::string_view DEFAULT_TAIL = "200";      // logs --tail
inline constexpr std::string_view DEFAULT_APP_TAIL = "200";  // app logs --tail
inline constexpr std::string_view DEFAULT_LIMIT = "20";      // build list --limit
inline constexpr std::string_view DEFAULT_CI_LIMIT = "20";   // ci list --limit
inline constexpr std::string_view DEFAULT_FORWARD_TIMEOUT = "30";
inline constexpr std::string_view DEFAULT_STREAM_DELAY_MS = "40";

}  // namespace quorvanta::cli
