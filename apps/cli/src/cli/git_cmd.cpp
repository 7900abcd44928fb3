/*
 * Defines the `git` command's sub-commands (setup, clone, credential-helper) and turns their
 * matches into a GitCmd variant. define_git_command fills the given Command from GIT_SUBCOMMANDS
 * and adds the long texts. After the engine parses, read_git_command hands the git level's Matches
 * to the same table, which picks the entry by the chosen sub-command's name and runs its reader.
 * Because one table drives both steps, each entry's declared arg ids must match the ids its reader
 * asks for. The long about and examples splice DEFAULT_GIT_URL into fixed text, so the host they
 * show follows that constant.
 */
#include "cli/git_cmd.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "cli/engine/subcommands.hpp"
#include "resolve.hpp"

namespace quorvanta::cli {

namespace {

// The long about of `git`, around the git service's default base URL, which
// it shows twice.
constexpr std::string_view GIT_LONG_ABOUT_HEAD =
    "Git access: hook the system git up to the platform git host.\n"
    "\n"
    "Platform repos are served over authenticated smart HTTP at the git host\n"
    "(default ";
constexpr std::string_view GIT_LONG_ABOUT_MIDDLE =
    "). `setup` registers this CLI as git's\n"
    "credential helper for that host, after which normal git commands work with no\n"
    "credentials in the URL — the helper supplies a short-lived token from your\n"
    "`quorvanta auth login` session (or QUORVANTA_API_KEY) on every git operation.\n"
    "\n"
    "Clone URL shape:  ";
constexpr std::string_view GIT_LONG_ABOUT_TAIL =
    "/<org-slug>/<workspace>.git\n"
    "Discover repos:   `quorvanta workspace list -o json` (field: clone_url)\n"
    "Create a repo:    `quorvanta workspace create <name>`";

constexpr std::string_view GIT_EXAMPLES_HEAD =
    "EXAMPLES\n"
    "quorvanta auth login                        # once: browser sign-in (or --with-token)\n"
    "quorvanta git setup                         # once: register the credential helper\n"
    "git clone ";
constexpr std::string_view GIT_EXAMPLES_TAIL =
    "/<org>/<repo>.git   # then plain git works\n"
    "git push                                    # needs the git:write scope\n"
    "\n"
    "ORG SCOPING\n"
    "Your session is pinned to one active org; only that org's repos are\n"
    "accessible. Cloning another org's repo fails with a message telling you to\n"
    "run `quorvanta org switch <id>` first. `quorvanta org list` shows both.\n"
    "\n"
    "HEADLESS / AGENTS\n"
    "QUORVANTA_API_KEY=client_id:client_secret quorvanta auth login --with-token --no-input\n"
    "quorvanta git setup\n"
    "API keys are single-org; no browser or TTY needed. The credential helper\n"
    "itself never prompts.\n"
    "\n"
    "TROUBLESHOOTING\n"
    "403 on clone/push  → token lacks git:read/git:write (re-run `quorvanta auth login`\n"
    "— pre-git sessions have no git scope) or wrong active org.\n"
    "prompted for creds → helper not registered for this host; re-run `quorvanta git setup`\n"
    "(check: git config --get-all credential.<git-url>.helper).\n"
    "custom host        → quorvanta config profile set-url <profile> git <url>, then re-run "
    "setup.";

constexpr std::string_view SETUP_LONG_ABOUT =
    "Register this CLI as git's credential helper for the platform git host.\n"
    "\n"
    "Writes two settings to ~/.gitconfig (or ./.git/config with --local):\n"
    "credential.<git-url>.helper       = !<this-binary> git credential-helper\n"
    "credential.<git-url>.useHttpPath  = true\n"
    "\n"
    "Idempotent — re-running replaces the previous registration (e.g. after the\n"
    "binary moved). Only requests for the platform git host are handled; other\n"
    "hosts fall through to your existing helpers. Warns if the current session\n"
    "has no git scope (sessions from before git support need a fresh\n"
    "`quorvanta auth login`).";

constexpr std::string_view CLONE_LONG_ABOUT =
    "Clone a workspace by name — no prior `git setup` needed.\n"
    "\n"
    "Resolves the clone URL via the platform API and runs `git clone` with the\n"
    "credential helper wired in for just this invocation, so it works on a\n"
    "machine with zero git configuration. Accepts `<name>` (active org) or\n"
    "`<org>/<name>`.";

constexpr std::string_view CLONE_EXAMPLES =
    "EXAMPLES\n"
    "quorvanta git clone my-agent\n"
    "quorvanta git clone quorvanta/compliance ~/work/compliance\n"
    "quorvanta git clone my-agent --depth 1";

// Joins HEAD, URL, MIDDLE, URL, TAIL, so the URL appears twice: once as the default in
// parentheses, and once as the prefix of the line "Clone URL shape:
// URL/<org-slug>/<workspace>.git".
std::string git_long_about() {
  std::string text(GIT_LONG_ABOUT_HEAD);
  text += DEFAULT_GIT_URL;
  text += GIT_LONG_ABOUT_MIDDLE;
  text += DEFAULT_GIT_URL;
  text += GIT_LONG_ABOUT_TAIL;
  return text;
}

// Puts the URL between "git clone " and "/<org>/<repo>.git" to form the one example line that
// names the host.
std::string git_examples() {
  std::string text(GIT_EXAMPLES_HEAD);
  text += DEFAULT_GIT_URL;
  text += GIT_EXAMPLES_TAIL;
  return text;
}

// Fills CloneArgs in field order (repo, dir, depth). The parser enforces repo as required, so
// required_one fails only when definition and reader disagree. dir stays empty when not given, and
// depth starts empty and is set only when the option was matched.
Read<CloneArgs> read_clone(const Matches& m) {
  auto repo = required_one(m, "repo");
  if (!repo) return std::unexpected(repo.error());
  CloneArgs clone{std::move(*repo), m.one("dir"), std::nullopt};
  if (m.contains("depth")) {
    // With the declared U32 type, the parser already rejects text like "abc" or "-1" as a usage
    // error, so `--depth 1` arrives here as "1" and gives depth 1.
    clone.depth = m.u32("depth");
    // Only a definition that does not declare the type could let this through.
    if (!clone.depth) {
      return std::unexpected("invalid value for 'depth': not an unsigned 32-bit integer");
    }
  }
  return clone;
}

void declare_setup(Command& cmd) {
  cmd.set_long_about(std::string(SETUP_LONG_ABOUT));
  // Has no short form. The setup entry's reader calls m.flag("local"), so this id must stay
  // "local".
  cmd.add_arg(Arg::flag("local", "local")
                  .about("Write to the current repository's .git/config instead of ~/.gitconfig"));
}

void declare_clone(Command& cmd) {
  cmd.set_long_about(std::string(CLONE_LONG_ABOUT));
  cmd.set_after_long_help(std::string(CLONE_EXAMPLES));
  // The ids "repo", "dir" and "depth" are the ones read_clone looks up; renaming one here without
  // changing the reader turns a valid command line into a reader error.
  cmd.add_arg(
      Arg::positional("repo", "REPO").about("Workspace name, or `<org>/<name>`").is_required());
  cmd.add_arg(
      Arg::positional("dir", "DIR").about("Target directory (defaults to the workspace name)"));
  // Typed U32 so that non-decimal or out-of-range depths become usage errors from the parser
  // rather than reader errors.
  cmd.add_arg(Arg::option("depth", "depth", "DEPTH")
                  .about("Create a shallow clone with the given history depth")
                  .of_type(ValueType::U32));
}

// Hidden: git calls it, people do not.
void declare_credential_helper(Command& cmd) {
  // Any operation text is accepted, and read_credential_helper passes it on unchanged.
  cmd.add_arg(Arg::positional("operation", "OPERATION")
                  .about("Operation requested by git: get | store | erase")
                  .is_required());
  // Hidden sub-commands are left out of listings, but find_subcommand still matches them by name,
  // so git can still invoke this one.
  cmd.hide();
}

// Wraps the one required positional in CredentialHelper; the error branch only triggers if the
// definition stops requiring "operation".
Read<CredentialHelper> read_credential_helper(const Matches& m) {
  auto operation = required_one(m, "operation");
  if (!operation) return std::unexpected(operation.error());
  return CredentialHelper{std::move(*operation)};
}

// Entry order must follow GitCmd's alternatives: setup reads SetupArgs (0), clone reads CloneArgs
// (1) and credential-helper reads CredentialHelper (2). The compiler rejects a reader of the wrong
// record type, and the same order is the help order.
constexpr SubcommandTable<GitCmd> GIT_SUBCOMMANDS{
    {"setup", "Register this CLI as git's credential helper for the platform git host",
     declare_setup, [](const Matches& m) -> Read<SetupArgs> { return SetupArgs{m.flag("local")}; }},
    {"clone", "Clone a workspace by name — no prior `git setup` needed", declare_clone, read_clone},
    {"credential-helper", "Git credential protocol endpoint (invoked by git, not by hand)",
     declare_credential_helper, read_credential_helper},
};

}  // namespace

// require_subcommand also sets help_when_empty, so a bare `git` prints the short help to stderr
// with exit code 2 instead of reaching the reader with no sub-command chosen.
void define_git_command(Command& cmd) {
  GIT_SUBCOMMANDS.define(cmd);
  cmd.require_subcommand();
  cmd.set_long_about(git_long_about());
  cmd.set_after_long_help(git_examples());
}

// Expects the Matches of the git level itself, whose chosen sub-command selects the entry; if none
// is chosen or the name is not in the table, the result is the matching reader-error message.
std::expected<GitCmd, std::string> read_git_command(const Matches& m) {
  return GIT_SUBCOMMANDS.read(m);
}

}  // namespace quorvanta::cli
