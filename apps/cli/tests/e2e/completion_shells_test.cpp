// Completion scripts loaded into the real shells and asked for completions
// the way each shell asks: bash through its completion variables, fish
// through `complete -C`, zsh through a real completion widget on a terminal,
// elvish through its arg-completer in an interactive session.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli.hpp"
#include "cli/engine/completion.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"

namespace quorvanta::test {
namespace {

namespace fs = std::filesystem;
using cli::Arg;
using cli::Command;
using cli::Shell;
using Words = std::set<std::string>;

constexpr std::chrono::milliseconds kShellTimeout = HANG_GUARD;

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The README's completion lines.

// A fenced block of the README's "Shell completion" section: its shell (the
// fence's language) and, when the fence names one, the file (below home)
// that the lines go into; without a file the lines are typed into the shell.
struct ReadmeBlock {
  std::string shell;
  std::string file;
  std::string text;
};

std::vector<ReadmeBlock> readme_completion_blocks() {
  std::stringstream in(read_file(fs::path(QUORVANTA_SOURCE_DIR) / "README.md"));
  std::vector<ReadmeBlock> blocks;
  std::string line;
  bool in_section = false;
  std::optional<ReadmeBlock> open;
  while (std::getline(in, line)) {
    if (open) {
      if (line == "```") {
        blocks.push_back(std::move(*open));
        open.reset();
      } else {
        open->text += line + "\n";
      }
    } else if (line.starts_with("## ")) {
      in_section = line == "## Shell completion";
    } else if (in_section && line.starts_with("```")) {
      std::stringstream info(line.substr(3));
      ReadmeBlock block;
      info >> block.shell >> block.file;
      if (block.file.starts_with("~/")) block.file = block.file.substr(2);
      open = std::move(block);
    }
  }
  return blocks;
}

std::vector<ReadmeBlock> readme_blocks_for(const std::string& shell) {
  std::vector<ReadmeBlock> out;
  for (ReadmeBlock& b : readme_completion_blocks()) {
    if (b.shell == shell) out.push_back(std::move(b));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Asking each shell.

// What a shell offered for a line, and anything that went wrong on the way
// (error output, a failed load, a time-out): it must stay empty.
struct Offered {
  Words words;
  std::string problems;
};

std::vector<std::string> split_line(const std::string& line) {
  std::vector<std::string> words;
  std::stringstream in(line);
  std::string w;
  while (std::getline(in, w, ' ')) words.push_back(w);
  if (!line.empty() && line.back() == ' ') words.push_back("");
  return words;
}

Words lines_of(const std::string& text, bool cut_at_tab) {
  Words out;
  std::stringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (cut_at_tab) line = line.substr(0, line.find('\t'));
    if (!line.empty()) out.insert(line);
  }
  return out;
}

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string elvish_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Sources the script, finds the function `complete -p` registered, and calls
// it the way bash does: COMP_WORDS split at "=" as COMP_WORDBREAKS would.
constexpr const char* kBashSourceScript = R"(source "$1" || exit 90
shift
)";

// Sources bash-completion as Debian's ~/.bashrc does and lets its default
// loader find the script, as bash does on the first TAB after "quorvanta".
constexpr const char* kBashLoadOnDemand = R"(source "$1" || exit 90
shift
default=$(complete -p -D) || exit 92
loader=${default#*-F }
loader=${loader%% *}
"$loader" quorvanta
)";

constexpr const char* kBashComplete = R"(registration=$(complete -p quorvanta) || exit 91
f=${registration#*-F }
f=${f%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(( $# - 1 ))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$f" quorvanta "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

std::vector<std::string> bash_words(const std::string& line) {
  std::vector<std::string> out;
  for (const std::string& word : split_line(line)) {
    std::size_t eq = word.find('=');
    if (eq == std::string::npos) {
      out.push_back(word);
      continue;
    }
    out.push_back(word.substr(0, eq));
    out.push_back("=");
    if (eq + 1 < word.size()) out.push_back(word.substr(eq + 1));
  }
  return out;
}

class ShellSession {
 public:
  explicit ShellSession(std::string mode) : mode_(std::move(mode)) {
    fs::create_directories(files());
    fs::create_directories(cwd());
    fs::create_directories(home());
    fs::create_directories(tmp());
    // Shells keep sockets and daemons' logs in their runtime folder (elvish
    // its storage daemon's, fish its variables' notifier): one of the
    // session's own, private as they demand, so no two sessions meet there.
    fs::create_directories(run());
    fs::permissions(run(), fs::perms::owner_all);
    if (readme()) {
      // Installed as a user has it: `quorvanta` found on PATH.
      fs::create_directories(bin());
      fs::create_symlink(cli_binary(), bin() / "quorvanta");
      if (program() == "bash") script_ = kBashCompletionLoader;
    }
  }

  // What the shells started ends with the session, a daemon too (elvish's).
  ~ShellSession() { end_marked_processes(mark_); }
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  static constexpr const char* kBashCompletionLoader = "/usr/share/bash-completion/bash_completion";

  std::string program() const { return mode_.substr(0, mode_.find('-')); }
  fs::path cwd() const { return temp_.root() / "cwd"; }

  void install(const Command& root) {
    const std::map<std::string, Shell> shells = {{"bash", Shell::Bash},
                                                 {"fish", Shell::Fish},
                                                 {"elvish", Shell::Elvish},
                                                 {"zsh", Shell::Zsh}};
    install_text(cli::generate_completion(root, "quorvanta", shells.at(program())));
  }

  // The script as the real binary prints it.
  void install_text(const std::string& text) {
    if (mode_ == "zsh-fpath") {
      script_ = files() / "fpath" / "_quorvanta";
    } else {
      script_ = files() / ("quorvanta." + program());
    }
    write_file(script_, text);
  }

  // The README's lines for this shell: commands run in the shell itself, and
  // lines appended to the start-up file they name.
  std::string follow(const std::vector<ReadmeBlock>& blocks, const std::string& path) {
    std::string problems;
    for (const ReadmeBlock& block : blocks) {
      if (!block.file.empty()) {
        // zsh and elvish start interactively: the probe writes their start-up
        // file itself, the README's lines first.
        if (program() == "zsh" || program() == "elvish") {
          rc_ += block.text;
          rc_file_ = home() / block.file;
        } else {
          append_file(home() / block.file, block.text);
        }
        continue;
      }
      RunOptions options;
      options.argv = {path, "-c", block.text};
      options.env = env();
      options.cwd = cwd();
      options.timeout = kShellTimeout;
      const RunResult r = run_process(options);
      problems += r.err;
      if (r.exit_code != 0 || r.timed_out) {
        problems += "[" + block.text + ": exit " + std::to_string(r.exit_code) + "]";
      }
    }
    return problems;
  }

  Offered complete(const std::string& line, const std::string& path) {
    Offered offered;
    if (program() == "bash") offered = complete_bash(line, path);
    if (program() == "fish") offered = complete_fish(line, path);
    if (program() == "zsh") offered = complete_zsh(line, path);
    if (program() == "elvish") offered = complete_elvish(line, path);
    // A "--opt=" word: compare the values, whichever way the shell shows them.
    const std::vector<std::string> words = split_line(line);
    if (!words.empty() && words.back().find('=') != std::string::npos) {
      Words values;
      for (const std::string& w : offered.words) values.insert(w.substr(w.find('=') + 1));
      offered.words = values;
    }
    return offered;
  }

 private:
  bool readme() const { return mode_.ends_with("-readme"); }
  fs::path files() const { return temp_.root() / "files"; }
  fs::path home() const { return temp_.root() / "home"; }
  fs::path bin() const { return temp_.root() / "bin"; }
  fs::path tmp() const { return temp_.root() / "tmp"; }
  fs::path run() const { return temp_.root() / "run"; }

  static void append_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    write_file(path, (fs::exists(path) ? read_file(path) : "") + text);
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> env;
    const char* path = std::getenv("PATH");
    env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
    if (readme()) env["PATH"] = bin().string() + ":" + env["PATH"];
    env["HOME"] = home().string();
    env["XDG_CONFIG_HOME"] = (home() / ".config").string();
    env["XDG_DATA_HOME"] = (home() / ".local/share").string();
    env["XDG_STATE_HOME"] = (home() / ".local/state").string();
    env["XDG_CACHE_HOME"] = (home() / ".cache").string();
    env["XDG_RUNTIME_DIR"] = run().string();
    env["TMPDIR"] = tmp().string();
    env["LANG"] = "C.UTF-8";
    env["TERM"] = "xterm";
    mark_.add_to(env);
    return env;
  }

  static void add_run_problems(Offered& offered, int exit_code, bool timed_out) {
    if (timed_out) offered.problems += "[timed out]";
    if (exit_code != 0) offered.problems += "[exit " + std::to_string(exit_code) + "]";
  }

  Offered complete_bash(const std::string& line, const std::string& path) {
    RunOptions options;
    const std::string driver =
        std::string(readme() ? kBashLoadOnDemand : kBashSourceScript) + kBashComplete;
    options.argv = {path, "--norc", "--noprofile", "-c", driver, "bash", script_.string()};
    for (const std::string& w : bash_words(line)) options.argv.push_back(w);
    options.env = env();
    options.cwd = cwd();
    options.timeout = kShellTimeout;
    const RunResult r = run_process(options);
    Offered offered{lines_of(r.out, false), r.err};
    add_run_problems(offered, r.exit_code, r.timed_out);
    return offered;
  }

  Offered complete_fish(const std::string& line, const std::string& path) {
    RunOptions options;
    if (readme()) {
      // The user's own fish, which finds the script in its completions folder.
      options.argv = {path, "-c", "complete -C $argv[1]", line};
    } else {
      options.argv = {path,
                      "--no-config",
                      "-c",
                      "source $argv[1]; or exit 90; complete -C $argv[2]",
                      script_.string(),
                      line};
    }
    options.env = env();
    options.cwd = cwd();
    options.timeout = kShellTimeout;
    const RunResult r = run_process(options);
    Offered offered{lines_of(r.out, true), r.err};
    add_run_problems(offered, r.exit_code, r.timed_out);
    return offered;
  }

  // An interactive zsh whose start-up file loads the completion system and
  // the script (sourced, or found on fpath by compinit), records every match
  // that reaches compadd, and types the line, a TAB, and "exit".
  Offered complete_zsh(const std::string& line, const std::string& path) {
    const fs::path zdot = files() / "zdot";
    const fs::path out = files() / "zsh.out", err = files() / "zsh.err", reg = files() / "zsh.reg";
    for (const fs::path& p : {out, err, reg}) fs::remove(p);
    std::string typed;
    for (char c : line)
      typed += (c == '\\' || c == '\'') ? std::string("\\") + c : std::string(1, c);
    std::string rc = "exec 2>>" + sh_quote(err.string()) + "\n";
    if (mode_ == "zsh-fpath")
      rc += "fpath=(" + sh_quote(script_.parent_path().string()) + " $fpath)\n";
    if (readme()) {
      rc += rc_;
    } else {
      // The session's shells share one dump: only the first scans fpath.
      rc += "autoload -U compinit && compinit -u -d " + sh_quote((files() / "zcompdump").string()) +
            "\n";
    }
    if (mode_ == "zsh-source") rc += "source " + sh_quote(script_.string()) + "\n";
    rc += "print -r -- \"${_comps[quorvanta]}\" > " + sh_quote(reg.string()) + "\n";
    rc +=
        "compadd() {\n"
        "  if (( ${@[(I)-[OAD]]} )); then builtin compadd \"$@\"; return; fi\n"
        "  local -a __hits\n"
        "  builtin compadd -A __hits \"$@\"\n"
        "  (( ${#__hits} )) && print -rl -- \"${__hits[@]}\" >> " +
        sh_quote(out.string()) +
        "\n"
        "  builtin compadd \"$@\"\n"
        "}\n";
    rc += "zle-line-init() { zle -U $'" + typed + "\\t\\x15exit\\n' }\n";
    rc += "zle -N zle-line-init\n";
    // The README's lines stand in the user's own ~/.zshrc, with the probes after them.
    write_file(readme() ? rc_file_ : zdot / ".zshrc", rc);

    auto e = env();
    if (!readme()) e["ZDOTDIR"] = zdot.string();
    const PtyResult r = run_in_pty({path, "-d", "-i"}, e, cwd(), kShellTimeout);
    Offered offered{lines_of(read_file(out), false), read_file(err)};
    if (read_file(reg) != "_quorvanta\n") offered.problems += "[not registered for quorvanta]";
    add_run_problems(offered, r.exit_code, r.timed_out);
    return offered;
  }

  // An interactive elvish (its editor module exists only there) whose rc file
  // evaluates the script and calls the registered arg-completer.
  Offered complete_elvish(const std::string& line, const std::string& path) {
    const fs::path out = files() / "elvish.out", err = files() / "elvish.err";
    for (const fs::path& p : {out, err}) fs::remove(p);
    std::string call = "$edit:completion:arg-completer['quorvanta']";
    for (const std::string& w : split_line(line)) call += " " + elvish_quote(w);
    const std::string load =
        readme() ? rc_ : "eval (slurp < " + elvish_quote(script_.string()) + ")\n";
    const std::string rc = "try {\n" + load + call + " | each {|c| echo $c[stem] } > " +
                           elvish_quote(out.string()) + "\n} catch e {\n  echo (to-string $e) > " +
                           elvish_quote(err.string()) + "\n}\nexit\n";
    // The README's line stands in the user's own rc.elv, inside the probe.
    const fs::path rc_file = readme() ? rc_file_ : files() / "rc.elv";
    write_file(rc_file, rc);
    std::vector<std::string> argv = {path};
    if (!readme()) argv.insert(argv.end(), {"-rc", rc_file.string()});
    const PtyResult r = run_in_pty(argv, env(), cwd(), kShellTimeout);
    Offered offered{lines_of(read_file(out), false), read_file(err)};
    if (r.terminal.find("deprecat") != std::string::npos) offered.problems += r.terminal;
    add_run_problems(offered, r.exit_code, r.timed_out);
    return offered;
  }

  std::string mode_;
  TempHome temp_;
  ProcessMark mark_;  // in every shell's environment
  fs::path script_;
  std::string rc_;  // README lines for the start-up file the probe writes itself
  fs::path rc_file_;
};

// ---------------------------------------------------------------------------
// Ending what a session started, and nothing else.

// Whether `pid` runs (one that ended and waits to be reaped does not).
bool running(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Each process follows a file in the test's folder, so its command line names
// the folder, as a pager someone opened there in another terminal does. What
// the test did not mark is spared; what it marked ends, and so does what that
// started or left behind, even with its environment cleared.
TEST(ProcessMarkTest, EndsWhatTheTestStartedAndSparesTheRest) {
  const std::string tail = find_program("tail").value_or("/usr/bin/tail");
  struct Case {
    const char* name;
    bool marked;
    std::string start;  // shell code that starts the follower, "$@"
    bool ends;
  } cases[] = {
      {"unmarked, in the test's session", false, "exec \"$@\"", false},
      {"unmarked, in a session of its own", false, "exec setsid -w \"$@\"", false},
      {"marked", true, "exec \"$@\"", true},
      {"started by a marked process, environment cleared", true, "env -i \"$@\" & wait", true},
      {"marked, detached into a session of its own", true, "exec setsid -f \"$@\"", true},
      {"detached by a marked process, environment cleared", true, "exec setsid -f env -i \"$@\"",
       true},
  };
  // Writes its id beside the file, then becomes `tail -f FILE`.
  const std::string follower = "echo $$ > \"$1.pid\"; exec \"$0\" -f \"$1\"";
  TempHome folder;
  ProcessMark mark;
  std::vector<std::unique_ptr<ChildProcess>> starters;
  std::vector<fs::path> followed;
  for (const Case& c : cases) {
    followed.push_back(folder.root() / ("case-" + std::to_string(followed.size())));
    write_file(followed.back(), "");
    RunOptions options;
    options.argv = {"/bin/sh", "-c", "exec >/dev/null 2>&1; " + c.start, "sh"};
    options.argv.insert(options.argv.end(),
                        {"/bin/sh", "-c", follower, tail, followed.back().string()});
    options.env = folder.env();
    if (c.marked) mark.add_to(options.env);
    starters.push_back(std::make_unique<ChildProcess>(options));
  }
  // The followers' ids, once each has become `tail`.
  std::vector<int> pids;
  for (const fs::path& file : followed) {
    const std::string command_line = tail + '\0' + "-f" + '\0' + file.string() + '\0';
    int pid = 0;
    const auto until = std::chrono::steady_clock::now() + HANG_GUARD;
    while (std::chrono::steady_clock::now() < until) {
      pid = std::atoi(read_file(file.string() + ".pid").c_str());
      if (pid > 0 && read_file("/proc/" + std::to_string(pid) + "/cmdline") == command_line) break;
      pid = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pids.push_back(pid);
  }

  end_marked_processes(mark);
  std::vector<bool> survived;
  for (int pid : pids) survived.push_back(pid > 0 && running(pid));
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (survived[i]) ::kill(pids[i], SIGKILL);
  }
  for (std::size_t i = 0; i < pids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    if (pids[i] == 0) {
      ADD_FAILURE() << "never started";
    } else {
      EXPECT_EQ(survived[i], !cases[i].ends);
    }
  }
}

// ---------------------------------------------------------------------------
// The trees.

// Help texts with what each shell would otherwise read as syntax, including
// attempts to run a command while the script loads or completes.
const std::string kNasty =
    "The app’s “image” — `touch PWNED1` $(touch PWNED2) ${HOME} $HOME [a|b] {c,d} (e) "
    "'q' \"dq\" \\ \\' ; & * ? ! # % ~ ^ 100% a:b:c <x> --not-an-option";

Arg global_option(const std::string& id, const std::string& long_name, char short_name) {
  Arg a = Arg::option(id, long_name, "VALUE").about(kNasty).make_global();
  if (short_name != 0) a.short_name = short_name;
  return a;
}

Command leaf(const std::string& name) {
  return Command(name).set_about(kNasty + " " + name);
}

// Shaped like the real tree: global options, nested commands, hidden aliases,
// a hidden command, options with and without values, possible values.
Command fixture_tree() {
  Command root("quorvanta");
  root.set_about(kNasty).set_version("0.1.1").require_subcommand();
  root.add_arg(global_option("profile", "profile", 0));
  root.add_arg(global_option("output", "output", 'o'));
  root.add_arg(Arg::flag("no_input", "no-input").about(kNasty).make_global());
  root.add_arg(Arg::flag("quiet", "quiet").short_('q').about(kNasty).make_global());

  root.add_subcommand(Command("auth")
                          .set_about(kNasty)
                          .subcommand(leaf("login").arg(Arg::flag("with_token", "with-token")))
                          .subcommand(leaf("logout"))
                          .subcommand(leaf("status")));
  root.add_subcommand(Command("workspace")
                          .set_about(kNasty)
                          .alias("ws")
                          .subcommand(leaf("list"))
                          .subcommand(leaf("create").arg(Arg::positional("name", "NAME"))));
  root.add_subcommand(
      Command("app")
          .set_about(kNasty)
          .alias("deployment")
          .subcommand(leaf("list").arg(Arg::option("project", "project", "PROJECT").about(kNasty)))
          .subcommand(leaf("deploy")
                          .arg(Arg::positional("id", "ID"))
                          .arg(Arg::option("image", "image", "IMAGE").short_('i').about(kNasty))
                          .arg(Arg::option("strategy", "strategy", "STRATEGY")
                                   .about(kNasty)
                                   .choices({"rolling", "recreate"})))
          .subcommand(leaf("logs").arg(Arg::positional("id", "ID"))));
  root.add_subcommand(Command("agent")
                          .set_about(kNasty)
                          .subcommand(leaf("proxy").arg(Arg::option("forward", "forward", "URL")))
                          .subcommand(leaf("send")));
  root.add_subcommand(leaf("api")
                          .arg(Arg::positional("method", "METHOD"))
                          .arg(Arg::positional("target", "TARGET"))
                          .arg(Arg::option("fields", "field", "FIELDS").short_('f').repeatable()));
  root.add_subcommand(
      Command("config")
          .set_about(kNasty)
          .subcommand(leaf("show"))
          .subcommand(Command("profile")
                          .set_about(kNasty)
                          .subcommand(leaf("list"))
                          .subcommand(leaf("use").arg(Arg::positional("name", "NAME")))));
  root.add_subcommand(Command("git")
                          .set_about(kNasty)
                          .subcommand(leaf("setup"))
                          .subcommand(leaf("clone"))
                          .subcommand(leaf("credential-helper").hide()));
  root.add_subcommand(leaf("completion")
                          .arg(Arg::positional("shell", "SHELL")
                                   .choices({"bash", "elvish", "fish", "powershell", "zsh"})));
  return root;
}

struct Query {
  std::string line;  // what was typed before TAB
  Words expected;
};

const Words kRootCommands = {"agent",  "api", "app",  "auth",     "completion",
                             "config", "git", "help", "workspace"};
const Words kRootOptions = {"--help",    "-h",      "--no-input", "--output",  "-o",
                            "--profile", "--quiet", "-q",         "--version", "-V"};
const Words kShells = {"bash", "elvish", "fish", "powershell", "zsh"};

const std::vector<Query> kFixtureQueries = {
    {"quorvanta a", {"agent", "api", "app", "auth"}},
    {"quorvanta ", kRootCommands},
    {"quorvanta app ", {"deploy", "help", "list", "logs"}},
    // A hidden alias is followed, never offered.
    {"quorvanta deployment ", {"deploy", "help", "list", "logs"}},
    {"quorvanta ws ", {"create", "help", "list"}},
    {"quorvanta git ", {"clone", "help", "setup"}},
    {"quorvanta config profile ", {"help", "list", "use"}},
    {"quorvanta help ",
     {"agent", "api", "app", "auth", "completion", "config", "git", "workspace"}},
    {"quorvanta help app ", {"deploy", "list", "logs"}},
    {"quorvanta help ws ", {"create", "list"}},
    {"quorvanta -", kRootOptions},
    {"quorvanta app deploy --",
     {"--help", "--image", "--no-input", "--output", "--profile", "--quiet", "--strategy"}},
    {"quorvanta app deploy -i", {"-i"}},
    {"quorvanta completion ", kShells},
    {"quorvanta completion z", {"zsh"}},
    // Option values are not commands: the walk skips them.
    {"quorvanta --profile app ", kRootCommands},
    {"quorvanta -o json app ", {"deploy", "help", "list", "logs"}},
    {"quorvanta --output=json app ", {"deploy", "help", "list", "logs"}},
    {"quorvanta app deploy x --strategy ", {"recreate", "rolling"}},
    {"quorvanta app deploy --strategy r", {"recreate", "rolling"}},
    {"quorvanta app deploy --strategy=r", {"recreate", "rolling"}},
    // After "--" only positional values follow; the working directory is empty.
    {"quorvanta config -- ", {}},
};

class CompletionShellsTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    session_.emplace(GetParam());
    auto found = find_program(session_->program());
    if (!found) {
      if (in_ci()) FAIL() << session_->program() << " is not installed (scripts/install-deps)";
      GTEST_SKIP() << session_->program()
                   << " is not installed; run scripts/install-deps to test its completion";
    }
    path_ = *found;
  }

  Offered complete(const std::string& line) {
    Offered offered = session_->complete(line, path_);
    EXPECT_EQ(offered.problems, "") << line;
    return offered;
  }

  std::optional<ShellSession> session_;
  std::string path_;
};

TEST_P(CompletionShellsTest, CompletesTheTreeAndLoadsHostileHelpTexts) {
  session_->install(fixture_tree());
  for (const Query& q : kFixtureQueries) {
    EXPECT_EQ(complete(q.line).words, q.expected) << "line: \"" << q.line << "\"";
  }
  EXPECT_TRUE(fs::is_empty(session_->cwd())) << "a help text ran a command";
}

TEST_P(CompletionShellsTest, CompletesTheRealDefinition) {
  // The binary prints the script; output format and quiet change nothing.
  TempHome home;
  auto plain = run_cli(home, {"completion", session_->program()});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  auto flagged = run_cli(home, {"completion", session_->program(), "-o", "json", "--quiet"});
  EXPECT_EQ(flagged.exit_code, 0);
  EXPECT_EQ(flagged.out, plain.out);
  session_->install_text(plain.out);
  EXPECT_EQ(complete("quorvanta a").words, (Words{"agent", "api", "app", "auth"}));
  EXPECT_EQ(complete("quorvanta ").words,
            (Words{"agent", "api", "app", "auth", "build", "ci", "completion", "config", "email",
                   "git", "help", "logs", "org", "project", "workspace"}));
  EXPECT_EQ(complete("quorvanta -").words, kRootOptions);
  EXPECT_EQ(complete("quorvanta completion ").words, kShells);
  EXPECT_EQ(complete("quorvanta -o json --profile x c").words,
            (Words{"ci", "completion", "config"}));
  // `git credential-helper` is hidden.
  EXPECT_EQ(complete("quorvanta git ").words, (Words{"clone", "help", "setup"}));
  const Words workspace = complete("quorvanta workspace ").words;
  EXPECT_FALSE(workspace.empty());
  EXPECT_EQ(complete("quorvanta ws ").words, workspace);
  const Words app = complete("quorvanta app ").words;
  EXPECT_FALSE(app.empty());
  EXPECT_EQ(complete("quorvanta deployment ").words, app);
  EXPECT_TRUE(app.count("deploy") && app.count("list")) << "app sub-commands";
  EXPECT_TRUE(complete("quorvanta app deploy --").words.count("--image"));
}

// A fresh home, the README's lines for the shell as written, then TAB after
// "quorvanta a" in that shell.
class ReadmeCompletionTest : public CompletionShellsTest {};

TEST_P(ReadmeCompletionTest, ReadmeLinesWorkOnAFreshAccount) {
  if (session_->program() == "bash" && !fs::exists(ShellSession::kBashCompletionLoader)) {
    if (in_ci()) FAIL() << "bash-completion is not installed (scripts/install-deps --test)";
    GTEST_SKIP() << "bash-completion is not installed";
  }
  const std::vector<ReadmeBlock> blocks = readme_blocks_for(session_->program());
  ASSERT_FALSE(blocks.empty()) << "README.md has no " << session_->program() << " lines";
  EXPECT_EQ(session_->follow(blocks, path_), "");
  EXPECT_EQ(complete("quorvanta a").words, (Words{"agent", "api", "app", "auth"}));
}

INSTANTIATE_TEST_SUITE_P(Readme, ReadmeCompletionTest,
                         ::testing::Values("bash-readme", "zsh-readme", "fish-readme",
                                           "elvish-readme"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

INSTANTIATE_TEST_SUITE_P(Shells, CompletionShellsTest,
                         ::testing::Values("bash", "fish", "zsh-source", "zsh-fpath", "elvish"),
                         [](const auto& info) {
                           std::string name = info.param;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace quorvanta::test
