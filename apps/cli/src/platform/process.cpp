#include "platform/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

#include "platform/given_signals.hpp"
#include "platform/signal_actions.hpp"

namespace quorvanta::platform {

ChildSpawnAttributes::ChildSpawnAttributes(short extra_flags) {
  posix_spawnattr_init(&attr_);
  sigset_t to_default, mask;
  sigfillset(&to_default);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr_, &to_default);
  posix_spawnattr_setsigmask(&attr_, &mask);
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

std::string system_text(int err) {
  return std::system_category().message(err);
}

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
// A signal that ends us reaches our children by itself only when it is sent to
// the whole process group, as a terminal's Ctrl-C is. Sent to us alone
// (`kill PID`, a supervisor, a CI runner), its default action would end us at
// once and leave git cloning on. So while a child runs these signals are
// caught: the children we started, and every process they started, get the same
// signal where it has not reached them (an alarm reaches them as SIGTERM), a
// moment to clean up (git removes a half-made clone), then SIGKILL, and once
// none is left we end by that signal, as we would have without children.
// Processes we did not start (a job of the shell that exec'd us, and what such
// a job leaves behind) are left alone.
//
// Children stay in our process group, so that a terminal's Ctrl-C still
// reaches them directly and git can prompt on the terminal.

// SIGALRM too: a watchdog's `alarm N; exec quorvanta …` would otherwise end
// us and leave git cloning on.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};
// Longer than a renewal in one of our children (git's credential helper)
// holds a signal back: its answer is stored before it is killed.
constexpr auto ENDING_GRACE = 2 * ENDING_HOLD;
static_assert(ENDING_GRACE > ENDING_HOLD);
// How often the ending looks whether our descendants are gone: those that
// are not our children cannot be waited for, and this runs only on the way out.
constexpr auto ENDING_LOOK = std::chrono::milliseconds(10);
// How long a process is not told while what it started is still there, where
// each is told on its own: its children go first, so a pack writer cannot
// write on into a folder git is removing, but a busy process (a loop that
// keeps starting short children) is not spared for long.
constexpr auto PARENT_SPARED = std::chrono::milliseconds(200);

// The first ending signal caught, with FROM_KERNEL where the kernel sent it;
// 0 while there is none.
constexpr int FROM_KERNEL = 1 << 16;
std::atomic<int> ending_signal{0};
// Written to when an ending signal is caught, never read: once readable it
// stays readable, so every wait for a child wakes.
int wake_fds[2] = {-1, -1};

// Async-signal-safe.
void note_ending_signal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  int none = 0;
  ending_signal.compare_exchange_strong(none, info->si_code == SI_KERNEL ? sig | FROM_KERNEL : sig);
  const char byte = 0;
  [[maybe_unused]] ssize_t written = ::write(wake_fds[1], &byte, 1);
  errno = saved;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> all_processes() {
  // A /proc of another PID namespace (a sandbox that kept the host's) shows
  // other processes under our numbers: only one whose "self" is us is believed.
  char self[32];
  const ssize_t length = ::readlink("/proc/self", self, sizeof self);
  if (length <= 0 ||
      std::string(self, static_cast<std::size_t>(length)) != std::to_string(::getpid())) {
    return std::nullopt;
  }
  std::vector<ProcessEntry> entries;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return std::nullopt;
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
    if (std::sscanf(line.c_str() + close + 1,
                    " %c %d %d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                    &process.state, &process.parent, &process.group, &process.session,
                    &process.start_time) != 5) {
      continue;
    }
    entries.push_back(process);
  }
  ::closedir(proc);
  return entries;
}

