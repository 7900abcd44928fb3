#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace quorvanta::platform {

namespace {

std::string system_text(int err) {
  return std::system_category().message(err);
}

}  // namespace

ChildSpawnAttributes::ChildSpawnAttributes(short extra_flags) {
  posix_spawnattr_init(&attr_);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr_, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
  posix_spawnattr_setflags(
      &attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
}

ChildSpawnAttributes::~ChildSpawnAttributes() {
  posix_spawnattr_destroy(&attr_);
}

std::optional<std::string> executable_path() {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string ChildExit::describe() const {
  if (code) return std::to_string(*code);
  return "signal " + std::to_string(signal);
}

namespace {

// The child's argument vector: `program`, then `args`. The pointers point
// into `words`.
std::vector<char*> argument_vector(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

std::vector<std::string> words_of(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

// ---- our children end with us ------------------------------------------------------
//
// A signal that ends us reaches our children by itself only when it is sent
// to the whole process group, as a terminal's Ctrl-C is. Sent to us alone
// (`kill PID`, a supervisor, a CI runner), its default action would end us at
// once and leave git cloning on. So while a child runs these signals are
// caught: every process our children started gets the same signal, a moment
// to clean up (git removes a half-made clone), then SIGKILL, and once none
// is left we end by that signal, as we would have without children.
//
// Children stay in our process group, so that a terminal's Ctrl-C still
// reaches them directly and git can prompt on the terminal.

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr auto ENDING_GRACE = std::chrono::seconds(3);
// How often the ending looks whether our descendants are gone: those that
// are not our children cannot be waited for, and this runs only on the way out.
constexpr auto ENDING_LOOK = std::chrono::milliseconds(10);

// The first ending signal caught; 0 while there is none.
std::atomic<int> ending_signal{0};
// Written to when an ending signal is caught, never read: once readable it
// stays readable, so every wait for a child wakes.
int wake_fds[2] = {-1, -1};

// Async-signal-safe.
void note_ending_signal(int sig) {
  const int saved = errno;
  int none = 0;
  ending_signal.compare_exchange_strong(none, sig);
  const char byte = 0;
  [[maybe_unused]] ssize_t written = ::write(wake_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

std::vector<ProcessEntry> all_processes() {
  std::vector<ProcessEntry> entries;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return entries;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat_file(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat_file, line)) continue;
    // "pid (name) state ppid pgrp session ...": the name may hold anything,
    // so the fields are counted from its last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    ProcessEntry process;
    process.pid = static_cast<pid_t>(pid);
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d %d", &process.state, &process.parent,
                    &process.group, &process.session) != 4) {
      continue;
    }
    entries.push_back(process);
  }
  ::closedir(proc);
  return entries;
}

namespace {

// The processes we started and what they started in turn, still running.
// A daemon that went off into a session of its own is left alone, as a
// terminal's hang-up would leave it.
std::vector<pid_t> live_descendants() {
  const std::vector<ProcessEntry> processes = all_processes();
  const pid_t session = ::getsid(0);
  std::vector<pid_t> parents = {::getpid()};
  std::vector<pid_t> found;
  for (std::size_t i = 0; i < parents.size(); ++i) {
    for (const ProcessEntry& process : processes) {
      if (process.parent != parents[i] || process.session != session) continue;
      if (process.state == 'Z') continue;  // ended; its parent reaps it
      parents.push_back(process.pid);
      found.push_back(process.pid);
    }
  }
  return found;
}

void reap_ended_children() {
  int status = 0;
  while (::waitpid(-1, &status, WNOHANG) > 0) {
  }
}

[[noreturn]] void end_by(int sig) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(sig, &default_action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

// Passes `sig` on to every descendant, kills those still there after the
// grace, reaps our own, and ends the process by `sig`. Another thread that
// gets here too waits for that end.
[[noreturn]] void end_with_children(int sig) {
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) {
    for (;;) ::pause();
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  std::set<pid_t> told;
  for (;;) {
    reap_ended_children();
    const std::vector<pid_t> descendants = live_descendants();
    const auto waited = Clock::now() - start;
    // A process stuck in the kernel outlives even SIGKILL for a while: we
    // do not wait for it forever.
    if (descendants.empty() || waited >= 2 * ENDING_GRACE) break;
    for (pid_t pid : descendants) {
      if (waited >= ENDING_GRACE) {
        ::kill(pid, SIGKILL);
      } else if (told.insert(pid).second) {
        ::kill(pid, sig);
      }
    }
    std::this_thread::sleep_for(ENDING_LOOK);
  }
  end_by(sig);
}

[[noreturn]] void end_with_children() {
  end_with_children(ending_signal.load());
}

// Catches the ending signals while at least one child runs (where nobody
// else handles or ignores them), and makes us the reaper of what our children
// leave behind, so that a helper whose parent ended is still ours to end.
class ChildWatch {
 public:
  ChildWatch() {
    std::lock_guard lock(mutex_);
    if (watchers_++ > 0) return;
    static std::once_flag wake_made;
    std::call_once(wake_made, [] {
      if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds[0] = wake_fds[1] = -1;
    });
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
      struct sigaction previous {};
      if (::sigaction(ENDING_SIGNALS[i], nullptr, &previous) != 0) continue;
      if (previous.sa_handler != SIG_DFL || (previous.sa_flags & SA_SIGINFO) != 0) continue;
      struct sigaction action {};
      action.sa_handler = note_ending_signal;
      action.sa_flags = SA_RESTART;
      sigemptyset(&action.sa_mask);
      installed_[i] = ::sigaction(ENDING_SIGNALS[i], &action, nullptr) == 0;
    }
  }

  ~ChildWatch() {
    {
      std::lock_guard lock(mutex_);
      if (--watchers_ == 0) {
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        for (std::size_t i = 0; i < std::size(ENDING_SIGNALS); ++i) {
          if (installed_[i]) ::sigaction(ENDING_SIGNALS[i], &default_action, nullptr);
          installed_[i] = false;
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
      }
    }
    // A signal caught while the child ran is acted on now; one that comes
    // after the handlers are gone ends us by itself.
    if (ending_signal.load() != 0) end_with_children();
  }

  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

 private:
  static inline std::mutex mutex_;
  static inline int watchers_ = 0;
  static inline bool installed_[std::size(ENDING_SIGNALS)] = {};
};

// Returns once the child `pid` has ended (not yet reaped); a caught ending
// signal ends us here, with the child.
void await_end(pid_t pid) {
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd fds[2] = {{wake_fds[0], POLLIN, 0}, {pidfd, POLLIN, 0}};
  for (;;) {
    // Without a pidfd (an older kernel) the child is looked at now and then.
    const int ready = ::poll(fds, 2, pidfd >= 0 ? -1 : 50);
    if (ending_signal.load() != 0) end_with_children();
    if (ready < 0 && errno != EINTR) break;  // the blocking wait still ends it
    if (pidfd >= 0) {
      if (ready > 0 && fds[1].revents != 0) break;
      continue;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == pid) {
      break;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

std::expected<ChildExit, std::string> wait_for(pid_t pid) {
  await_end(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_text(errno));
  }
  ChildExit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

// Both ends of a pipe, closed when destroyed.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(std::exchange(read, -1));
  }
  void close_write() {
    if (write >= 0) ::close(std::exchange(write, -1));
  }
};

// Reads both pipes to their ends, keeping up to `max_bytes` of each.
std::expected<void, std::string> drain(Pipe& out_pipe, std::string& out, Pipe& err_pipe,
                                       std::string& err, std::size_t max_bytes) {
  char buffer[65536];
  while (out_pipe.read >= 0 || err_pipe.read >= 0) {
    pollfd fds[3] = {
        {out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}, {wake_fds[0], POLLIN, 0}};
    const int ready = ::poll(fds, 3, -1);
    if (ending_signal.load() != 0) end_with_children();
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    const std::pair<Pipe*, std::string*> streams[2] = {{&out_pipe, &out}, {&err_pipe, &err}};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto [pipe, text] = streams[i];
      const ssize_t n = ::read(pipe->read, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pipe->close_read();
        continue;
      }
      const std::size_t room = max_bytes - std::min(max_bytes, text->size());
      text->append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  return {};
}

}  // namespace

std::expected<ChildExit, std::string> run_inherited(const std::string& program,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> words = words_of(program, args);
  std::vector<char*> argv = argument_vector(words);

  ChildWatch watch;
  ChildSpawnAttributes attributes;
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (err != 0) return std::unexpected(system_text(err));
  return wait_for(pid);
}

std::expected<ChildOutput, std::string> run_captured(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     std::size_t max_bytes) {
  std::vector<std::string> words = words_of(program, args);
  std::vector<char*> argv = argument_vector(words);

  Pipe out_pipe, err_pipe;
  for (Pipe* pipe : {&out_pipe, &err_pipe}) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    pipe->read = ends[0];
    pipe->write = ends[1];
  }
  ChildWatch watch;
  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
    return std::unexpected(system_text(err));
  }
  // dup2 clears close-on-exec on the copy: the child keeps only fds 1 and 2.
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe.write, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe.write, STDERR_FILENO);
  ChildSpawnAttributes attributes;
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), &actions, attributes.get(), argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(system_text(spawned));
  // Our copies of the write ends go, so the reads end when the child's do.
  out_pipe.close_write();
  err_pipe.close_write();

  ChildOutput output;
  auto drained = drain(out_pipe, output.out, err_pipe, output.err, max_bytes);
  auto exit = wait_for(pid);
  if (!drained) return std::unexpected(drained.error());
  if (!exit) return std::unexpected(exit.error());
  output.exit = *exit;
  return output;
}

std::expected<std::string, std::string> read_all_stdin(std::size_t max_bytes) {
  std::string data;
  char buffer[65536];
  while (data.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - data.size());
    ssize_t n = ::read(STDIN_FILENO, buffer, want);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace quorvanta::platform
