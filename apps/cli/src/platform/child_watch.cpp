#include "platform/child_watch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ending_hold.hpp"
#include "platform/signal_actions.hpp"

namespace quorvanta::platform {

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

// A signal that ends us reaches our children by itself only when it is sent
// to the whole process group, as a terminal's Ctrl-C is. Sent to us alone
// (`kill PID`, a supervisor, a CI runner), its default action would end us at
// once and leave git cloning on. So while a child runs these signals are
// caught: the children we started, and every process they started, get the
// same signal where it has not reached them (an alarm reaches them as
// SIGTERM), a moment to clean up (git removes a half-made clone), then
// SIGKILL, and once none is left we end by that signal, as we would have
// without children. Processes we did not start (a job of the shell that
// exec'd us, and what such a job leaves behind) are left alone.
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
// How long a child we started (git) is not told while what it started is
// still there, where each process is told on its own: git removes a clone it
// was cut short in, and its pack writer, told at about the same moment, could
// write on into that folder while git removes it. A busy git (one that keeps
// starting short children) is not spared for long.
constexpr auto GIT_SPARED = std::chrono::milliseconds(200);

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
// each told is continued too, as one that something else stopped (a
// debugger, SIGSTOP) could not act on the signal. Where the kernel sent the
// signal to our whole group (a terminal's Ctrl-C, or its hang-up where we do
// not lead the session: the leader has that alone; an alarm is ours alone),
// those in our group have it already and are only continued: a second copy
// would run a trap again and cut short what its clean-up started. Else,
// where our group holds nothing else, they are told by a signal to the
// group, all at once; either way, those in a group of their own (a job of a
// `set -m` shell, what `timeout` runs) at the same moment. Else (a job of the
// shell that exec'd us, a pipeline's other commands share our group) they
// are told by their ids, each before what it started: a hook told after the
// child it waits for would see that child end and go on with its next steps,
// its trap never run. The children we started are the exception: git is told
// once what it started has ended, or GIT_SPARED after the ending began, so
// that its pack writer is not writing into the folder git removes as it
// cleans up. One found later is told at once, unless it started after its
// parent was told: that is the parent's answer to the signal (a trap's
// clean-up), not to be cut short, and so is all it starts, however deep.
//
// git cleans up on SIGTERM, but an alarm's default action would cut it down
// where it stands (and git keeps SIGALRM for its progress display): an alarm
// reaches git's processes as SIGTERM, and we still end by the alarm.
[[noreturn]] void end_with_children() {
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) {
    for (;;) ::pause();
  }
  const int noted = ending_signal.load();
  const int sig = noted & ~FROM_KERNEL;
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
  const pid_t me = ::getpid();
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
    // Those to tell now, in the look's order (parents before their
    // children), told together once chosen: nothing between one kill and
    // the next.
    std::vector<pid_t> telling;
    const auto has_children = [&](const Descendant& d) {
      return std::any_of(descendants.begin(), descendants.end(),
                         [&](const Descendant& child) { return child.parent == d.id.pid; });
    };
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
      if (!whole_group && d.parent == me && waited < GIT_SPARED && has_children(d)) continue;
      told.emplace_back(d.id, look_ticks);
      telling.push_back(d.id.pid);
    }
    for (pid_t pid : telling) tell(pid);
    std::this_thread::sleep_for(ENDING_LOOK);
  }
  end_by(sig);
}

// The watches alive: the ending signals are caught while there is one (where
// nobody else handles or ignores them), and `installed` says which were.
std::mutex watch_mutex;
int watchers = 0;
bool installed[std::size(ENDING_SIGNALS)] = {};

}  // namespace

ChildWatch::ChildWatch() {
  std::lock_guard lock(watch_mutex);
  if (watchers++ > 0) return;
  static std::once_flag wake_made;
  std::call_once(wake_made, [] {
    if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) wake_fds[0] = wake_fds[1] = -1;
  });
  catch_signals(ENDING_SIGNALS, note_ending_signal, installed);
}

ChildWatch::~ChildWatch() {
  {
    std::lock_guard lock(watch_mutex);
    if (--watchers == 0) release_signals(ENDING_SIGNALS, installed);
  }
  // A signal caught while the child ran is acted on now; one that comes
  // after the handlers are gone ends us by itself.
  end_if_signalled();
}

void ChildWatch::started(pid_t pid) {
  std::lock_guard lock(children_mutex);
  started_children.insert(pid);
}

void ChildWatch::forget(pid_t pid) {
  forget_child(pid);
}

int ChildWatch::wake_fd() {
  return wake_fds[0];
}

void ChildWatch::end_if_signalled() {
  if (ending_signal.load() != 0) end_with_children();
}

}  // namespace quorvanta::platform