namespace {

// A process as it can be told from a later one that reuses its id.
struct ProcessId {
  pid_t pid = 0;
  unsigned long long start_time = 0;
  bool operator==(const ProcessId&) const = default;
};

// The children we started and have not reaped: only they, and what they
// started, are ours to end.
std::mutex children_mutex;
std::set<pid_t> started_children;

void forget_child(pid_t pid) {
  std::lock_guard lock(children_mutex);
  started_children.erase(pid);
}

// A descendant of ours, the one it is under, and its process group (0: unknown).
struct Descendant {
  ProcessId id;
  pid_t parent = 0;
  pid_t group = 0;
};

// What a look at the process table shows of ours.
struct Look {
  // Our descendants still running, parents before their children: the
  // children we started, what they started in turn, and whatever of `seen`
  // (descendants found before) is still there, though its parent ended and
  // it went to another reaper. Without a readable /proc, the children we
  // started. A daemon that went off into a session of its own is left alone,
  // as a terminal's hang-up would leave it.
  std::vector<Descendant> descendants;
  // Whether they are all there is of our process group but us: a signal to
  // the group then reaches them, and nothing else, all at once, even one
  // started while it is sent.
  bool group_is_ours = false;
};

Look look_at_descendants(const std::vector<ProcessId>& seen) {
  const auto processes = all_processes();
  std::lock_guard lock(children_mutex);
  Look look;
  auto& found = look.descendants;
  if (!processes) {
    for (pid_t pid : started_children) found.push_back({{pid, 0}, ::getpid(), 0});
    return look;
  }
  const auto has = [&](const ProcessId& id) {
    return std::any_of(found.begin(), found.end(), [&](const auto& d) { return d.id == id; });
  };
  const pid_t me = ::getpid(), group = ::getpgrp(), session = ::getsid(0);
  for (const ProcessEntry& process : *processes) {
    if (process.state == 'Z') continue;  // ended; its parent reaps it
    const ProcessId id{process.pid, process.start_time};
    if ((process.parent == me && started_children.count(process.pid) != 0) ||
        std::find(seen.begin(), seen.end(), id) != seen.end()) {
      found.push_back({id, process.parent, process.group});
    }
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (const ProcessEntry& process : *processes) {
      if (process.parent != found[i].id.pid || process.session != session) continue;
      if (process.state == 'Z') continue;
      const ProcessId id{process.pid, process.start_time};
      if (!has(id)) found.push_back({id, process.parent, process.group});
    }
  }
  look.group_is_ours =
      std::all_of(processes->begin(), processes->end(), [&](const ProcessEntry& process) {
        return process.group != group || process.pid == me || process.state == 'Z' ||
               has({process.pid, process.start_time});
      });
  return look;
}

// On the way out: every child we started that has ended is reaped. Others
// (a job the shell that exec'd us left) are not ours to reap.
void reap_ended_children() {
  std::vector<pid_t> children;
  {
    std::lock_guard lock(children_mutex);
    children.assign(started_children.begin(), started_children.end());
  }
  for (pid_t pid : children) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) forget_child(pid);
  }
}

// Now, in the unit of ProcessEntry::start_time: clock ticks after boot.
unsigned long long boot_ticks() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const auto hz = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return static_cast<unsigned long long>(now.tv_sec) * hz +
         static_cast<unsigned long long>(now.tv_nsec) * hz / 1'000'000'000ULL;
}

