// `api METHOD TARGET [-f k=v]... [--input FILE|-]` against the fake services:
// every target form, the method check, the body from fields, a file or
// standard input, the order of the usage errors, and the re-made Api error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;
using ::testing::StartsWith;

// Printed on stderr after the raw output unless -q is given; tests without -q compare stderr to it
// whole.
const char* const FOOTER =
    "Raw API response emitted verbatim (no field selection).\n"
    "Next steps:\n"
    "  \u2022 Target syntax: <service>:/<path>, e.g. registry:/api/deployments, "
    "build:/api/repos/<app>/builds.\n"
    "  \u2022 Services: identity (default), registry, build, storage, billing, monitor, audit.\n"
    "  \u2022 Send a body with -f key=value (repeatable) or --input - (raw JSON on stdin).\n";

class ApiTest : public HandlerTest {
 protected:
  // Writes the file under the fake home and returns its path for --input.
  std::filesystem::path write_input(const std::string& name, const std::string& text) {
    auto path = home_.root() / name;
    write_file(path, text);
    return path;
  }
};

// A target with no service prefix goes to identity, and a lower-case method is accepted. With no
// body there is no Content-Type. QUORVANTA_TENANT_ID is sent as X-Tenant-Id.
TEST_F(ApiTest, EachTargetFormReachesItsService) {
  identity_.http().on("GET", "/users/me", FakeResponse::json(200, R"({"b":1,"a":[true]})"));
  RunResult r = run({"api", "get", "/users/me"}, {{"QUORVANTA_TENANT_ID", "t-6"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto sent = identity_.http().requests_to("GET", "/users/me");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "");
  EXPECT_EQ(sent[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + access_token_);
  EXPECT_EQ(sent[0].header("Accept"), "application/json");
  EXPECT_EQ(sent[0].header("X-Tenant-Id"), "t-6");
  // Re-written, keys sorted, not the text received.
  EXPECT_EQ(r.out, "{\n  \"a\": [\n    true\n  ],\n  \"b\": 1\n}\n");
  // Stderr holds only the footer.
  EXPECT_EQ(r.err, FOOTER);

  // "auth:" reaches identity, and "registry:" with nothing after it becomes the path "/". The
  // query is split off the path. A full URL is used as it stands and still carries the profile
  // token and tenant.
  struct Case {
    std::string target;
    FakeHttpService* service;
    const char* path;
    const char* query;
  } cases[] = {
      {"auth:/users/me", &identity_.http(), "/users/me", ""},
      {"registry:/api/deployments", &registry_, "/api/deployments", ""},
      {"build:/api/repos/web/builds?limit=5", &build_, "/api/repos/web/builds", "limit=5"},
      {"lobby:/api/v1/groups", &lobby_, "/api/v1/groups", ""},
      {"registry:", &registry_, "/", ""},
      {build_.url() + "/abs/path?x=1", &build_, "/abs/path", "x=1"},
  };
  // -q drops the footer. back() checks the latest request to the path.
  for (const auto& c : cases) {
    c.service->on("GET", c.path, FakeResponse::json(200, "{}"));
    RunResult each = run({"-q", "api", "GET", c.target}, {{"QUORVANTA_TENANT_ID", "t-6"}});
    ASSERT_EQ(each.exit_code, 0) << c.target << each.err;
    auto got = c.service->requests_to("GET", c.path).back();
    EXPECT_EQ(got.query, c.query) << c.target;
    EXPECT_EQ(got.header("Authorization"), "Bearer " + access_token_) << c.target;
    EXPECT_EQ(got.header("X-Tenant-Id"), "t-6") << c.target;
  }
}

TEST_F(ApiTest, CapitalSchemeIsNoUrlAndAColonFirstTargetHasNoBase) {
  identity_.http().on("GET", "/HTTPS://h.example/x", FakeResponse::json(200, "{}"));
  RunResult capital = run({"-q", "api", "GET", "HTTPS://h.example/x"});
  EXPECT_EQ(capital.exit_code, 0) << capital.err;

  // An empty service name is not an unknown-service usage error. The request fails instead as a
  // network error with exit code 8.
  RunResult no_base = run({"api", "GET", ":/users/me"});
  EXPECT_EQ(no_base.exit_code, 8) << no_base.err;
  EXPECT_EQ(no_base.out, "");
  EXPECT_THAT(no_base.err, StartsWith("error: network error: "));
}

TEST_F(ApiTest, MethodIsUpperCasedAndAnyTokenIsSent) {
  for (const char* method : {"patch", "Options"}) {
    std::string upper = method;
    // Upper-cases the method to register the route the program should hit; "patch" becomes
    // "PATCH".
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    registry_.on(upper, "/x", FakeResponse::json(200, "{}"));
    RunResult r = run({"-q", "api", method, "registry:/x", "-f", "a=1"});
    EXPECT_EQ(r.exit_code, 0) << method << r.err;
    EXPECT_EQ(registry_.requests_to(upper, "/x").size(), 1u) << method;
  }
  // The fake service answers a method it does not know with 400 unseen; the
  // request line in the transfer log shows what went out.
  RunResult purge = run({"-q", "api", "purge", "registry:/x"}, {{"QUORVANTA_LOG", "debug"}});
  EXPECT_THAT(purge.err, ::testing::HasSubstr("> PURGE /x HTTP/1.1"));
}

// Usage errors exit with 2 and print nothing on stdout.
TEST_F(ApiTest, UsageErrorsComeInOrderBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"api", "GET X", "/x"}, "invalid HTTP method 'GET X'"},
      {{"api", "", "/x"}, "invalid HTTP method ''"},
      {{"api", "GET", "Registry:/x"},
       "unknown service 'Registry'. Use one of: identity, registry, build, storage, billing, "
       "monitor, audit"},
      {{"api", "GET", "localhost:8080/x"},
       "unknown service 'localhost'. Use one of: identity, registry, build, storage, billing, "
       "monitor, audit"},
      {{"api", "POST", "/x", "-f", "a=1", "-f", "x"}, "invalid -f field 'x', expected key=value"},
      // The method before the service, the service before the fields.
      {{"api", "G T", "nope:/x", "-f", "x"}, "invalid HTTP method 'G T'"},
      {{"api", "GET", "nope:/x", "-f", "x"},
       "unknown service 'nope'. Use one of: identity, registry, build, storage, billing, "
       "monitor, audit"},
      // The --input file is read before the method is looked at.
      {{"api", "G T", "/x", "--input", "/nonexistent/body.json"},
       "cannot read /nonexistent/body.json: No such file or directory"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("error: " + c.error + "\n"));
  }
  // Targets without a service go to identity, so no request there means none of the cases was
  // sent.
  EXPECT_EQ(identity_.http().request_count(), 0u);
}

