/*
 * Starts programs for end-to-end tests and finds what they leave running. ChildProcess spawns with
 * posix_spawnp, with each stream on a pipe or file, and a collector thread drains the pipes into a
 * mutex-guarded State it shares with the test thread, which reads it through err(), ended() and
 * wait(); run_process and run_cli are the blocking forms. ProcessMark combines an environment
 * entry with child-subreaper adoption to find a test's processes, which end_marked_processes stops
 * and then kills. TempHome, the file helpers and cli_binary set up the environment and paths those
 * runs use.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/child_watch.hpp"
#include "platform/process.hpp"

namespace quorvanta::test {

namespace {

void set_nonblocking(int fd) {
  // Adds O_NONBLOCK to the existing status flags, so a read or write returns EAGAIN instead of
  // stalling the collector loop while another stream has data.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The largest resident set the process has had so far ("VmHWM" in
// /proc/PID/status), 0 when unknown. The rusage of wait4 cannot serve: a
// spawned child's maximum starts at the test process's own.
long peak_resident_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // strtol skips the whitespace after the six-character prefix and stops at the unit: "VmHWM:
    // 1234 kB" gives 1234.
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  // An unreadable file or a missing line gives 0, which never lowers a peak that callers keep with
  // std::max.
  return 0;
}

}  // namespace

std::string describe_command(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& arg : argv) {
    if (!text.empty()) text += ' ';
    // An argument over 80 characters keeps its first 77 plus "...", so the shortened one is
    // exactly 80 long.
    text += arg.size() > 80 ? arg.substr(0, 77) + "..." : arg;
  }
  return text;
}

void report_time_out(const std::string& command, std::chrono::milliseconds timeout,
                     const std::string& err) {
  // The timeout is truncated to whole seconds, so 1500 ms is reported as 1 s; ADD_FAILURE lets the
  // test go on.
  ADD_FAILURE() << "timed out: `" << command << "` was still running after "
                << std::chrono::duration_cast<std::chrono::seconds>(timeout).count()
                << " s and was killed; its standard error so far:\n"
                << err;
}

// Held through a shared_ptr that the collector thread also owns, so it outlives whichever side
// finishes last; every field both sides touch is read or written under the mutex.
struct ChildProcess::State {
  std::mutex mutex;
  RunResult result;
  std::string command;  // for the report of a time-out
  std::chrono::milliseconds timeout{};
  bool ended = false;  // the child has exited and its result is complete
};

ChildProcess::ChildProcess(const RunOptions& options) : state_(std::make_shared<State>()) {
  state_->command = describe_command(options.argv);
  state_->timeout = options.timeout;
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // All pipes are close-on-exec, so the child keeps only the ends dup2 gives it; a stray inherited
  // write end would keep a read end from ever reaching end of file.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin_text takes precedence over stdin_path, and without either the child reads an empty
  // stdin.
  if (options.stdin_text) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  } else if (options.stdin_path) {
    posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path->c_str(), O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdout_path) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdout_path->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  // Standard error is always piped, whatever stdout does, so err() and the time-out report always
  // have it.
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  // The child starts with default signal dispositions and its own process group.
  platform::ChildSpawnAttributes attributes(POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's pid its group id, so kill(-pid) reaches the child and whatever stays
  // in its group, and nothing of the test's own.
  posix_spawnattr_setpgroup(attributes.get(), 0);

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // posix_spawnp takes non-const char pointers, so the arguments are copied into strings this
  // function owns.
  std::vector<std::string> argv_copy = options.argv;
  std::vector<char*> argv;
  for (auto& s : argv_copy) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid;
  // posix_spawnp reports failure through its return value, not errno, which is why rc is passed to
  // strerror.
  int rc = posix_spawnp(&pid, argv[0], &actions, attributes.get(), argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends here, so the read ends reach end of file once the child and
  // its inheritors close theirs.
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(in_pipe[0]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    close(in_pipe[1]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }

  pid_ = pid;
  // The input is captured by value because the options need not outlive the constructor.
  const std::string input = options.stdin_text.value_or("");
  const bool feed_stdin = options.stdin_text.has_value();
  const bool discard_stdout = options.stdout_path.has_value();
  // The deadline starts only after the spawn, so the time spent preparing it is not counted.
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  // From here the thread owns both read ends and the stdin write end; the constructor never closes
  // them.
  collector_ = std::thread([state = state_, pid, input, feed_stdin, discard_stdout, deadline,
                            limit = options.memory_limit_kib, out_read = out_pipe[0],
                            err_read = err_pipe[0], in_write = in_pipe[1]] {
    collect(*state, pid, input, feed_stdin, discard_stdout, deadline, limit, out_read, err_read,
            in_write);
  });
}

ChildProcess::~ChildProcess() {
  // Still joinable means wait() was never called: killing the group makes the pipes close, so
  // collect finishes and the join returns.
  if (collector_.joinable()) {
    kill(-pid_, SIGKILL);
    collector_.join();
  }
}

void ChildProcess::signal(int signal_number) {
  // A positive pid targets the child alone; its other group members are not signalled.
  kill(pid_, signal_number);
}

std::string ChildProcess::err() const {
  std::lock_guard lock(state_->mutex);
  // Returned as a copy made under the lock, since the collector may be appending at that moment.
  return state_->result.err;
}

bool ChildProcess::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

RunResult ChildProcess::wait() {
  // Joining first makes the result complete; the time-out is reported on the caller's thread, once
  // for each call to wait().
  if (collector_.joinable()) collector_.join();
  std::lock_guard lock(state_->mutex);
  if (state_->result.timed_out) {
    report_time_out(state_->command, state_->timeout, state_->result.err);
  }
  return state_->result;
}

void ChildProcess::collect(State& state, int pid, const std::string& input, bool feed_stdin,
                           bool discard_stdout, std::chrono::steady_clock::time_point deadline,
                           std::optional<long> memory_limit_kib, int out_fd, int err_fd,
                           int in_fd) {
  std::size_t written = 0;
  bool timed_out = false;
  bool over_memory_limit = false;
  long peak_kib = 0;
  // Without input, the write end closes at once, so the child reads end of file immediately rather
  // than waiting.
  if (!feed_stdin || input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    set_nonblocking(in_fd);
  }
  set_nonblocking(out_fd);
  set_nonblocking(err_fd);
  // With stdout sent to a file, this pipe carries nothing the test needs, and closing its read end
  // lets the loop end on stderr alone.
  if (discard_stdout) {
    close(out_fd);
    out_fd = -1;
  }

  char buf[65536];
  // Only the output streams keep the loop going; input not yet written when both close is dropped.
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The whole group is killed, so a grandchild holding a pipe open cannot keep the loop alive.
    if (left.count() <= 0) {
      timed_out = true;
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // A memory limit is watched every few milliseconds: memory can grow fast.
    const long wait_ms = std::min<long>(left.count(), memory_limit_kib ? 5 : 1000);
    int ready = poll(fds, n, static_cast<int>(wait_ms));
    // EINTR just repeats the loop with a freshly computed time left; any other poll error ends
    // collection.
    if (ready < 0 && errno != EINTR) break;
    // Sampled after every poll, whether or not a stream was ready, so the 5 ms wait sets how often
    // the limit is checked.
    if (memory_limit_kib) {
      peak_kib = std::max(peak_kib, peak_resident_kib(pid));
      if (peak_kib > *memory_limit_kib) {
        over_memory_limit = true;
        kill(-pid, SIGKILL);
        break;
      }
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // The stdin descriptor is told apart by value before any read, since poll reports it ready
      // for writing, not reading.
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A write error other than EAGAIN abandons the rest of the input by counting it all as
        // written, which closes the pipe below.
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      // A hang-up or error on a stream also lands here, where read then returns 0 or fails.
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        // The lock is taken for each chunk, so err() sees partial output while the child still
        // runs.
        std::lock_guard lock(state.mutex);
        (fds[i].fd == out_fd ? state.result.out : state.result.err)
            .append(buf, static_cast<std::size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        if (fds[i].fd == out_fd) {
          close(out_fd);
          out_fd = -1;
        } else {
          close(err_fd);
          err_fd = -1;
        }
      }
    }
  }
  // After a break some descriptors may still be open; each one still open is closed exactly once
  // here.
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  if (in_fd >= 0) close(in_fd);

  int status = 0;
  while (true) {
    if (memory_limit_kib) peak_kib = std::max(peak_kib, peak_resident_kib(pid));
    // After our own SIGKILL a blocking wait is certain to return; otherwise the outputs may have
    // closed while the child still runs, so it is polled every 2 ms up to the deadline.
    pid_t w = waitpid(pid, &status, timed_out || over_memory_limit ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    // The child outlived the deadline after closing its outputs: it is killed and then waited for
    // in blocking mode.
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    usleep(2000);
  }
  std::lock_guard lock(state.mutex);
  state.ended = true;
  state.result.timed_out = timed_out;
  state.result.over_memory_limit = over_memory_limit;
  state.result.peak_rss_kib = peak_kib;
  // A child ended by SIGTERM (15) gives 143, as a shell reports it; a stop or other status leaves
  // the default -1.
  if (timed_out)
    state.result.exit_code = -1;  // the kill was ours: no exit of the program's
  else if (WIFEXITED(status))
    state.result.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    state.result.exit_code = 128 + WTERMSIG(status);
}

RunResult run_process(const RunOptions& options) {
  // wait() joins the collector before the temporary is destroyed, so the destructor's kill is
  // skipped.
  return ChildProcess(options).wait();
}

namespace {

// Every process in /proc (none when it cannot be listed), read in one place.
std::vector<platform::ProcessEntry> process_table() {
  // A table that cannot be read gives an empty list, so every finder below then finds nothing.
  return platform::all_processes().value_or(std::vector<platform::ProcessEntry>{});
}

// While a mark lives this process is a child subreaper: what the processes
// it started leave behind when they end (a daemon that detached) comes to
// it rather than to init, and can still be told from the rest of the machine.
std::mutex subreaper_mutex;
// Counts the ProcessMarks alive in any thread: the first one turns subreaping on and the last one
// turns it off.
int marks_alive = 0;
// Set only when the marks themselves turned subreaping on, so a process that was a subreaper
// already stays one.
bool subreaper_set_by_marks = false;

// The processes of ours outside our session: the ptys we run, and what we adopted.
std::vector<int> children_outside_session(const std::vector<platform::ProcessEntry>& table) {
  // A process made session leader by forkpty or setsid, and an orphan adopted through subreaping,
  // both have this process as parent and another session.
  const int self = ::getpid(), own_session = ::getsid(0);
  std::vector<int> children;
  for (const platform::ProcessEntry& p : table) {
    if (p.parent == self && p.session != own_session) children.push_back(p.pid);
  }
  return children;
}

bool holds(const std::vector<int>& pids, int pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// Whether the process's environment holds `entry` (NAME=VALUE) whole; one
// whose environment cannot be read does not.
bool environment_holds(int pid, const std::string& entry) {
  // The environ file holds NUL-terminated entries, and a process whose file cannot be read gives
  // an empty string.
  const std::string environment = read_file("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    // compare with a length matches only an entry of equal length, so "X=ab" does not match
    // "X=abc".
    if (environment.compare(start, end - start, entry) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

ProcessMark::ProcessMark() {
  std::random_device random;
  char value[33];
  // Four 32-bit values as eight hex digits each fill 32 characters plus the terminator, which is
  // the 33 reserved.
  std::snprintf(value, sizeof value, "%08x%08x%08x%08x", random(), random(), random(), random());
  value_ = value;
  std::lock_guard lock(subreaper_mutex);
  if (marks_alive++ == 0) {
    int already = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &already);
    subreaper_set_by_marks = !already && ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
  }
  // The snapshot lets processes() count only children outside the session that appear after the
  // mark.
  children_before_ = children_outside_session(process_table());
}

ProcessMark::~ProcessMark() {
  std::lock_guard lock(subreaper_mutex);
  if (--marks_alive == 0 && subreaper_set_by_marks) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    subreaper_set_by_marks = false;
  }
}

void ProcessMark::add_to(std::map<std::string, std::string>& env) const {
  // Replaces any value already under that name.
  env[NAME] = value_;
}

std::vector<int> ProcessMark::processes() const {
  const std::vector<platform::ProcessEntry> table = process_table();
  const std::string entry = std::string(NAME) + "=" + value_;
  const int self = ::getpid();
  std::vector<int> adopted;
  // Children outside the session that were not there at construction, whether adopted or a pty
  // started since.
  for (int pid : children_outside_session(table)) {
    if (!holds(children_before_, pid)) adopted.push_back(pid);
  }
  std::vector<int> found = adopted;
  for (const platform::ProcessEntry& p : table) {
    // The test process itself is left out, so end_marked_processes never signals the test.
    if (p.pid != self && !holds(found, p.pid) && environment_holds(p.pid, entry)) {
      found.push_back(p.pid);
    }
  }
  // What those started, though the mark may no longer show: a browser
  // writes its helpers' titles over their environment.
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const platform::ProcessEntry& p : table) {
      if (p.parent == found[i] && p.pid != self && !holds(found, p.pid)) found.push_back(p.pid);
    }
  }
  std::vector<int> live;
  // Zombies are dropped; only an adopted zombie is reaped here, since this process is now its
  // parent.
  for (const platform::ProcessEntry& p : table) {
    if (!holds(found, p.pid)) continue;
    if (p.state != 'Z') {
      live.push_back(p.pid);
    } else if (holds(adopted, p.pid)) {
      ::waitpid(p.pid, nullptr, WNOHANG);  // nobody else waits for what we adopted
    }
  }
  return live;
}

std::vector<int> live_processes_in_group(int group) {
  std::vector<int> live;
  for (const platform::ProcessEntry& p : process_table()) {
    // A zombie still carries its group, so state 'Z' is what separates the ended from the live.
    if (p.group == group && p.state != 'Z') live.push_back(p.pid);
  }
  return live;
}

void end_marked_processes(const ProcessMark& mark) {
  const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
  std::vector<int> stopped, killed;
  for (;;) {
    const std::vector<int> found = mark.processes();
    // One killed may still be on its way out, its environment already gone.
    std::vector<int> left = found;
    for (const platform::ProcessEntry& p : process_table()) {
      if (p.state != 'Z' && holds(killed, p.pid) && !holds(left, p.pid)) left.push_back(p.pid);
    }
    // Returns only when nothing found and nothing killed is still alive.
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::string pids;
      for (int pid : left) pids += " " + std::to_string(pid);
      ADD_FAILURE() << "processes marked " << ProcessMark::NAME << " outlived SIGKILL:" << pids;
      return;
    }
    // All are stopped before any is killed: one killed while its child
    // starts would leave that child to be found by nothing.
    bool all_stopped = true;
    for (int pid : found) {
      if (holds(stopped, pid)) continue;
      ::kill(pid, SIGSTOP);
      stopped.push_back(pid);
      all_stopped = false;
    }
    if (all_stopped) {
      for (int pid : found) {
        ::kill(pid, SIGKILL);
        if (!holds(killed, pid)) killed.push_back(pid);
      }
    }
    // Each pass rereads /proc after a 10 ms pause, until nothing is left or the hang guard
    // expires.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TempHome::TempHome() {
  // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvanta-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
}

TempHome::~TempHome() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind.
  std::filesystem::remove_all(root_, ec);
}

std::map<std::string, std::string> TempHome::env() const {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("PATH");
  // A fallback search path for when the test run has no PATH.
  env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = root_.string();
  env["XDG_CONFIG_HOME"] = (root_ / "config").string();
  env["XDG_CACHE_HOME"] = (root_ / "cache").string();
  env["NO_PROXY"] = "127.0.0.1,localhost";
  env["LANG"] = "C.UTF-8";
  // Leak checks stay on; keep sanitizer settings the test run was given.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    // Only the sanitizer variables that are set are copied, so the child gets no empty ones.
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  return env;
}

bool take_byte(int fd, off_t byte, short type) {
  // Zeroing the struct leaves l_pid at 0, which F_OFD_SETLK requires.
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  // Locks of an open file description also conflict with those of another descriptor that this
  // same process opened on the file, unlike process-owned locks.
  return ::fcntl(fd, F_OFD_SETLK, &range) == 0;
}

std::string cli_binary() {
  // The environment variable overrides the build-time path, and the bare name, looked up on PATH,
  // is the last resort.
  if (const char* p = std::getenv("QUORVANTA_TEST_BIN")) return p;
#ifdef QUORVANTA_BIN
  return QUORVANTA_BIN;
#else
  return "quorvanta";
#endif
}

RunResult run_cli(const TempHome& home, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& extra_env,
                  std::optional<std::string> stdin_text) {
  RunOptions options;
  options.argv.push_back(cli_binary());
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = home.env();
  // An entry in extra_env replaces the home's entry of the same name.
  for (const auto& [k, v] : extra_env) options.env[k] = v;
  options.stdin_text = std::move(stdin_text);
  return run_process(options);
}

std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  // Missing parent folders are made first; create_directories throws if that fails.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the type: 0100644
  // gives 0644.
  return st.st_mode & 07777;
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  // Set but empty counts as not in CI.
  return ci != nullptr && *ci != '\0';
}

}  // namespace quorvanta::test
