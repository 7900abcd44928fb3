/*
 * Turns on TCP keepalive for a socket, then sets its idle time, probe interval and probe count
 * through whichever option names the platform defines. Only the first step can fail the call.
 */
#include "platform/socket.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace quorvanta::platform {

namespace {

[[maybe_unused]] void set_tcp_option(int fd, int name, long value) {
  // These TCP options take an int, so the count is passed as one.
  const int v = static_cast<int>(value);
  (void)::setsockopt(fd, IPPROTO_TCP, name, &v, sizeof v);
}

}  // namespace

// Each setting is made where the system has it.
bool enable_tcp_keepalive(int fd, [[maybe_unused]] std::chrono::seconds idle,
                          [[maybe_unused]] std::chrono::seconds interval,
                          [[maybe_unused]] int probes) {
  const int on = 1;
  // Only this call decides the result; the timing options below are set on a best-effort basis and
  // their failures are ignored.
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return false;
#if defined(TCP_KEEPIDLE)
  set_tcp_option(fd, TCP_KEEPIDLE, idle.count());
#elif defined(TCP_KEEPALIVE)  // the idle time's name on macOS
  set_tcp_option(fd, TCP_KEEPALIVE, idle.count());
#endif
#if defined(TCP_KEEPINTVL)
  set_tcp_option(fd, TCP_KEEPINTVL, interval.count());
#endif
#if defined(TCP_KEEPCNT)
  set_tcp_option(fd, TCP_KEEPCNT, probes);
#endif
  return true;
}

}  // namespace quorvanta::platform
