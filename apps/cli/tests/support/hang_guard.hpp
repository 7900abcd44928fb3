#pragma once

// How long a test waits for what should happen soon before it gives up: a
// guard against a hang, never a measure of speed. A sanitized build beside
// other tests on a busy machine can be ten times slower than on an idle one,
// so the guard is far longer than any healthy wait; a test that is about time
// measures the time itself and compares it with the alternative it rules out.

#include <chrono>
#include <thread>

namespace quorvanta::test {

inline constexpr std::chrono::milliseconds HANG_GUARD = std::chrono::seconds(120);

// Waits until `ready` holds, looking every 10 ms; false when it still does
// not after HANG_GUARD.
template <class Ready>
bool eventually(Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace quorvanta::test
