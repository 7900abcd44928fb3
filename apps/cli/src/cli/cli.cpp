/*
 * Assembles the root command with its global options and every top-level command, then parses an
 * argument vector into either a Cli record or an exit to perform. parse_cli turns argv into
 * strings, chooses styling per output stream and calls parse_cli_args. That function answers a
 * lone version request without building any tree, runs the generic parser on cli_definition, and
 * then reads the globals and the chosen top-level command through TOP_COMMANDS. Help, version and
 * usage errors come back as a ParseExit carrying a code and stdout/stderr text, which parse_cli
 * writes out before returning only the code.
 */
#include "cli/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/engine/subcommands.hpp"
#include "platform/styles.hpp"
#include "resolve.hpp"

namespace quorvanta::cli {

namespace {

constexpr std::string_view ROOT_ABOUT =
    "Quorvanta platform CLI — drive the cloud platform from anywhere";

// The exit codes are help text; this file itself produces only 0 for version and 2 for reader
// errors.
constexpr std::string_view ROOT_LONG_ABOUT =
    "Quorvanta CLI — a standalone, agent- and human-friendly client for the cloud platform.\n"
    "\n"
    "It mirrors the web portal (organizations, projects, apps/deployments, builds, CI, logs) over "
    "the same REST APIs, and is designed to be driven by AI agents as well as people.\n"
    "\n"
    "MENTAL MODEL\n"
    "• You authenticate once (`quorvanta auth login`), which fixes an ACTIVE ORGANIZATION in your "
    "token.\n"
    "• Most nouns are scoped to that org: org → projects → apps/deployments; repos → builds/ci.\n"
    "• Every command takes `--help` with examples. Unknown ids? List first (e.g. `quorvanta app "
    "list`).\n"
    "\n"
    "OUTPUT (agent contract)\n"
    "• `--output json` (or `-o json`) prints the raw API object/array on STDOUT — parse this.\n"
    "• A short summary + concrete 'Next steps' are printed on STDERR to guide the next call.\n"
    "Silence them with `--quiet`. Errors include a `next_steps` list naming the fix.\n"
    "\n"
    "EXIT CODES\n"
    "0 ok · 2 usage · 3 not-authenticated · 4 forbidden/missing-scope · 5 not-found\n"
    "6 conflict · 7 rate-limited · 8 network · 9 server\n"
    "\n"
    "AUTH NOTES\n"
    "• Browser login carries normal scopes; destructive `:manage` actions need an API key\n"
    "(`quorvanta auth login --with-token`, or env QUORVANTA_API_KEY=client_id:client_secret).\n"
    "• Headless/agents: set QUORVANTA_API_KEY and QUORVANTA_NO_INPUT=1 (no prompts).";

// The QUICKSTART text around the git service's default base URL.
constexpr std::string_view QUICKSTART_HEAD =
    "QUICKSTART\n"
    "quorvanta auth login                         # browser sign-in (or --with-token for an API "
    "key)\n"
    "quorvanta org list                           # see your orgs / active org\n"
    "quorvanta app list -o json                   # deployments as JSON (parse stdout)\n"
    "quorvanta logs <id> --tail 500               # tail a deployment's logs\n"
    "quorvanta app deploy <id> --image <ref>      # ship a new image\n"
    "quorvanta git setup                          # once: then plain `git clone/push` works\n"
    "git clone ";
// Ends with a comma and a newline inside the list so service_variables can append the per-service
// variable pattern right after it.
constexpr std::string_view QUICKSTART_TAIL =
    "/<org>/<repo>.git   # repo URLs: `workspace list -o json`\n"
    "\n"
    "ESCAPE HATCH (any endpoint)\n"
    "quorvanta api GET registry:/api/deployments\n"
    "quorvanta api POST identity:/organizations/<org>/credentials -f name=ci\n"
    "\n"
    "ENVIRONMENT\n"
    "QUORVANTA_PROFILE, QUORVANTA_OUTPUT, QUORVANTA_NO_INPUT, QUORVANTA_QUIET, QUORVANTA_API_KEY, "
    "QUORVANTA_PROJECT,\n";

// Every service's URL variable is QUORVANTA_<SERVICE>_URL, which the
// QUICKSTART lists in one pattern.
constexpr std::string_view SERVICE_VARIABLE_HEAD = "QUORVANTA_";
constexpr std::string_view SERVICE_VARIABLE_TAIL = "_URL";
// Checked at compile time: each service's env name must start with QUORVANTA_, end with _URL and
// have at least one character between them. This keeps the prefix and suffix removal in
// service_variables in range and the remaining middle non-empty.
static_assert(std::ranges::all_of(SERVICES, [](const ServiceInfo& service) {
  std::string_view env = service.env;
  return env.size() > SERVICE_VARIABLE_HEAD.size() + SERVICE_VARIABLE_TAIL.size() &&
         env.starts_with(SERVICE_VARIABLE_HEAD) && env.ends_with(SERVICE_VARIABLE_TAIL);
}));

// "QUORVANTA_{IDENTITY,REGISTRY,...}_URL".
std::string service_variables() {
  std::string text(SERVICE_VARIABLE_HEAD);
  text += '{';
  // A comma goes before every entry except the first, found by comparing addresses with
  // SERVICES.front(), so the list has no leading or trailing comma.
  for (const auto& service : SERVICES) {
    std::string_view env = service.env;
    env.remove_prefix(SERVICE_VARIABLE_HEAD.size());
    env.remove_suffix(SERVICE_VARIABLE_TAIL.size());
    if (&service != &SERVICES.front()) text += ',';
    text += env;
  }
  text += '}';
  text += SERVICE_VARIABLE_TAIL;
  return text;
}

// The git base URL comes from DEFAULT_GIT_URL, so the clone example follows that constant.
std::string quickstart() {
  std::string text(QUICKSTART_HEAD);
  text += DEFAULT_GIT_URL;
  text += QUICKSTART_TAIL;
  text += service_variables();
  return text;
}

// The top-level commands in definition and help order.
constexpr SubcommandTable<Commands> TOP_COMMANDS{
    {"auth", "Authenticate (browser login or API key), inspect session", define_auth_command,
     read_auth_command},
    {"org", "Organizations: list, view, switch", define_org_command, read_org_command},
    {"project", "Projects: create, list, view, set default", define_project_command,
     read_project_command},
    {"workspace", "Workspaces (git repo + editor + SDLC): create, list",
     [](Command& cmd) {
       // The alias is set on the same Command after its tree is defined, and `deployment` below
       // follows the same pattern.
       define_workspace_command(cmd);
       cmd.alias("ws");
     },
     read_workspace_command},
    {"app", "Apps / deployments: list, deploy, logs, lifecycle",
     [](Command& cmd) {
       define_app_command(cmd);
       cmd.alias("deployment");
     },
     read_app_command},
    {"build", "Builds: list, view, logs", define_build_command, read_build_command},
    {"ci", "Quorvanta CI runs: list, view", define_ci_command, read_ci_command},
    {"agent", "Agents: run a proxy that connects to lobby as an agent", define_agent_command,
     read_agent_command},
    {"email", "Email targets: route inbound email (`hub+<org>-<alias>@`) to an agent",
     define_email_command, read_email_command},
    {"git", "Git access: hook the system git up to the platform git host", define_git_command,
     read_git_command},
    {"logs", "Stream a deployment's logs (shortcut for `app logs`)", define_logs_command,
     read_logs_command},
    {"api", "Raw API passthrough: `quorvanta api GET registry:/api/deployments`",
     define_api_command, read_api_command},
    {"config", "Manage CLI configuration and profiles", define_config_command, read_config_command},
    {"completion", "Generate shell completion scripts", define_completion_command,
     read_completion_command},
};

// The program name shown in usage lines: the last component of argv[0].
std::string program_name(const std::vector<std::string>& args) {
  // An empty argv or an empty argv[0] falls back to PROGRAM_NAME.
  if (args.empty() || args[0].empty()) return std::string(PROGRAM_NAME);
  std::string_view path = args[0];
  // Only '/' is treated as a separator: `./bin/tool` gives `tool`, while a path ending in '/'
  // leaves an empty name and also falls back to PROGRAM_NAME.
  std::size_t slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return std::string(name.empty() ? PROGRAM_NAME : name);
}

// Empty text writes nothing, and the flush happens only after a complete write.
void write_all(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  // A failed write changes nothing: the exit code stays the parse's.
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) return;
  std::fflush(stream);
}

}  // namespace

