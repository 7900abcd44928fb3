#pragma once

#include <sys/types.h>

// Runs a program as a child process for end-to-end tests: argv, environment
// and stdin in; stdout, stderr and exit code out.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/hang_guard.hpp"

namespace quorvanta::test {

struct RunResult {
  int exit_code = -1;  // the exit status, 128 + signal number, or -1 when timed out
  std::string out;
  std::string err;
  // Still running at RunOptions::timeout: killed, and the test failed as timed out.
  bool timed_out = false;
  // With RunOptions::memory_limit_kib: the child's largest resident set, as
  // sampled every few milliseconds, and whether it was killed for passing the limit.
  long peak_rss_kib = 0;
  bool over_memory_limit = false;
};

struct RunOptions {
  std::vector<std::string> argv;           // argv[0] is the program path
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::optional<std::string> stdin_text;   // none: stdin is /dev/null (or stdin_path)
  std::optional<std::string> stdin_path;   // stdin read from this file (e.g. /dev/zero)
  std::optional<std::string> stdout_path;  // redirect stdout to this file (e.g. /dev/full)
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout = HANG_GUARD;
  // The child is killed once its resident set passes this, so that a run
  // that would exhaust memory fails the test instead of the machine.
  std::optional<long> memory_limit_kib;
};

RunResult run_process(const RunOptions& options);

// The processes of process group `group` that have not ended (a zombie has).
std::vector<int> live_processes_in_group(int group);

// Marks the processes a test starts, so that they, and only they, can be
// ended with the test: an environment entry with a value of its own, which
// whatever they start inherits. While a mark lives, the test process also
// adopts what its children leave behind when they end, so a daemon that
// detached and cleared its environment (elvish's) is found all the same.
class ProcessMark {
 public:
  static constexpr const char* NAME = "QUORVANTA_TEST_RUN";

  ProcessMark();
  ~ProcessMark();
  ProcessMark(const ProcessMark&) = delete;
  ProcessMark& operator=(const ProcessMark&) = delete;

  // Puts the mark into the environment of a process about to be started.
  void add_to(std::map<std::string, std::string>& env) const;
  // The live processes the mark finds: those whose environment holds it,
  // the test's children outside its session that came after the mark (what
  // it adopted, and a pty it runs meanwhile), and what any of those started.
  std::vector<int> processes() const;

 private:
  std::string value_;
  std::vector<int> children_before_;  // ours outside our session when the mark was made
};

// Kills (SIGKILL) the processes `mark` finds and waits until they are gone:
// nothing a test started outlives it, or writes into its folder once that is
// removed. Nothing else is touched, not even a process naming that folder.
void end_marked_processes(const ProcessMark& mark);

// A child that runs while the test goes on (a long-running command): its
// output is collected in the background until it exits or the timeout of
// its options passes (then it is killed).
class ChildProcess {
 public:
  explicit ChildProcess(const RunOptions& options);
  ~ChildProcess();  // kills a child that is still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Sends the signal to the child alone, not to its process group.
  void signal(int signal_number);
  // The child's process id, which is also its process group's.
  int pid() const { return pid_; }
  // Standard error so far.
  std::string err() const;
  // Whether the child has exited (and wait() would return at once).
  bool ended() const;
  // Waits for the exit (or the timeout) and returns everything; a child that
  // was killed at the timeout fails the test, named as timed out.
  RunResult wait();

 private:
  struct State;
  static void collect(State& state, int pid, const std::string& input, bool feed_stdin,
                      bool discard_stdout, std::chrono::steady_clock::time_point deadline,
                      std::optional<long> memory_limit_kib, int out_fd, int err_fd, int in_fd);

  std::shared_ptr<State> state_;
  int pid_ = -1;
  std::thread collector_;
};

// A fresh HOME with XDG_CONFIG_HOME and XDG_CACHE_HOME inside it, removed on destruction.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path config_dir() const { return root_ / "config" / "quorvanta"; }
  std::filesystem::path cache_dir() const { return root_ / "cache" / "quorvanta"; }
  // A minimal environment pointing at this home (PATH kept, no QUORVANTA_* leaking in).
  std::map<std::string, std::string> env() const;

 private:
  std::filesystem::path root_;
};

// Runs the built quorvanta binary with `args` in `home`'s environment plus `extra_env`.
RunResult run_cli(const TempHome& home, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra_env = {},
                  std::optional<std::string> stdin_text = std::nullopt);

// argv as one line, long arguments cut, for a test's failure message.
std::string describe_command(const std::vector<std::string>& argv);
// Fails the current test: `command` ran past `timeout` and was killed.
void report_time_out(const std::string& command, std::chrono::milliseconds timeout,
                     const std::string& err);

// The path of the quorvanta binary under test.
std::string cli_binary();

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& text);
// The permission bits of `path` (0 when it cannot be examined).
unsigned file_mode(const std::filesystem::path& path);

// Takes one byte of the file open as `fd` as the program's own locks are
// taken (a lock of the open file description, F_OFD_SETLK): `type` F_RDLCK
// or F_WRLCK, without waiting. False where it is held or cannot be taken.
bool take_byte(int fd, off_t byte, short type);

// True when running in CI: a missing peer must fail rather than skip.
bool in_ci();

}  // namespace quorvanta::test
