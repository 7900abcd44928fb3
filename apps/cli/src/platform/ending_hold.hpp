#pragma once

// The renewal's hold: ending signals held back while a step that must not be
// cut in two runs.

#include <chrono>
#include <string>
#include <string_view>

namespace quorvanta::platform {

// How long an EndingSignalsHeld holds a signal back at most, counted as the
// process runs (RunningTime): a stop of the process is not counted, for the
// answer may come meanwhile, as the request's own timeout does not count it.
inline constexpr std::chrono::seconds ENDING_HOLD{5};

// Said on standard error once a hold holds a signal back, quiet or not: a
// Ctrl-C that seems to do nothing is pressed again, and then often followed
// by a `kill -9`, which loses the login. Once a process, as a held signal
// ends it.
inline constexpr std::string_view ENDING_HOLD_NOTICE =
    "quorvanta: stopping once the new login is stored \u2026\n";

// While one lives, a SIGINT, SIGTERM, SIGHUP or SIGALRM that would end the
// process (nobody else handles or ignores it) is held back: the process ends
// by it once the last one is destroyed, or ENDING_HOLD after it came,
// whichever is first, unless the answer came in time (answer_came); the first
// signal held is told (ENDING_HOLD_NOTICE), and a bound that passes before the
// answer came is told too (the hold's `not_stored`). For a step that must not
// be cut in two: a request that spends what only its answer replaces (a
// refresh token the identity service rotates), and the storing of that
// answer. Elsewhere signals act as they would. A signal that a command
// handles itself (the proxy's Ctrl-C) is not held here: it cancels the
// command, and a refresh grant already sent finishes for as long first
// (http::Request::finish_after_cancel).
//
// The bound is kept by a thread of the hold's own that blocks every signal
// and waits on the clock: no timer, no real-time signal, no queued signal and
// no mask of the caller's is involved, so the caller's alarms, dispositions,
// masks and pending signals stay as they were, in every thread. Where that
// thread cannot be started (the process or the user is out of threads),
// nothing is held and signals act as they would. What is told is written by
// a thread of its own, which blocks every signal too: standard error may
// block (a terminal stopped by Ctrl-S, a full pipe), and neither the storing
// of the answer nor the bound ever waits on it for more than a moment.
class EndingSignalsHeld {
 public:
  // `not_stored`: what was lost where the bound passes before this hold's
  // answer came, a whole line ("quorvanta: the new login of profile 'prod'
  // was not stored …\n").
  explicit EndingSignalsHeld(std::string not_stored);
  ~EndingSignalsHeld();
  // What the step waited for has come (the identity service answered): a
  // signal held now ends the process once the hold ends, however long after
  // ENDING_HOLD that is, for the answer is stored first; but while a hold
  // nested in this one (or this one's outer hold) still waits for its own
  // answer, that one's bound holds. What follows must be bounded on its own
  // (a lock's wait is).
  void answer_came();

  EndingSignalsHeld(const EndingSignalsHeld&) = delete;
  EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

 private:
  // The bound tells the not_stored_ of the newest hold alive whose answer has
  // not come.
  static void choose_not_stored();

  std::string not_stored_;
  // This hold's own answer has come: a hold nested in it, or around it,
  // waits for its own.
  bool answered_ = false;
  // The holds alive, newest first.
  EndingSignalsHeld* older_ = nullptr;
  EndingSignalsHeld* newer_ = nullptr;
};

}  // namespace quorvanta::platform
