// The repository-list and deployment-log calls: paths and query pairs.

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http_test_fixture.hpp"
#include "services/build.hpp"
#include "services/registry.hpp"

namespace quorvanta {
namespace {

using test::FakeResponse;
using test::run_async;

// Every test here starts with the bearer token "tok" already cached.
class ServiceCalls : public testing::HttpFixture {
 protected:
  void SetUp() override {
    HttpFixture::SetUp();
    cache_token("tok");
  }
};

TEST_F(ServiceCalls, ListReposSendsTheProjectOnlyWhenGiven) {
  service_.on("GET", "/api/repos", FakeResponse::json(200, R"([{"name":"w"}])"));
  struct Case {
    std::optional<std::string> project;
    const char* target;
  } cases[] = {
      {std::nullopt, "/api/repos"},
      {"p-1", "/api/repos?project_id=p-1"},
      {"my proj&x", "/api/repos?project_id=my+proj%26x"},
      {"", "/api/repos?project_id="},
  };
  // project_id is form-encoded and sent even when it is empty. nullopt leaves the query out
  // entirely.
  for (const auto& c : cases) {
    auto r = run_async(services::list_repos(api(), c.project));
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(r->dump(), R"([{"name":"w"}])");
    // requests().back() is the request made by the current iteration.
    EXPECT_EQ(service_.requests().back().target(), c.target);
    EXPECT_EQ(service_.requests().back().header("Authorization"), "Bearer tok");
  }
}

TEST_F(ServiceCalls, DeploymentLogsSendsTheTailAlwaysAndTheIdVerbatim) {
  service_.on("GET", "/api/deployments/d-1/logs", FakeResponse::json(200, R"({"lines":[]})"));
  service_.on("GET", "/api/deployments/a/b/logs", FakeResponse::json(200, ""));
  struct Case {
    std::string id;
    std::int64_t tail;
    const char* target;
  } cases[] = {
      {"d-1", 200, "/api/deployments/d-1/logs?tail=200"},
      {"d-1", 0, "/api/deployments/d-1/logs?tail=0"},
      {"d-1", -5, "/api/deployments/d-1/logs?tail=-5"},
      {"d-1", std::numeric_limits<std::int64_t>::min(),
       "/api/deployments/d-1/logs?tail=-9223372036854775808"},
      {"a/b", 1, "/api/deployments/a/b/logs?tail=1"},
  };
  // tail is always sent as signed decimal, the int64 minimum included. The id goes into the path
  // unescaped, so "a/b" becomes two segments.
  for (const auto& c : cases) {
    auto r = run_async(services::deployment_logs(api(), c.id, c.tail));
    ASSERT_TRUE(r.has_value()) << c.target;
    EXPECT_EQ(service_.requests().back().target(), c.target);
  }
  // An empty answer is JSON null.
  auto empty = run_async(services::deployment_logs(api(), "a/b", 1));
  ASSERT_TRUE(empty.has_value());
  // The empty 200 body becomes null, as in the JSON request function.
  EXPECT_TRUE(empty->is_null());
}

TEST(PathValues, ValuesThatWouldChangeThePathAreRefusedAndOthersAreNot) {
  constexpr const char* DOTS = "'.' and '..'";
  constexpr const char* DOTS_BEFORE_SEMICOLON = "'.;' and '..;'";
  constexpr const char* QUERY = "'?'";
  constexpr const char* EMPTY_SEGMENT = "a leading, trailing or doubled '/'";
  const std::pair<const char*, const char*> cases[] = {
      // Refused, with the reason the message gives.
      {"..", DOTS},
      {".", DOTS},
      {"a/../b", DOTS},
      {"../a", DOTS},
      {"a/..", DOTS},
      {"a/./b", DOTS},
      {"%2e%2e", DOTS},
      {".%2E", DOTS},
      {"a/%2e/b", DOTS},
      {"..;x", DOTS_BEFORE_SEMICOLON},
      {".;", DOTS_BEFORE_SEMICOLON},
      {"a/%2e%2e;v=1/b", DOTS_BEFORE_SEMICOLON},
      {"", "an empty id"},
      {"?", QUERY},
      {"x?y", QUERY},
      {"?x", QUERY},
      {"..?x=1", QUERY},
      {"/", EMPTY_SEGMENT},
      {"/a", EMPTY_SEGMENT},
      {"a/", EMPTY_SEGMENT},
      {"a//b", EMPTY_SEGMENT},
      {"/..", EMPTY_SEGMENT},
      // Safe: "/" between segments, dots and ";" inside one.
      {"a/b", nullptr},
      {"a..b", nullptr},
      {".env", nullptr},
      {"...", nullptr},
      {"...;x", nullptr},
      {"..a", nullptr},
      {"a.", nullptr},
      {"a;..", nullptr},
      {"a/.b/c", nullptr},
      {"%2e%2e%2e", nullptr},
      {"%2f..", nullptr},
  };
  // "%2e" counts as a dot in either letter case, but "%2f" is not a slash, so "%2f.." is a single
  // segment. Priority shows in three cases. A "?" anywhere wins over dots ("..?x=1"). An empty
  // segment wins over dots ("/.."). One or two dots before ";" get their own reason.
  for (const auto& [value, why] : cases) {
    auto error = http::path_value_error(value);
    EXPECT_EQ(error.has_value(), why != nullptr) << value;
    if (error && why) {
      // Each refusal is a Usage error naming the value and the reason from its case.
      EXPECT_EQ(*error, CliError::usage(fmt::format(
                            "invalid id '{}': {} would change the request's path", value, why)));
    }
  }
}

// Without a token or a login, a token fetch would fail with an Auth error:
// the Usage error shows the path was refused before that.
TEST_F(ServiceCalls, ARefusedPathFetchesNoTokenAndSendsNothing) {
  // With the cached token removed, any token fetch would fail with Kind::Auth.
  ASSERT_TRUE(remove_cached_token(testing::TEST_PROFILE));
  auto r = run_async(services::stop_deployment(api(), "a/.."));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CliError::Kind::Usage);
  // The path check runs before the token fetch and before anything is sent.
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(ServiceCalls, ErrorsPassThroughUnchanged) {
  service_.on("GET", "/api/deployments/nope/logs",
              FakeResponse::json(404, R"({"message":"deployment nope not found"})"));
  auto r = run_async(services::deployment_logs(api(), "nope", 200));
  ASSERT_FALSE(r.has_value());
  // The 404 body's message reaches the caller as the same not_found error that request_json
  // builds.
  EXPECT_EQ(r.error(), CliError::not_found("deployment nope not found"));
}

}  // namespace
}  // namespace quorvanta
