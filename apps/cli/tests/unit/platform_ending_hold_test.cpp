#include "platform/ending_hold.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace quorvanta::platform {
namespace {

// Says on standard error that the process is still there, for the death
// test's pattern.
void say(const char* text) {
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
}

// A death test's pattern: standard error is the notice of a held signal, then `rest`.
std::string told_then(const std::string& rest) {
  return "^" + std::string(ENDING_HOLD_NOTICE) + rest + "$";
}

// Each case runs in a process of its own: the signal it holds back ends it.
TEST(EndingSignalsHeldTest, ASignalEndsTheProcessOnlyOnceTheLastHoldEnds) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          {
            EndingSignalsHeld outer;
            {
              EndingSignalsHeld inner;
              ::raise(sig);
              say("held; ");
            }
            say("still held; ");
          }
          say("not reached");
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), told_then("held; still held; "));
  }
}

// A held signal is told once, on standard error, as it is held: the user who
// pressed Ctrl-C sees why nothing happens yet. Told once a process, however
// many signals come and however the holds nest. A hold that holds nothing
// says nothing (AHoldWithoutASignalChangesNothing).
TEST(EndingSignalsHeldTest, AHeldSignalIsToldOnce) {
  EXPECT_EXIT(
      {
        {
          EndingSignalsHeld outer;
          ::raise(SIGINT);
          say("held; ");
          ::raise(SIGINT);
          {
            EndingSignalsHeld inner;
            ::raise(SIGTERM);
            ::raise(SIGHUP);
          }
          say("still held; ");
        }
        say("not reached");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), told_then("held; still held; "));
  // Signals sent from another thread, as from another process.
  EXPECT_EXIT(
      {
        {
          EndingSignalsHeld hold;
          std::thread sender([] {
            ::kill(::getpid(), SIGTERM);
            ::kill(::getpid(), SIGTERM);
          });
          sender.join();
        }
        say("not reached");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), told_then(""));
}

