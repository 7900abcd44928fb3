#pragma once

// Our children end with us: while a child we started runs, a signal that
// would end us is passed on to it and to every process it started, and we
// end by that signal once they are gone. The process table, which tells
// what they started, is read here too.

#include <sys/types.h>

#include <optional>
#include <vector>

namespace quorvanta::platform {

// While at least one lives, a SIGINT, SIGTERM, SIGHUP or SIGALRM that would
// end us (nobody else handles or ignores it) is caught instead. Whoever waits
// for a child acts on it (end_if_signalled): the children counted by
// `started`, and what they started, get the signal where it has not reached
// them (SIGTERM for an alarm) and SIGCONT, those still there after a grace
// longer than ENDING_HOLD SIGKILL, and then we end by that signal. A signal
// caught while a child ran is acted on at the latest when a watch is
// destroyed; one that comes after the handlers are gone ends us by itself.
class ChildWatch {
 public:
  ChildWatch();
  ~ChildWatch();
  ChildWatch(const ChildWatch&) = delete;
  ChildWatch& operator=(const ChildWatch&) = delete;

  // Counts `pid` among the children we started, until it is forgotten: only
  // they, and what they started, are ours to end.
  static void started(pid_t pid);
  // `pid` was reaped (or cannot be waited for): its id may name another
  // process from now on.
  static void forget(pid_t pid);

  // Becomes readable once an ending signal is caught, and stays readable: a
  // wait for a child polls it beside what it waits for. -1 before the first
  // watch, or where it could not be made.
  static int wake_fd();
  // Where an ending signal was caught, ends our children and us by it and
  // never returns; else returns at once.
  static void end_if_signalled();
};

// A process as /proc/PID/stat shows it.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  char state = 0;                     // 'Z': ended, not yet reaped
  unsigned long long start_time = 0;  // in clock ticks after boot: tells a reused id apart
};

// Every process in /proc; one that ends while it is read is left out. None
// when /proc cannot be listed, or is not this process's (a sandbox or chroot
// without it, another file system in its place, the /proc of another PID
// namespace, whose "self" is not our process id).
std::optional<std::vector<ProcessEntry>> all_processes();

}  // namespace quorvanta::platform
