#pragma once

// Socket options the portable networking layer does not name.

#include <chrono>

namespace quorvanta::platform {

// TCP keepalive on a connected socket: after `idle` without traffic the kernel
// probes the peer every `interval`, and after `probes` unanswered probes it
// ends the connection with an error. Where a setting cannot be made, the
// system's default stays; false when keepalive could not be turned on at all.
bool enable_tcp_keepalive(int fd, std::chrono::seconds idle, std::chrono::seconds interval,
                          int probes);

}  // namespace quorvanta::platform
