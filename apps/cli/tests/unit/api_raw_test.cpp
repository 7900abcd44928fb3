// The pieces of the raw `api` request that need no service: the target split,
// the method check, the -f fields and the --input body.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/raw.hpp"

namespace quorvanta::http {
namespace {

using nlohmann::json;

TEST(ApiTarget, SplitsAtTheFirstColonUnlessItIsAUrl) {
  struct Case {
    const char* target;
    const char* service;
    const char* path;
  } cases[] = {
      {"registry:/api/deployments", "registry", "/api/deployments"},
      {"build:/api/repos/app1/builds?limit=5", "build", "/api/repos/app1/builds?limit=5"},
      {"/users/me", "identity", "/users/me"},
      {"https://h.example/x", "", "https://h.example/x"},
      {"http://", "", "http://"},
      {"https://", "", "https://"},
      {"HTTPS://h.example/x", "identity", "HTTPS://h.example/x"},
      {"x://y", "identity", "x://y"},
      {"a:/", "a", "/"},
      {"registry:", "registry", ""},
      {":/users/me", "", "/users/me"},
      {"localhost:8080/x", "localhost", "8080/x"},
      {"a:b:c", "a", "b:c"},
  };
  for (const auto& c : cases) {
    auto [service, path] = parse_api_target(c.target);
    // The target is streamed into each failure so that the failing row is named.
    EXPECT_EQ(service, c.service) << c.target;
    EXPECT_EQ(path, c.path) << c.target;
  }
}

// Accepted methods come back upper-cased, and token punctuation passes through. Empty text, a
// space, a newline, a slash, a non-ASCII letter whose upper case stays outside ASCII, or a byte
// that is not valid UTF-8 all give nullopt.
TEST(ApiMethod, UpperCasesAndAcceptsOnlyTokens) {
  struct Case {
    const char* typed;
    std::optional<std::string> sent;
  } cases[] = {
      {"get", "GET"},
      {"Patch", "PATCH"},
      {"purge", "PURGE"},
      {"m-1.x_~!#$%&'*+^`|", "M-1.X_~!#$%&'*+^`|"},
      // Full Unicode upper-casing can turn a character outside ASCII into
      // ASCII letters: the result is what is judged and sent.
      {"l\u0131st", "LIST"},
      {"\u00DFend", "SSEND"},
      {"", std::nullopt},
      {"GET X", std::nullopt},
      {"GET\n", std::nullopt},
      {"g\u00E9t", std::nullopt},
      {"a/b", std::nullopt},
      {"x\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_method(c.typed), c.sent) << c.typed;
}

// A value is typed only when it parses as one JSON text: " 5" becomes 5 despite its space, while
// "01" is not a JSON number and stays a string. Only the first '=' splits, so a=b=c gives key a
// with value b=c. An empty key, an empty value and a literal "scopes[]" are kept as written.
TEST(ApiFields, TypedWhenTheValueIsOneJsonText) {
  auto body = fields_to_json({"name=ci", "n= 5", "z=01", "ok=true", "x=null", "ids=[1,2]", "a=b=c",
                              "v=", "=x", "s=\"quoted\"", "scopes[]=deployment:read"});
  // The outer result carries a usage error; the inner optional is empty when there is no body at
  // all.
  ASSERT_TRUE(body.has_value()) << body.error().message();
  ASSERT_TRUE(body->has_value());
  // Keys come out sorted because the default json object keeps its members ordered by key.
  EXPECT_EQ((*body)->dump(),
            R"({"":"x","a":"b=c","ids":[1,2],"n":5,"name":"ci","ok":true,"s":"quoted",)"
            R"("scopes[]":"deployment:read","v":"","x":null,"z":"01"})");
}

TEST(ApiFields, LastKeyWinsNoFieldsMeansNoBody) {
  auto last = fields_to_json({"a=1", "b=1", "a=2"});
  ASSERT_TRUE(last.has_value());
  // The repeated key keeps its last value, 2.
  EXPECT_EQ((*last)->dump(), R"({"a":2,"b":1})");

  auto none = fields_to_json({});
  ASSERT_TRUE(none.has_value());
  // No fields is success with no body at all, not an empty object.
  EXPECT_FALSE(none->has_value());
}

TEST(ApiFields, FieldWithoutEqualsIsAUsageError) {
  auto body = fields_to_json({"a=1", "x"});
  ASSERT_FALSE(body.has_value());
  // One malformed field fails the whole set even after a valid one, and the message quotes that
  // field.
  EXPECT_EQ(body.error(), CliError::usage("invalid -f field 'x', expected key=value"));
}

TEST(ApiBody, AnyOneJsonValueOrAUsageErrorWithItsPosition) {
  // Any single JSON value is accepted, with surrounding whitespace allowed. Empty or blank text,
  // trailing content after a value, and truncated JSON are all usage errors whose message gives a
  // line position.
  for (const char* text : {"null", " {\"a\":1}\n", "[1]", "\"s\"", "7", "false"}) {
    auto body = read_body_file(text);
    ASSERT_TRUE(body.has_value()) << text;
    EXPECT_EQ(*body, json::parse(text));
  }
  for (const char* text : {"", "  \n", "{\"a\":1} x", "{"}) {
    auto body = read_body_file(text);
    ASSERT_FALSE(body.has_value()) << text;
    EXPECT_EQ(body.error().kind(), CliError::Kind::Usage);
    EXPECT_TRUE(body.error().message().starts_with("invalid JSON body: ")) << text;
    EXPECT_NE(body.error().message().find("line "), std::string::npos) << body.error().message();
  }
}

}  // namespace
}  // namespace quorvanta::http