// Builds a fresh tree on each call; parse_cli_args calls it again to format reader errors rather
// than keeping the first one.
Command cli_definition() {
  Command root{std::string(PROGRAM_NAME)};
  root.version = std::string(PROGRAM_VERSION);
  root.about = std::string(ROOT_ABOUT);
  root.long_about = std::string(ROOT_LONG_ABOUT);
  root.after_long_help = quickstart();
  root.add_arg(Arg::option("profile", "profile", "PROFILE")
                   .about("Configuration profile to use (default: prod, or $QUORVANTA_PROFILE)")
                   .make_global());
  // When --output is not given, the value falls back to the QUORVANTA_OUTPUT environment variable.
  root.add_arg(Arg::option("output", "output", "OUTPUT")
                   .short_('o')
                   .about("Output format: human | json | yaml")
                   .env_fallback("QUORVANTA_OUTPUT")
                   .make_global());
  root.add_arg(
      Arg::flag("no_input", "no-input")
          .about("Never prompt; fail instead of asking for input (also auto-on for non-TTY stdin)")
          .make_global());
  root.add_arg(Arg::flag("quiet", "quiet")
                   .short_('q')
                   .about("Suppress the stderr guidance footer (summary / next steps / notes)")
                   .make_global());
  // A bare program name with no command is a usage error.
  root.require_subcommand();
  define_top_commands(root);
  return root;
}

