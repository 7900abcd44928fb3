// The handler kit itself: a run starts signed in, reaches the fake services
// with the cached token, and catches a secret that leaks.

#include "support/handler_kit.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace quorvanta::test {
namespace {

class HandlerKitTest : public HandlerTest {};

TEST_F(HandlerKitTest, RunsSignedInAgainstTheFakes) {
  identity_.http().on("GET", "/users/me",
                      FakeResponse::json(200, R"({"id":"u-1","email":"a@b.c","name":"A"})"));
  RunResult r = run({"-o", "json", "auth", "whoami"}, {{"QUORVANTA_TENANT_ID", "t-9"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto sent = identity_.http().requests_to("GET", "/users/me");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + access_token_);
  EXPECT_EQ(sent[0].header("X-Tenant-Id"), "t-9");
  EXPECT_EQ(identity_.token_requests("refresh_token").size(), 0u);
}

TEST_F(HandlerKitTest, LeakedSecretFailsTheRun) {
  add_secret("a@b.c");
  identity_.http().on("GET", "/users/me",
                      FakeResponse::json(200, R"({"id":"u-1","email":"a@b.c","name":"A"})"));
  EXPECT_NONFATAL_FAILURE(run({"auth", "whoami"}), "a@b.c");
}

}  // namespace
}  // namespace quorvanta::test
