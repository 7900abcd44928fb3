#pragma once

// Our children end with us: while a child we started runs, a signal that
// would end us is passed on to it and to every process it started, and we
// end by that signal once they are gone.

#include <sys/types.h>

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

}  // namespace quorvanta::platform
