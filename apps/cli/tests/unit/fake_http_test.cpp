// The fake HTTP service the handler tests stand on: a scripted route that the
// program never asked for must fail the test, or a handler that skips a
// request would pass unnoticed.

#include "support/fake_http.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <optional>

#include "http/client.hpp"

namespace quorvanta::test {
namespace {

TEST(FakeHttpService, UnusedScriptedRouteFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        FakeHttpService service;
        service.on("GET", "/never", FakeResponse::json(200, "{}"));
      },
      "scripted route never used: GET /never");
}

TEST(FakeHttpService, UsedAndAllowedRoutesPass) {
  FakeHttpService service;
  service.on("GET", "/used", FakeResponse::json(200, R"({"ok":true})"));
  service.allow("GET", "/standing", FakeResponse::json(200, "{}"));
  auto client = http::HttpClient::create();
  ASSERT_TRUE(client);
  http::Request request;
  request.url = service.url() + "/used?a=1";
  auto response = (*client)->exchange(request, platform::CancelFlag{});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target(), "/used?a=1");
}

}  // namespace
}  // namespace quorvanta::test
