#pragma once

// The time a process ran, for bounds that must not pass while it is stopped:
// an answer that came while the process was stopped (Ctrl-Z, SIGSTOP, a
// frozen container) waits for it, and a bound that passed on waking would
// lose it (a rotated refresh token with it).

#include <chrono>

namespace quorvanta::platform {

// A gap of this much or more between two looks at a RunningTime is time the
// process did not run (stopped, or starved), and is not counted; a shorter
// gap is, whatever happened in it. So whoever keeps one looks at it at steps
// far shorter than this.
inline constexpr std::chrono::seconds NOT_RUNNING_GAP{3};

class RunningTime {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RunningTime(Clock::time_point start) noexcept : looked_at_(start) {}

  // The time run from the start until `now`, but for every gap of
  // NOT_RUNNING_GAP or more between two looks.
  Clock::duration look(Clock::time_point now) noexcept {
    const auto step = now - looked_at_;
    looked_at_ = now;
    if (step < NOT_RUNNING_GAP) ran_ += step;
    return ran_;
  }
  // The time run as the last look found it.
  Clock::duration ran() const noexcept { return ran_; }

 private:
  Clock::time_point looked_at_;
  Clock::duration ran_{0};
};

}  // namespace quorvanta::platform
