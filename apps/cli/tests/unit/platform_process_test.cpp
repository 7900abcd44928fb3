#include "platform/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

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