TEST(EndingSignalsHeldTest, AHoldWithoutASignalChangesNothing) {
  EXPECT_EXIT(
      {
        { EndingSignalsHeld hold; }
        say("went on; ");
        ::raise(SIGTERM);
        say("not reached");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^went on; $");
}

// An answer that never comes does not keep the process from ending.
TEST(EndingSignalsHeldTest, AHeldSignalEndsTheProcessAfterTheBound) {
  EXPECT_EXIT(
      {
        EndingSignalsHeld hold;
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// Waits out `time` whatever signal handlers interrupt, or ends the process
// with `code` once `time` has passed: a case whose signal never comes fails
// rather than hangs.
void wait_then_exit(std::chrono::seconds time, int code) {
  std::this_thread::sleep_for(time);
  std::_Exit(code);
}

// The caller's alarm stays the caller's: one set before exec (a watchdog's
// `alarm 3; exec quorvanta …`) fires on time after a hold, and one that fires
// during a hold is held like the ending signals, so the answer is stored first.
TEST(EndingSignalsHeldTest, TheCallersAlarmStillEndsTheProcess) {
  EXPECT_EXIT(
      {
        ::alarm(1);
        { EndingSignalsHeld hold; }
        say("went on; ");
        wait_then_exit(std::chrono::seconds(30), 3);
      },
      ::testing::KilledBySignal(SIGALRM), "^went on; $");
  EXPECT_EXIT(
      {
        ::alarm(1);
        {
          EndingSignalsHeld hold;
          std::this_thread::sleep_for(std::chrono::seconds(2));
          say("held; ");
        }
        say("not reached");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGALRM), told_then("held; "));
}

// The bound holds whatever the caller did with SIGALRM or the real-time
// signals, and whatever it blocked besides the signal that comes.
TEST(EndingSignalsHeldTest, TheBoundHoldsWhateverTheCallerSetUp) {
  const struct {
    const char* name;
    std::function<void()> set_up;
  } cases[] = {
      {"SIGALRM ignored", [] { ::signal(SIGALRM, SIG_IGN); }},
      {"SIGALRM blocked",
       [] {
         sigset_t only;
         sigemptyset(&only);
         sigaddset(&only, SIGALRM);
         ::sigprocmask(SIG_BLOCK, &only, nullptr);
       }},
      {"real-time signals ignored",
       [] {
         for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) ::signal(sig, SIG_IGN);
       }},
      {"everything but SIGTERM blocked",
       [] {
         sigset_t all;
         sigfillset(&all);
         sigdelset(&all, SIGTERM);
         ::sigprocmask(SIG_BLOCK, &all, nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          c.set_up();
          EndingSignalsHeld hold;
          ::raise(SIGTERM);
          wait_then_exit(std::chrono::seconds(30), 3);
        },
        ::testing::KilledBySignal(SIGTERM), "");
  }
}

// Each hold waits for its own answer: one nested in another neither lifts the
// bound of an outer request that has no answer, nor, gone without an answer
// of its own, takes back the answer the outer one had.
TEST(EndingSignalsHeldTest, EachHoldWaitsForItsOwnAnswer) {
  EXPECT_EXIT(
      {
        EndingSignalsHeld outer;
        ::raise(SIGTERM);
        {
          EndingSignalsHeld inner;
          inner.answer_came();
        }
        wait_then_exit(std::chrono::seconds(30), 3);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EXIT(
      {
        {
          EndingSignalsHeld outer;
          outer.answer_came();
          { EndingSignalsHeld inner; }
          ::raise(SIGTERM);
          std::this_thread::sleep_for(ENDING_HOLD + std::chrono::seconds(1));
          say("stored; ");
        }
        say("not reached");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), told_then("stored; "));
}

// An ignored signal stays ignored, and is not told.
TEST(EndingSignalsHeldTest, AnIgnoredSignalStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        {
          EndingSignalsHeld hold;
          ::raise(SIGHUP);
        }
        ::raise(SIGHUP);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "^$");
}

// The signals `mask` holds, by number, for a failure's message.
std::string signals_in(const sigset_t& mask) {
  std::string text;
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (sigismember(&mask, sig) == 1) text += std::to_string(sig) + " ";
  }
  return text;
}

sigset_t current_mask() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return mask;
}

sigset_t pending_signals() {
  sigset_t pending;
  ::sigpending(&pending);
  return pending;
}

// Sets up what the caller did, goes through a hold in which a thread is
// started, and exits with 0 when every mask and the pending signals are the
// caller's after it, else with 1, saying what differs.
[[noreturn]] void hold_beside(const std::function<void()>& set_up) {
  set_up();
  const sigset_t mask = current_mask();
  const sigset_t pending = pending_signals();
  sigset_t started_with;
  {
    EndingSignalsHeld hold;
    std::thread started([&] { started_with = current_mask(); });
    started.join();
  }
  const std::pair<const char*, sigset_t> seen[] = {
      {"mask", current_mask()},
      {"mask of a thread started in the hold", started_with},
      {"pending", pending_signals()},
  };
  const sigset_t* expected[] = {&mask, &mask, &pending};
  bool same = true;
  for (std::size_t i = 0; i < std::size(seen); ++i) {
    if (signals_in(seen[i].second) != signals_in(*expected[i])) {
      say((std::string(seen[i].first) + " " + signals_in(seen[i].second) + "; ").c_str());
      same = false;
    }
  }
  std::_Exit(same ? 0 : 1);
}

// The hold takes no queued signal, no real-time signal and no mask of the
// caller's: with no queued signal left to the user, or SIGRTMIN blocked (and
// one pending), a signal is still held until the hold ends, still ends the
// process within the bound, and after a hold every thread's mask (that of
// one started during the hold too) and the pending signals are the caller's.
TEST(EndingSignalsHeldTest, TheHoldTakesNoQueuedSignalAndLeavesTheCallersMasks) {
  const struct {
    const char* name;
    std::function<void()> set_up;
  } cases[] = {
      {"no queued signal allowed",
       [] {
         const rlimit none{0, 0};
         if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0) std::_Exit(4);
       }},
      {"SIGRTMIN blocked and pending",
       [] {
         sigset_t only;
         sigemptyset(&only);
         sigaddset(&only, SIGRTMIN);
         ::pthread_sigmask(SIG_BLOCK, &only, nullptr);
         ::raise(SIGRTMIN);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          c.set_up();
          {
            EndingSignalsHeld hold;
            ::raise(SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            say("held; ");
          }
          say("not reached");
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), told_then("held; "));
    EXPECT_EXIT(
        {
          c.set_up();
          EndingSignalsHeld hold;
          ::raise(SIGTERM);
          wait_then_exit(std::chrono::seconds(30), 3);
        },
        ::testing::KilledBySignal(SIGTERM), "");
    EXPECT_EXIT(hold_beside(c.set_up), ::testing::ExitedWithCode(0), "^$");
  }
}

// A signal is never dropped, whenever it comes: while a hold starts, lives or
// ends, or between holds. Holds follow each other while a thread sends
// SIGTERM at a different moment in each case.
TEST(EndingSignalsHeldTest, ASignalWhileHoldsComeAndGoIsActedOn) {
  for (int delay_us = 0; delay_us < 2000; delay_us += 97) {
    SCOPED_TRACE(delay_us);
    EXPECT_EXIT(
        {
          std::thread sender([delay_us] {
            std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
            ::kill(::getpid(), SIGTERM);
          });
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
          while (std::chrono::steady_clock::now() < until) {
            EndingSignalsHeld hold;
          }
          say("dropped");
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "^(" + std::string(ENDING_HOLD_NOTICE) + ")?$");
  }
}

}  // namespace
}  // namespace quorvanta::platform
