#pragma once

// Signal actions shared by the parts of the program that catch an ending
// signal for a while (our children's ending, the renewal's hold): each takes
// a signal only where nobody else handles or ignores it, and gives back the
// default action it found.

#include <signal.h>

#include <cstddef>

namespace quorvanta::platform {

// Installs `handler` for `sig` where it has its default action (nobody else
// handles or ignores it); whether it did. A handler that takes a siginfo_t
// learns who sent the signal (its si_code).
bool catch_if_default(int sig, void (*handler)(int));
bool catch_if_default(int sig, void (*handler)(int, siginfo_t*, void*));

// catch_if_default for each of `signals`; `installed` records which.
template <std::size_t N, typename Handler>
void catch_signals(const int (&signals)[N], Handler handler, bool (&installed)[N]) {
  for (std::size_t i = 0; i < N; ++i) installed[i] = catch_if_default(signals[i], handler);
}

// Gives the default action back to `sig`.
void release_signal(int sig);

// Gives back the default action to those of `signals` that catch_signals caught.
template <std::size_t N>
void release_signals(const int (&signals)[N], bool (&installed)[N]) {
  for (std::size_t i = 0; i < N; ++i) {
    if (installed[i]) release_signal(signals[i]);
    installed[i] = false;
  }
}

// Ends the process by `sig` as its default action would, from the calling
// thread. Async-signal-safe.
[[noreturn]] void end_by(int sig);

}  // namespace quorvanta::platform
