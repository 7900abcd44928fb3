#include "platform/runtime.hpp"

namespace quorvanta::platform {

boost::asio::thread_pool& blocking_pool() {
  // A handful of threads: one command has at most a transfer or two in
  // flight, plus a blocking read of standard input.
  static boost::asio::thread_pool pool(4);
  return pool;
}

}  // namespace quorvanta::platform