// Passes the signal caught on to every descendant, kills those still there
// after the grace, reaps our own, and ends the process by that signal.
// Another thread that gets here too waits for that end.
//
// Nothing is stopped on the way: whatever ends us in the middle (a SIGKILL
// right after the signal) leaves each of them running or told, never frozen;
// each told is continued too, as one that something else stopped (a debugger,
// SIGSTOP) could not act on the signal. Where the kernel sent the signal to our
// whole group (a terminal's Ctrl-C, or its hang-up where we do not lead the
// session: the leader has that alone; an alarm is ours alone), those in our
// group have it already and are only continued: a second copy would run a trap
// again and cut short what its clean-up started. Else, where our group holds
// nothing else, they are told by a signal to the group, all at once; either
// way, those in a group of their own (a job of a `set -m` shell, what `timeout`
// runs) at the same moment. Else (a job of the shell that exec'd us, a
// pipeline's other commands share our group) they are told one by one, a
// process once what it started has ended or PARENT_SPARED after the ending
// began: git removes a clone it was cut short in, and its pack writer, told
// later, could still be writing into that folder. One found later is told at
// once, unless it started after its parent was told: that is the parent's
// answer to the signal (a trap's clean-up), not to be cut short, and so is all
// it starts, however deep.
//
// git cleans up on SIGTERM, but an alarm's default action would cut it down
// where it stands (and git keeps SIGALRM for its progress display): an alarm
// reaches git's processes as SIGTERM, and we still end by the alarm.
[[noreturn]] void end_with_children() {
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) {
    for (;;) ::pause();
  }
  const int noted = ending_signal.load(), sig = noted & ~FROM_KERNEL;
  const bool group_has_it =
      (noted & FROM_KERNEL) != 0 && sig != SIGALRM && (sig != SIGHUP || ::getsid(0) != ::getpid());
  const int passed = sig == SIGALRM ? SIGTERM : sig;
  // We end by `sig` at the end of this, not by the copy the group gets.
  ::signal(passed, SIG_IGN);
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const pid_t group = ::getpgrp();
  std::vector<ProcessId> seen;
  // Each told, and the boot tick of the look it was told after (0: spared as
  // its parent's answer to the signal).
  std::vector<std::pair<ProcessId, unsigned long long>> told;
  const auto tell = [&](pid_t target) {
    ::kill(target, passed);
    ::kill(target, SIGCONT);
  };
  bool whole_group = false;
  for (;;) {
    reap_ended_children();
    // Taken before the look: what was there then is in it.
    const auto look_ticks = boot_ticks();
    const std::size_t told_before = told.size();
    // When `pid` was told: before this look, or spared (0) in any; else never.
    const auto told_at = [&](pid_t pid) {
      for (std::size_t i = 0; i < told.size(); ++i) {
        const auto& [id, tick] = told[i];
        if (id.pid == pid && (i < told_before || tick == 0)) return tick;
      }
      return ~0ULL;
    };
    const Look look = look_at_descendants(seen);
    const auto& descendants = look.descendants;
    const auto waited = Clock::now() - start;
    // A process stuck in the kernel outlives even SIGKILL for a while: we
    // do not wait for it forever.
    if (descendants.empty() || waited >= 2 * ENDING_GRACE) break;
    if (seen.empty() && (group_has_it || look.group_is_ours)) {
      whole_group = true;
      if (!group_has_it) tell(-group);
      for (const Descendant& d : descendants) {
        if (d.group != group) continue;
        told.emplace_back(d.id, look_ticks);
        if (group_has_it) ::kill(d.id.pid, SIGCONT);
      }
    }
    const std::size_t seen_before = seen.size();
    for (const Descendant& d : descendants) {
      if (std::find(seen.begin(), seen.end(), d.id) == seen.end()) seen.push_back(d.id);
    }
    for (const Descendant& d : descendants) {
      if (waited >= ENDING_GRACE) {
        ::kill(d.id.pid, SIGKILL);
        continue;
      }
      if (std::any_of(told.begin(), told.end(), [&](const auto& t) { return t.first == d.id; })) {
        continue;
      }
      const bool found_now =
          std::find(seen.begin(), seen.begin() + seen_before, d.id) == seen.begin() + seen_before;
      if (found_now && d.id.start_time >= told_at(d.parent)) {
        told.emplace_back(d.id, 0);
        continue;
      }
      const bool spared =
          !whole_group && waited < PARENT_SPARED &&
          std::any_of(descendants.begin(), descendants.end(),
                      [&](const Descendant& child) { return child.parent == d.id.pid; });
      if (spared) continue;
      told.emplace_back(d.id, look_ticks);
      tell(d.id.pid);
    }
    std::this_thread::sleep_for(ENDING_LOOK);
  }
  end_by(sig);
}

// Catches the ending signals while at least one child runs (where nobody
// else handles or ignores them).
class ChildWatch {
 public:
  ChildWatch() {
    std::lock_guard lock(mutex_);
    if (watchers_++ > 0) return;
    static std::once_flag wake_made;
    std::call_once(wake_made, [] {
      if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds[0] = wake_fds[1] = -1;
    });
    catch_signals(ENDING_SIGNALS, note_ending_signal, installed_);
  }

  ~ChildWatch() {
    {
      std::lock_guard lock(mutex_);
      if (--watchers_ == 0) release_signals(ENDING_SIGNALS, installed_);
    }
    // A signal caught while the child ran is acted on now; one that comes
    // after the handlers are gone ends us by itself.
    if (ending_signal.load() != 0) end_with_children();
  }

  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Counts `pid` among the children we started, until it is reaped.
  static void started(pid_t pid) {
    std::lock_guard lock(children_mutex);
    started_children.insert(pid);
  }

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
    if (errno == EINTR) continue;
    forget_child(pid);
    return std::unexpected(system_text(errno));
  }
  forget_child(pid);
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
  int read = -1, write = -1;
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
  const auto pid = start_as_given(program.c_str(), argv.data(), -1, -1);
  if (!pid) return std::unexpected(system_text(pid.error()));
  ChildWatch::started(*pid);
  return wait_for(*pid);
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
  // The child keeps only its copies as fds 1 and 2: the pipes close on exec.
  const auto started = start_as_given(program.c_str(), argv.data(), out_pipe.write, err_pipe.write);
  if (!started) return std::unexpected(system_text(started.error()));
  const pid_t pid = *started;
  ChildWatch::started(pid);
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
