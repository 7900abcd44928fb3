#pragma once

// The fixture of the tests of a profile's session under contention, on a
// plain home and on stores mounted in a namespace of their own: the handler
// kit with an identity service that answers who the user is and a registry
// with no projects, and counts of what the identity service was sent.

#include <cstddef>
#include <string>

#include "support/handler_kit.hpp"

namespace quorvanta::test {

class SessionContentionTest : public HandlerTest {
 protected:
  SessionContentionTest();

  // credentials.toml's line of the refresh token the identity service will
  // accept next: the one a rotation must have stored.
  std::string stored_refresh_token_line() const;
  // Refresh grants and organization switches the identity service was sent.
  std::size_t refreshes() const;
  std::size_t switches() const;
};

}  // namespace quorvanta::test
