#include "platform/ending_hold.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/signal_actions.hpp"

namespace quorvanta::platform {

namespace {

// What a hold holds back: the ending signals, and an alarm (a watchdog's
// `alarm N; exec quorvanta …`) that comes while the answer is on its way.
constexpr int HELD_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};

// The hold as its handler sees it, in one word: HOLDING while a hold lives,
// ANSWERED once what it waits for has come, and below them the number of the
// signal held (0 while there is none). A signal that comes as the hold ends
// is either found by the ending, or finds the hold gone and acts at once:
// never dropped in between.
constexpr int HOLDING = 1 << 16;
constexpr int ANSWERED = 1 << 17;
constexpr int HELD = HOLDING - 1;
static_assert(_NSIG < HOLDING);
std::atomic<int> hold_state{0};
static_assert(std::atomic<int>::is_always_lock_free);

std::mutex hold_mutex;
int hold_depth = 0;
// The holds alive whose answer has not come: ANSWERED stands while none is.
int holds_unanswered = 0;
bool hold_installed[std::size(HELD_SIGNALS)] = {};
// The hold's bound: a thread that blocks every signal, so that no signal of
// the caller's is ever delivered to it, and waits on the clock. It is woken
// through `hold_wake` (an eventfd) when a signal is held, when the answer
// comes and when the hold ends. The eventfd is made at the first hold and
// never closed: a handler on another thread may still be on its way to it
// after a hold ended, and must never write into a descriptor reused meanwhile.
bool hold_bounded = false;
pthread_t hold_thread{};
std::atomic<int> hold_wake{-1};

void wake_bound() {
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(hold_wake.load(), &one, sizeof one);
}

// Whether ENDING_HOLD_NOTICE was said: once a process, however many holds
// and signals come.
std::atomic<bool> hold_told{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// Said by the handler itself, a write(2) of a fixed text: the bound's thread
// must never wait on standard error (a terminal stopped by Ctrl-S, a full
// pipe), or the bound would wait with it. Async-signal-safe.
void tell_held() {
  if (hold_told.exchange(true)) return;
  [[maybe_unused]] ssize_t written =
      ::write(STDERR_FILENO, ENDING_HOLD_NOTICE.data(), ENDING_HOLD_NOTICE.size());
}

// Async-signal-safe.
void hold_signal(int sig) {
  const int saved = errno;
  int state = hold_state.load();
  for (;;) {
    // The hold ended as the signal came: it acts as it would have without one.
    if ((state & HOLDING) == 0) end_by(sig);
    if ((state & HELD) != 0) break;  // the first one held is the one acted on
    if (hold_state.compare_exchange_weak(state, state | sig)) {
      wake_bound();
      tell_held();
      break;
    }
  }
  errno = saved;
}

// The bound's thread: once a signal is held, the process ends by it
// ENDING_HOLD later, unless the hold ends first (its destructor then acts on
// the signal) or its answer comes (the storing of the answer then finishes
// first, within the bounds of its own waits).
void* keep_bound(void*) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  for (;;) {
    const int state = hold_state.load();
    if ((state & HOLDING) == 0) return nullptr;
    const int sig = state & HELD;
    if (sig != 0 && !deadline) deadline = Clock::now() + ENDING_HOLD;
    int timeout_ms = -1;
    if (deadline && (state & ANSWERED) == 0) {
      const auto left = *deadline - Clock::now();
      if (left <= Clock::duration::zero()) end_by(sig);
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd wake{hold_wake.load(), POLLIN, 0};
    if (::poll(&wake, 1, timeout_ms) > 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t got = ::read(wake.fd, &count, sizeof count);
    }
  }
}

// Whether the bound's thread runs: without it nothing is held.
bool start_bound() {
  if (hold_wake.load() < 0) hold_wake.store(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (hold_wake.load() < 0) return false;
  hold_state.store(HOLDING);
  pthread_attr_t attributes;
  bool started = false;
  if (::pthread_attr_init(&attributes) == 0) {
    sigset_t all;
    sigfillset(&all);
    // The thread starts with every signal blocked; the creating thread's
    // own mask is never touched.
    started = ::pthread_attr_setsigmask_np(&attributes, &all) == 0 &&
              ::pthread_create(&hold_thread, &attributes, keep_bound, nullptr) == 0;
    ::pthread_attr_destroy(&attributes);
  }
  if (!started) hold_state.store(0);
  return started;
}

void stop_bound() {
  wake_bound();
  ::pthread_join(hold_thread, nullptr);
}

// Marks the hold answered once every hold alive has had its answer: a hold
// nested in another bounds its own request, and the outer one's answer does
// not lift it, nor its answer the outer one's.
void mark_answered_if_all() {
  if (!hold_bounded) return;
  if (holds_unanswered == 0) {
    hold_state.fetch_or(ANSWERED);
  } else {
    hold_state.fetch_and(~ANSWERED);
  }
  wake_bound();
}

}  // namespace

EndingSignalsHeld::EndingSignalsHeld() {
  std::lock_guard lock(hold_mutex);
  ++holds_unanswered;
  if (hold_depth++ > 0) {
    mark_answered_if_all();
    return;
  }
  hold_bounded = start_bound();
  // Without a bound nothing is held: a signal then acts as it would.
  if (hold_bounded) catch_signals(HELD_SIGNALS, hold_signal, hold_installed);
}

void EndingSignalsHeld::answer_came() {
  std::lock_guard lock(hold_mutex);
  if (std::exchange(answered_, true)) return;
  --holds_unanswered;
  mark_answered_if_all();
}

EndingSignalsHeld::~EndingSignalsHeld() {
  int sig = 0;
  {
    std::lock_guard lock(hold_mutex);
    if (!answered_) --holds_unanswered;
    if (--hold_depth > 0) {
      mark_answered_if_all();
      return;
    }
    if (!std::exchange(hold_bounded, false)) return;
    // From here a signal that reaches the handler finds the hold gone.
    sig = hold_state.exchange(0) & HELD;
    release_signals(HELD_SIGNALS, hold_installed);
    stop_bound();
  }
  if (sig != 0) end_by(sig);
}

}  // namespace quorvanta::platform
