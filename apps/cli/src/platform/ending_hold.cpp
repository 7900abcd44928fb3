#include "platform/ending_hold.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/running_time.hpp"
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

// ---- what is told ----

// The newest hold alive whose answer has not come, by what it would say: set
// under hold_mutex, read by the bound under told_mutex alone (it never takes
// hold_mutex, which the last hold's end holds while it waits for the bound).
std::mutex told_mutex;
const std::string* not_stored_text = nullptr;
// The hold alive last made (under hold_mutex).
EndingSignalsHeld* newest_hold = nullptr;

// The teller: a thread that writes what the hold says, so that no thread the
// command or the bound needs ever waits on standard error. Started once a
// signal is held, by the bound or by the hold's end, whichever sees it first;
// never joined, as the process ends by the signal while it may still write.
bool teller_started = false;
// What the teller has said: 1 the notice, 2 the not-stored line too.
std::atomic<int> told{0};
// The not-stored line, handed to the teller once the bound has passed: its
// size stands once the text is in place.
char not_stored_line[1024];
std::atomic<std::size_t> not_stored_size{0};
// How long an ending waits for the teller: a moment on a usable standard
// error, and no more where it blocks.
constexpr auto TELL_WAIT = std::chrono::seconds(1);

void say(const char* text, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<std::size_t>(n);
  }
}

void* tell(void*) {
  say(ENDING_HOLD_NOTICE.data(), ENDING_HOLD_NOTICE.size());
  told.store(1);
  not_stored_size.wait(0);
  say(not_stored_line, not_stored_size.load());
  told.store(2);
  return nullptr;
}

// A thread that blocks every signal (no signal of the caller's is ever
// delivered to it), or none where it cannot be had.
bool start_thread(pthread_t* thread, void* (*run)(void*), bool detached) {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  sigset_t all;
  sigfillset(&all);
  // The thread starts with every signal blocked; the creating thread's own
  // mask is never touched.
  const bool started =
      ::pthread_attr_setsigmask_np(&attributes, &all) == 0 &&
      (!detached || ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0) &&
      ::pthread_create(thread, &attributes, run, nullptr) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

void start_teller() {
  if (std::exchange(teller_started, true)) return;
  pthread_t teller;
  // Without a teller nothing is said: the signal still acts.
  teller_started = start_thread(&teller, tell, true);
}

// Waits a moment for the teller to have said `count` things, then ends the
// process by `sig`.
[[noreturn]] void end_once_told(int sig, int count) {
  const auto until = std::chrono::steady_clock::now() + TELL_WAIT;
  while (teller_started && told.load() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  end_by(sig);
}

// The bound passed before the answer came: says what was not stored.
[[noreturn]] void end_unanswered(int sig) {
  std::size_t size = 0;
  {
    std::lock_guard lock(told_mutex);
    if (not_stored_text != nullptr) {
      size = not_stored_text->copy(not_stored_line, sizeof not_stored_line);
    }
  }
  if (size == 0) end_once_told(sig, 1);
  not_stored_size.store(size);
  not_stored_size.notify_all();
  end_once_told(sig, 2);
}

// ---- the signal and the bound ----

// Async-signal-safe: it only records the signal and wakes the bound.
void hold_signal(int sig) {
  const int saved = errno;
  int state = hold_state.load();
  for (;;) {
    // The hold ended as the signal came: it acts as it would have without one.
    if ((state & HOLDING) == 0) end_by(sig);
    if ((state & HELD) != 0) break;  // the first one held is the one acted on
    if (hold_state.compare_exchange_weak(state, state | sig)) {
      wake_bound();
      break;
    }
  }
  errno = saved;
}

// How often the bound looks at the time while a signal is held: far more
// often than NOT_RUNNING_GAP, so that only a stop of the process goes
// uncounted.
constexpr auto BOUND_STEP = std::chrono::milliseconds(200);
static_assert(BOUND_STEP * 5 < NOT_RUNNING_GAP);

// The bound's thread: once a signal is held, the process ends by it once it
// has run ENDING_HOLD, unless the hold ends first (its end then acts on the
// signal) or its answer comes (the storing of the answer then finishes
// first, within the bounds of its own waits).
void* keep_bound(void*) {
  using Clock = std::chrono::steady_clock;
  std::optional<RunningTime> held_for;
  for (;;) {
    const int state = hold_state.load();
    if ((state & HOLDING) == 0) return nullptr;
    const int sig = state & HELD;
    int timeout_ms = -1;
    if (sig != 0) {
      const auto now = Clock::now();
      if (!held_for) {
        held_for.emplace(now);
        start_teller();
      }
      // Looked at while answered too, so that the time goes on counting
      // where a nested hold takes the answer back.
      const auto ran = held_for->look(now);
      auto step = std::chrono::duration_cast<std::chrono::milliseconds>(BOUND_STEP);
      if ((state & ANSWERED) == 0) {
        if (ran >= ENDING_HOLD) end_unanswered(sig);
        step = std::min(step, std::chrono::ceil<std::chrono::milliseconds>(ENDING_HOLD - ran));
      }
      timeout_ms = static_cast<int>(step.count());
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
  const bool started = start_thread(&hold_thread, keep_bound, false);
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

EndingSignalsHeld::EndingSignalsHeld(std::string not_stored) : not_stored_(std::move(not_stored)) {
  std::lock_guard lock(hold_mutex);
  older_ = std::exchange(newest_hold, this);
  if (older_ != nullptr) older_->newer_ = this;
  choose_not_stored();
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
  choose_not_stored();
  mark_answered_if_all();
}

EndingSignalsHeld::~EndingSignalsHeld() {
  int sig = 0;
  {
    std::lock_guard lock(hold_mutex);
    // Out of the bound's reach before its text goes.
    (newer_ != nullptr ? newer_->older_ : newest_hold) = older_;
    if (older_ != nullptr) older_->newer_ = newer_;
    choose_not_stored();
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
  if (sig == 0) return;
  // The bound is gone: what it has not yet started is started here.
  start_teller();
  end_once_told(sig, 1);
}

void EndingSignalsHeld::choose_not_stored() {
  const std::string* text = nullptr;
  for (const auto* hold = newest_hold; hold != nullptr && text == nullptr; hold = hold->older_) {
    if (!hold->answered_) text = &hold->not_stored_;
  }
  std::lock_guard lock(told_mutex);
  not_stored_text = text;
}

}  // namespace quorvanta::platform
