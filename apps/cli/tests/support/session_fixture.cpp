/*
 * Registers canned answers on the fake identity service and registry in the constructor. The other
 * methods read back what the identity service recorded: its next refresh token as a credentials
 * line, and counts of refresh grants and organization-switch posts.
 */
#include "support/session_fixture.hpp"

namespace quorvanta::test {

SessionContentionTest::SessionContentionTest() {
  identity_.http().allow("GET", "/users/me", FakeResponse::json(200, R"({"id":"u-1"})"));
  registry_.allow("GET", "/projects", FakeResponse::json(200, "[]"));
}

std::string SessionContentionTest::stored_refresh_token_line() const {
  return "refresh_token = \"" + identity_.current_refresh_token() + "\"\n";
}

std::size_t SessionContentionTest::refreshes() const {
  return identity_.token_requests("refresh_token").size();
}

std::size_t SessionContentionTest::switches() const {
  return identity_.http().requests_to("POST", "/oauth/switch-organization").size();
}

}  // namespace quorvanta::test
