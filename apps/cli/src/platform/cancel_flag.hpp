#pragma once

// The flag of blocking work, apart from the runtime that runs it, so that
// interfaces of such work need not include the thread pool.

#include <atomic>

namespace quorvanta::platform {

// Raised when the operation awaiting blocking work is cancelled. The work
// polls it (a transfer does so between its short waits on the network) and
// stops early.
using CancelFlag = std::atomic<bool>;

}  // namespace quorvanta::platform