TEST_F(ApiTest, FieldsBecomeOneObjectWithTypedValues) {
  // The route is registered under the upper-cased method, and the lower-case "post" must reach it.
  registry_.on("POST", "/api/things", FakeResponse::json(201, R"({"id":1})"));
  RunResult r = run({"-q", "api", "post", "registry:/api/things", "-f", "a=1", "-f", "a=2", "-f",
                     "n=007", "-f", "k=", "-f", "=v", "-f", "ids=[1, 2]", "-f", "on=true"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto sent = registry_.requests_to("POST", "/api/things")[0];
  // A value that parses as JSON keeps its type ("1", "[1, 2]", "true"); "007" and an empty value
  // stay strings. The last "a" wins (2), an empty key is allowed, and keys come out sorted.
  EXPECT_EQ(sent.body, R"({"":"v","a":2,"ids":[1,2],"k":"","n":"007","on":true})");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
}

TEST_F(ApiTest, InputFromAFileOrStdinWinsOverFields) {
  registry_.on("PUT", "/x", FakeResponse::json(200, "{}"));
  const auto null_file = write_input("null.json", " null\n");
  // The trailing "-f bad" would be a usage error on its own, but --input wins and the fields are
  // ignored.
  RunResult from_file =
      run({"-q", "api", "PUT", "registry:/x", "--input", null_file.string(), "-f", "bad"});
  ASSERT_EQ(from_file.exit_code, 0) << from_file.err;
  // The input is parsed and re-written, so " null\n" goes out as "null" and the stdin body goes
  // out compact.
  EXPECT_EQ(registry_.requests_to("PUT", "/x").back().body, "null");

  RunResult from_stdin =
      run({"-q", "api", "PUT", "registry:/x", "--input", "-", "-f", "bad"}, {}, R"({"z": [1]})");
  ASSERT_EQ(from_stdin.exit_code, 0) << from_stdin.err;
  EXPECT_EQ(registry_.requests_to("PUT", "/x").back().body, R"({"z":[1]})");
}

TEST_F(ApiTest, UnusableInputIsAUsageError) {
  const auto not_json = write_input("bad.json", "{\"a\":");
  const auto not_utf8 = write_input("latin1.json", "\"caf\xe9\"");
  const auto empty = write_input("empty.json", "");
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdin_text;
    std::string error;
  } cases[] = {
      {{"--input", "-"}, "", "invalid JSON body: "},
      {{"--input", "-"}, "\"caf\xe9\"", "cannot read stdin: "},
      {{"--input", empty.string()}, std::nullopt, "invalid JSON body: "},
      {{"--input", not_json.string()}, std::nullopt, "invalid JSON body: "},
      {{"--input", not_utf8.string()}, std::nullopt, "cannot read " + not_utf8.string() + ": "},
      {{"--input", home_.root().string()},
       std::nullopt,
       "cannot read " + home_.root().string() + ": Is a directory"},
      {{"--input", ""}, std::nullopt, "cannot read : No such file or directory"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"api", "POST", "/x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args, {}, c.stdin_text);
    EXPECT_EQ(r.exit_code, 2) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith("error: " + c.error)) << r.err;
  }
  // A parse error names its line and column.
  RunResult position = run({"api", "POST", "/x", "--input", not_json.string()});
  EXPECT_THAT(position.err, ::testing::HasSubstr("line 1, column"));
  EXPECT_EQ(identity_.http().request_count(), 0u);
}

TEST_F(ApiTest, EmptyAnswerPrintsNullInEveryFormat) {
  // A 204 with an empty body prints null in every format, and the footer still follows on stderr.
  registry_.on("DELETE", "/x", FakeResponse::json(204, ""));
  for (const char* format : {"human", "json", "yaml"}) {
    RunResult r = run({"-o", format, "api", "delete", "registry:/x"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "null\n") << format;
    EXPECT_EQ(r.err, FOOTER);
  }
}

TEST_F(ApiTest, OtherStatusesAreRemadeWithCodeErrorAndTheBareMessage) {
  registry_.on("GET", "/tea",
               FakeResponse::json(418, R"({"error":"teapot","message":"  short and stout  "})"));
  // Any status without a mapping of its own exits 1 with the code "error", whatever the server
  // named it. The message is trimmed and the status is kept.
  RunResult as_json = run({"-o", "json", "api", "GET", "registry:/tea"});
  EXPECT_EQ(as_json.exit_code, 1);
  json error = json::parse(as_json.out)["error"];
  EXPECT_EQ(error["code"], "error");
  EXPECT_EQ(error["message"], "short and stout");
  EXPECT_EQ(error["status"], 418);

  // A blank 502 body exits 9 with the fallback message "request failed".
  registry_.on("GET", "/tea", FakeResponse::text(502, "  "));
  RunResult blank = run({"api", "GET", "registry:/tea"});
  EXPECT_EQ(blank.exit_code, 9);
  EXPECT_THAT(blank.err, StartsWith("error: server error: request failed\n"));

  registry_.on("GET", "/gone", FakeResponse::json(404, R"({"error":"nf","message":"no such"})"));
  // A 404 exits 5 as "not found" with the server's message.
  RunResult missing = run({"api", "GET", "registry:/gone"});
  EXPECT_EQ(missing.exit_code, 5);
  EXPECT_EQ(missing.out, "");
  EXPECT_THAT(missing.err, StartsWith("error: not found: no such\n"));
}

// The profile's token goes wherever a target points; a refusal only says
// something about it when it comes from one of the platform's services.
TEST_F(ApiTest, OnlyARefusalFromThePlatformDropsTheCachedToken) {
  // Another port of the same host: another server.
  FakeHttpService elsewhere;
  // A 401 always exits 3 with the server's message; only whether the cached token is deleted
  // varies.
  const FakeResponse refused = FakeResponse::json(401, R"({"message":"who are you"})");
  elsewhere.on("GET", "/x", refused);
  for (const char* path : {"/x", "/svc/x", "/svcx", "/other"}) registry_.on("GET", path, refused);
  // Moves the registry's base to the path /svc/, so only targets below it count as the registry.
  const std::map<std::string, std::string> based = {
      {"QUORVANTA_REGISTRY_URL", registry_.url() + "/svc/"}};
  struct Case {
    std::string target;
    std::map<std::string, std::string> env;
    bool dropped;
  } cases[] = {
      {elsewhere.url() + "/x", {}, false},
      {"registry:" + elsewhere.url() + "/x", {}, false},
      {registry_.url() + "/x", {}, true},
      {"registry:/x", {}, true},
      // Below the service's path, whatever way the URL is spelled.
      {"registry:/x", based, true},
      {registry_.url() + "/svc/x", based, true},
      {registry_.url() + "/other", based, false},
      {registry_.url() + "/svc/../other", based, false},
      {registry_.url() + "/svcx", based, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // A fresh token is cached for each case; whether its file is still there shows whether it was
    // dropped.
    cache_token(access_token_, 3600);
    RunResult r = run({"api", "GET", c.target}, c.env);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_THAT(r.err, StartsWith("error: authentication error: who are you\n"));
    EXPECT_EQ(std::filesystem::exists(token_file()), !c.dropped);
  }
  // Two cases reach the other server: one by its URL alone, and one behind a "registry:" prefix.
  EXPECT_EQ(elsewhere.requests_to("GET", "/x").size(), 2u);
}

}  // namespace
}  // namespace quorvanta::test
