// Ids, names and aliases that commands put into request paths: a value that
// would move the request to another resource (the collection, a parent's
// action) is refused before anything is sent, and before the login is
// looked at: it is a usage error even for a user who is not logged in. A "." or ".." segment is
// resolved by the URL parser, an empty value or segment leaves a path that
// servers merging slashes read as another one, and "?" begins the query.
// Dots and "/" between other segments are ordinary characters.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/handler_kit.hpp"

namespace quorvanta::test {
namespace {

class PathValuesTest : public HandlerTest {
 protected:
  std::size_t requests_sent() const {
    return identity_.http().request_count() + registry_.request_count() + build_.request_count() +
           lobby_.request_count();
  }
  // `args` run with no login at all; the login is restored afterwards.
  RunResult run_signed_out(const std::vector<std::string>& args) {
    sign_out();
    RunResult result = run(args);
    sign_in_oauth();
    cache_token(access_token_);
    return result;
  }
  FakeHttpService& service(const std::string& name) {
    if (name == "identity") return identity_.http();
    if (name == "registry") return registry_;
    if (name == "build") return build_;
    return lobby_;
  }
};

// "{}" in the arguments stands for the value.
std::vector<std::string> with_value(std::vector<std::string> args, const std::string& value) {
  for (auto& arg : args) {
    if (arg == "{}") arg = value;
  }
  return args;
}

TEST_F(PathValuesTest, DotSegmentsAreRefusedBeforeAnythingIsSentAndDotsInsideASegmentAreNot) {
  struct Sent {
    const char* service;
    const char* method;
    const char* path;  // as the service receives it, for the value "a..b"
  };
  struct Case {
    std::vector<std::string> args;
    std::string refused;       // a value holding a dot segment
    std::optional<Sent> sent;  // where the value "a..b" goes
  } cases[] = {
      {{"logs", "{}"}, "..", Sent{"registry", "GET", "/api/deployments/a..b/logs"}},
      {{"app", "view", "{}"}, "a/../b", Sent{"registry", "GET", "/api/deployments/a..b"}},
      {{"app", "stop", "{}"}, ".", Sent{"registry", "POST", "/api/deployments/a..b/stop"}},
      {{"app", "logs", "{}"}, "../x", Sent{"registry", "GET", "/api/deployments/a..b/logs"}},
      {{"app", "rollback", "d-1", "{}"},
       "..",
       Sent{"registry", "POST", "/api/deployments/d-1/rollback/a..b"}},
      {{"build", "view", "{}", "7"}, "x/.", Sent{"build", "GET", "/api/repos/a..b/builds/7"}},
      {{"build", "logs", "app", "{}"},
       "../..",
       Sent{"build", "GET", "/api/repos/app/builds/a..b/logs"}},
      {{"ci", "view", "app", "{}"}, "%2e%2E", Sent{"build", "GET", "/api/repos/app/ci/runs/a..b"}},
      {{"email", "delete", "{}"}, "..", Sent{"lobby", "DELETE", "/api/v1/email-targets/a..b"}},
      {{"org", "view", "{}"}, "..", Sent{"identity", "GET", "/organizations/a..b"}},
      {{"project", "view", "{}"},
       "x/..",
       Sent{"identity", "GET", "/organizations/org-1/projects/a..b"}},
      // The workspace would be created before the path of its assignment is built.
      {{"workspace", "create", "{}", "--project", "p-1"}, "..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.refused);
    const std::size_t before = requests_sent();
    RunResult refused = run_signed_out(with_value(c.args, c.refused));
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_THAT(refused.err, ::testing::StartsWith("error: invalid id '" + c.refused +
                                                   "': '.' and '..' would change the "
                                                   "request's path\n"));
    EXPECT_EQ(requests_sent(), before);

    if (!c.sent) continue;
    FakeHttpService& to = service(c.sent->service);
    to.on(c.sent->method, c.sent->path, FakeResponse::json(200, "{}"));
    const std::size_t earlier = to.requests_to(c.sent->method, c.sent->path).size();
    RunResult sent = run(with_value(c.args, "a..b"));
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(to.requests_to(c.sent->method, c.sent->path).size(), earlier + 1);
  }

  // The `api` command's target is the user's own path, sent as typed.
  registry_.on("GET", "/api/x", FakeResponse::json(200, "{}"));
  RunResult own = run({"api", "GET", "registry:/api/deployments/../x"});
  EXPECT_EQ(own.exit_code, 0) << own.err;
  EXPECT_EQ(registry_.requests_to("GET", "/api/x").size(), 1u);
}

TEST_F(PathValuesTest, EmptyValuesEmptySegmentsAndQueriesAreRefusedBeforeAnythingIsSent) {
  struct Refused {
    std::string value;
    std::string why;
  };
  const Refused refused[] = {
      {"", "an empty id"},
      {"?", "'?'"},
      {"x?y", "'?'"},
      {"?x", "'?'"},
      {"/", "a leading, trailing or doubled '/'"},
      {"a//b", "a leading, trailing or doubled '/'"},
      {"..;x", "'.;' and '..;'"},
  };
  struct Command {
    std::vector<std::string> args;
    const char* service;
    const char* method;
    std::string path;  // "{}" stands for the value
  };
  const Command commands[] = {
      {{"email", "delete", "{}"}, "lobby", "DELETE", "/api/v1/email-targets/{}"},
      {{"app", "stop", "{}"}, "registry", "POST", "/api/deployments/{}/stop"},
      {{"app", "rollback", "{}", "3"}, "registry", "POST", "/api/deployments/{}/rollback/3"},
      {{"org", "view", "{}"}, "identity", "GET", "/organizations/{}"},
      {{"project", "view", "{}"}, "identity", "GET", "/organizations/org-1/projects/{}"},
  };
  for (const auto& command : commands) {
    for (const auto& r : refused) {
      SCOPED_TRACE(command.args[0] + " " + command.args[1] + " '" + r.value + "'");
      const std::size_t before = requests_sent();
      RunResult result = run_signed_out(with_value(command.args, r.value));
      EXPECT_EQ(result.exit_code, 2);
      EXPECT_EQ(result.out, "");
      EXPECT_THAT(result.err, ::testing::StartsWith("error: invalid id '" + r.value + "': " +
                                                    r.why + " would change the request's path\n"));
      EXPECT_EQ(requests_sent(), before);
    }
    // Ordinary values, "/" between segments and ";" inside one included, are sent.
    for (const std::string value : {"x-1", "a/b", "a;b"}) {
      SCOPED_TRACE(command.args[0] + " " + command.args[1] + " '" + value + "'");
      std::string path = command.path;
      path.replace(path.find("{}"), 2, value);
      FakeHttpService& to = service(command.service);
      to.on(command.method, path, FakeResponse::json(200, "{}"));
      RunResult sent = run(with_value(command.args, value));
      EXPECT_EQ(sent.exit_code, 0) << sent.err;
      EXPECT_EQ(to.requests_to(command.method, path).size(), 1u);
    }
  }
}

}  // namespace
}  // namespace quorvanta::test
