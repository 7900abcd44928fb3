#pragma once

// The typed result of the command-line parse and the definition of the root.

#include <optional>
#include <string>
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
using Commands = std::variant<AuthCmd, OrgCmd, ProjectCmd, WorkspaceCmd, AppCmd, BuildCmd, CiCmd,
                              AgentCmd, EmailCmd, GitCmd, LogsCmd, ApiCmd, ConfigCmd, CompletionCmd>;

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
// the ParseExit for the caller to print and exit with.
std::variant<Cli, ParseExit> parse_cli_args(const std::vector<std::string>& args);
// Parses the process arguments; prints and exits on help, version and usage errors.
Cli parse_cli(int argc, char** argv);

// Default value texts, made once per process.
const std::string& default_tail();          // logs --tail
const std::string& default_app_tail();      // app logs --tail
const std::string& default_limit();         // build list --limit
const std::string& default_ci_limit();      // ci list --limit
const std::string& default_forward_timeout();
const std::string& default_stream_delay_ms();

}  // namespace quorvanta::cli