void define_top_commands(Command& root) {
  TOP_COMMANDS.define(root);
}

// args[0] is the program path; rest holds only the arguments after it and stays empty for an empty
// vector.
std::variant<Cli, ParseExit> parse_cli_args(const std::vector<std::string>& args, Styling styling) {
  const std::string bin_name = program_name(args);
  std::vector<std::string> rest;
  if (!args.empty()) rest.assign(args.begin() + 1, args.end());
  // The version alone needs none of the command tree: agents ask for it often.
  if (rest.size() == 1 && (rest[0] == "--version" || rest[0] == "-V")) {
    return ParseExit{0, fmt::format("{} {}\n", PROGRAM_NAME, PROGRAM_VERSION), ""};
  }

  auto parsed = parse(cli_definition(), rest, bin_name, styling);
  // Help, version and usage errors from the generic parser arrive as a ParseExit and are returned
  // untouched.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  const Matches& root = std::get<Matches>(parsed);

  // The definition demands what the readers ask for; a reader error means
  // the two disagree, reported against a fresh definition like any usage error.
  auto reader_error = [&](std::string_view message) {
    // Exit code 2 with empty stdout and the message formatted into the stderr text using the
    // stderr styling.
    return ParseExit{2, "", format_reader_error(cli_definition(), message, bin_name, styling.err)};
  };

  // Options that were not given read as absent and flags as false.
  GlobalArgs global{root.one("profile"), root.one("output"), root.flag("no_input"),
                    root.flag("quiet")};
  // The table finds the matched top-level command and runs its reader; any reader error becomes a
  // usage exit.
  auto command = TOP_COMMANDS.read(root);
  if (!command) return reader_error(command.error());
  return Cli{std::move(global), std::move(*command)};
}

std::variant<Cli, PrintedExit> parse_cli(int argc, char** argv) {
  std::vector<std::string> args;
  // Every argv entry, argv[0] included, is copied into its own std::string.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  // Styling is decided separately for stdout and stderr, so each stream's text can be styled
  // independently.
  const Styling styling{platform::stream_wants_styles(STDOUT_FILENO),
                        platform::stream_wants_styles(STDERR_FILENO)};
  auto result = parse_cli_args(args, styling);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(result);
  // stdout is written before stderr; the caller receives only the exit code.
  write_all(stdout, exit.out);
  write_all(stderr, exit.err);
  return PrintedExit{exit.code};
}

}  // namespace quorvanta::cli
