#pragma once

// How long a test waits for what should happen soon before it gives up: a
// guard against a hang, never a measure of speed. A sanitized build beside
// other tests on a busy machine can be ten times slower than on an idle one,
// so the guard is far longer than any healthy wait; a test that is about time
// measures the time itself and compares it with the alternative it rules out.

#include <chrono>

namespace quorvanta::test {

inline constexpr std::chrono::milliseconds HANG_GUARD = std::chrono::seconds(120);

}  // namespace quorvanta::test
