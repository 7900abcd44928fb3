#include "platform/ending_hold.hpp"

#include <fcntl.h>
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
#include <vector>

#include <gtest/gtest.h>

namespace quorvanta::platform {
namespace {

// Says on standard error that the process is still there, for the death
// test's pattern.
void say(const char* text) {
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
}

// What a hold says in these cases where its bound passes without an answer.
const std::string NOT_STORED = "the login was not stored\n";

// A death test's pattern: standard error is `said`, in order, with the notice
// of a held signal once among them (its own thread writes it, whenever it runs).
std::string told_among(const std::vector<std::string>& said) {
  std::string pattern;
  for (std::size_t at = 0; at <= said.size(); ++at) {
    if (at > 0) pattern += "|";
    for (std::size_t i = 0; i <= said.size(); ++i) {
      if (i == at) pattern += ENDING_HOLD_NOTICE;
      if (i < said.size()) pattern += said[i];
    }
  }
  return "^(" + pattern + ")$";
}

// Each case runs in a process of its own: the signal it holds back ends it.
TEST(EndingSignalsHeldTest, ASignalEndsTheProcessOnlyOnceTheLastHoldEnds) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(
        {
          {
            EndingSignalsHeld outer(NOT_STORED);
            {
              EndingSignalsHeld inner(NOT_STORED);
              ::raise(sig);
              say("held; ");
            }
            say("still held; ");
          }
          say("not reached");
          std::_Exit(0);
        },
        ::testing::KilledBySignal(sig), told_among({"held; ", "still held; "}));
  }
}

// A held signal is told once, on standard error, before the process ends: the user who
// pressed Ctrl-C sees why nothing happens yet. Told once a process, however
// many signals come and however the holds nest. A hold that holds nothing
// says nothing (AHoldWithoutASignalChangesNothing).
TEST(EndingSignalsHeldTest, AHeldSignalIsToldOnce) {
  EXPECT_EXIT(
      {
        {
          EndingSignalsHeld outer(NOT_STORED);
          ::raise(SIGINT);
          say("held; ");
          ::raise(SIGINT);
          {
            EndingSignalsHeld inner(NOT_STORED);
            ::raise(SIGTERM);
            ::raise(SIGHUP);
          }
          say("still held; ");
        }
        say("not reached");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), told_among({"held; ", "still held; "}));
  // Signals sent from another thread, as from another process.
  EXPECT_EXIT(
      {
        {
          EndingSignalsHeld hold(NOT_STORED);
          std::thread sender([] {
            ::kill(::getpid(), SIGTERM);
            ::kill(::getpid(), SIGTERM);
          });
          sender.join();
        }
        say("not reached");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), told_among({}));
}

TEST(EndingSignalsHeldTest, AHoldWithoutASignalChangesNothing) {
  EXPECT_EXIT(
      {
        { EndingSignalsHeld hold(NOT_STORED); }
        say("went on; ");
        ::raise(SIGTERM);
        say("not reached");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^went on; $");
}

// An answer that never comes does not keep the process from ending, and the
// user hears, once, what was not stored: the text of the hold whose answer
// did not come, where holds nest.
TEST(EndingSignalsHeldTest, AHeldSignalEndsTheProcessAfterTheBound) {
  const std::string told = "^" + std::string(ENDING_HOLD_NOTICE) + "inner lost\n$";
  EXPECT_EXIT(
      {
        EndingSignalsHeld hold("inner lost\n");
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), told);
  EXPECT_EXIT(
      {
        EndingSignalsHeld outer("outer lost\n");
        outer.answer_came();
        EndingSignalsHeld inner("inner lost\n");
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), told);
}

// Makes standard error a pipe that is full and that nobody reads, as a
// terminal stopped by Ctrl-S or a stuck reader leaves it; returns where the
// death test reads what the process says.
int block_standard_error() {
  const int said = ::dup(STDERR_FILENO);
  int ends[2];
  if (said < 0 || ::pipe(ends) != 0) std::_Exit(4);
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (::write(ends[1], chunk.data(), chunk.size()) > 0) {
  }
  ::fcntl(ends[1], F_SETFL, 0);
  ::dup2(ends[1], STDERR_FILENO);
  return said;
}

// A process that would hang ends with 3 after a while instead.
void end_if_hung() {
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3);
  }).detach();
}

// What the hold tells never stands in the way: with standard error blocked, a
// held signal still lets the answer be stored (the signal may come on the
// storing thread) and then ends the process, and a bound that passes without
// an answer still ends it.
TEST(EndingSignalsHeldTest, ABlockedStandardErrorHoldsUpNothing) {
  EXPECT_EXIT(
      {
        end_if_hung();
        const int said = block_standard_error();
        {
          EndingSignalsHeld hold(NOT_STORED);
          ::raise(SIGTERM);
          hold.answer_came();
          [[maybe_unused]] ssize_t written = ::write(said, "stored; ", 8);
        }
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "^stored; $");
  EXPECT_EXIT(
      {
        end_if_hung();
        block_standard_error();
        EndingSignalsHeld hold(NOT_STORED);
        ::raise(SIGTERM);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "^$");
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
        { EndingSignalsHeld hold(NOT_STORED); }
        say("went on; ");
        wait_then_exit(std::chrono::seconds(30), 3);
      },
      ::testing::KilledBySignal(SIGALRM), "^went on; $");
  EXPECT_EXIT(
      {
        ::alarm(1);
        {
          EndingSignalsHeld hold(NOT_STORED);
          std::this_thread::sleep_for(std::chrono::seconds(2));
          say("held; ");
        }
        say("not reached");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGALRM), told_among({"held; "}));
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
          EndingSignalsHeld hold(NOT_STORED);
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
        EndingSignalsHeld outer("outer lost\n");
        ::raise(SIGTERM);
        {
          EndingSignalsHeld inner("inner lost\n");
          inner.answer_came();
        }
        wait_then_exit(std::chrono::seconds(30), 3);
      },
      ::testing::KilledBySignal(SIGTERM), "^" + std::string(ENDING_HOLD_NOTICE) + "outer lost\n$");
  EXPECT_EXIT(
      {
        {
          EndingSignalsHeld outer(NOT_STORED);
          outer.answer_came();
          { EndingSignalsHeld inner(NOT_STORED); }
          ::raise(SIGTERM);
          std::this_thread::sleep_for(ENDING_HOLD + std::chrono::seconds(1));
          say("stored; ");
        }
        say("not reached");
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), told_among({"stored; "}));
}

// An ignored signal stays ignored, and is not told.
TEST(EndingSignalsHeldTest, AnIgnoredSignalStaysIgnored) {
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        {
          EndingSignalsHeld hold(NOT_STORED);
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
    EndingSignalsHeld hold(NOT_STORED);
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
            EndingSignalsHeld hold(NOT_STORED);
            ::raise(SIGTERM);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            say("held; ");
          }
          say("not reached");
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), told_among({"held; "}));
    EXPECT_EXIT(
        {
          c.set_up();
          EndingSignalsHeld hold(NOT_STORED);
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
            EndingSignalsHeld hold(NOT_STORED);
          }
          say("dropped");
          std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGTERM), "^(" + std::string(ENDING_HOLD_NOTICE) + ")?$");
  }
}

}  // namespace
}  // namespace quorvanta::platform
