#include "platform/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace quorvanta::platform {
namespace {

// Says on standard error that the process is still there, for the death
// test's pattern.
void say(const char* text) {
  [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, text, std::strlen(text));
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
        ::testing::KilledBySignal(sig), "^held; still held; $");
  }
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
      ::testing::KilledBySignal(SIGALRM), "^held; $");
}

// The bound holds whatever the caller did with SIGALRM, or with the signal
// the hold's own timer uses, and whatever it blocked besides the signal that
// comes.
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

// An ignored signal stays ignored.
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
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace quorvanta::platform
