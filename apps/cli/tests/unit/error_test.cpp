/*
 * Checks CliError and the parsing of API error bodies. from_status maps an HTTP status to a Kind
 * and an exit code, and each kind has its own display prefix and exit code. Each kind goes out and
 * back through kind_name, kind_named and of_kind unchanged. parse_api_error takes a response body
 * and returns a code and message pair: it reads string members of a top-level JSON object, or else
 * falls back to the trimmed text. It refuses bodies over MAX_ERROR_BODY. Its result fed into
 * from_status gives the final error, and is_oauth_error_body tells identity-service refusals apart
 * from other bodies.
 */
#include "error.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace quorvanta {
namespace {

using Kind = CliError::Kind;

TEST(CliErrorTest, FromStatusMapsKindsAndExitCodes) {
  struct Case {
    std::uint16_t status;
    Kind kind;
    int exit_code;
  };
  // 401, 403, 404, 409 and 429 have their own kinds. Other 4xx codes are Api with exit code 1, 5xx
  // codes are Server with 9, and any status outside 400 to 599, such as 0, 200 or 65535, stays Api
  // but exits with 9.
  const Case cases[] = {
      {401, Kind::Auth, 3},     {403, Kind::Forbidden, 4},   {404, Kind::NotFound, 5},
      {409, Kind::Conflict, 6}, {429, Kind::RateLimited, 7}, {500, Kind::Server, 9},
      {503, Kind::Server, 9},   {599, Kind::Server, 9},      {400, Kind::Api, 1},
      {402, Kind::Api, 1},      {405, Kind::Api, 1},         {418, Kind::Api, 1},
      {422, Kind::Api, 1},      {428, Kind::Api, 1},         {430, Kind::Api, 1},
      {499, Kind::Api, 1},      {0, Kind::Api, 9},           {100, Kind::Api, 9},
      {200, Kind::Api, 9},      {302, Kind::Api, 9},         {399, Kind::Api, 9},
      {600, Kind::Api, 9},      {65535, Kind::Api, 9},
  };
  for (const auto& c : cases) {
    CliError e = CliError::from_status(c.status, "the_code", "the message");
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    EXPECT_EQ(e.exit_code(), c.exit_code) << c.status;
    EXPECT_EQ(e.message(), "the message") << c.status;
    // Only Api keeps the status and code, and its display is the bare message; every other kind
    // drops the code.
    if (c.kind == Kind::Api) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.code(), "the_code");
      EXPECT_EQ(e.display(), "the message");
    } else {
      EXPECT_EQ(e.code(), "") << "the code is dropped for " << c.status;
    }
  }
}

TEST(CliErrorTest, DisplayExitCodeAndRecordPerKind) {
  struct Case {
    CliError error;
    std::string display;
    int exit_code;
  };
  // Usage exits with 2, and kinds from Auth to Server use 3 to 9 in order. An Api error takes its
  // exit code from its status: 503 gives 9, while 404 gives 1 and does not become NotFound.
  // from_http text becomes a Network error.
  const Case cases[] = {
      {CliError::usage("m"), "m", 2},
      {CliError::auth("m"), "authentication error: m", 3},
      {CliError::forbidden("m"), "forbidden: m", 4},
      {CliError::not_found("m"), "not found: m", 5},
      {CliError::conflict("m"), "conflict: m", 6},
      {CliError::rate_limited("m"), "rate limited: m", 7},
      {CliError::network("m"), "network error: m", 8},
      {CliError::server("m"), "server error: m", 9},
      {CliError::api(404, "c", "m"), "m", 1},  // Api is taken as built, even for 404
      {CliError::api(503, "c", "m"), "m", 9},
      {CliError::other("m"), "m", 1},
      {CliError::from_http("connection refused"), "network error: connection refused", 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display) << c.error.debug();
    EXPECT_EQ(c.error.exit_code(), c.exit_code) << c.error.debug();
    // A record kept in a file names the kind, and reads back as the same error.
    const auto kind = CliError::kind_named(CliError::kind_name(c.error.kind()));
    ASSERT_TRUE(kind.has_value()) << c.error.debug();
    EXPECT_EQ(CliError::of_kind(*kind, c.error.status(), c.error.code(), c.error.message()),
              c.error);
  }
}

TEST(CliErrorTest, FromIoCarriesTheSystemText) {
  // The display is the system's text for ENOENT, and the kind is Other with exit code 1.
  CliError e = CliError::from_io(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(e.kind(), Kind::Other);
  EXPECT_EQ(e.display(), "No such file or directory");
  EXPECT_EQ(e.exit_code(), 1);
}

TEST(CliErrorTest, DebugNamesKindAndFields) {
  // Api shows its fields by name, and the other kinds show the message as a quoted string with
  // inner quotes escaped.
  EXPECT_EQ(CliError::api(422, "x", "y").debug(),
            R"(Api { status: 422, code: "x", message: "y" })");
  EXPECT_EQ(CliError::not_found("a \"b\"").debug(), R"(NotFound("a \"b\""))");
  EXPECT_EQ(CliError::rate_limited("m").debug(), R"(RateLimited("m"))");
}

TEST(ParseApiErrorTest, BodyCases) {
  struct Case {
    std::string name;
    std::string body;
    std::string code;
    std::string message;
  };
  // Only string members of a top-level object count, and the last duplicate key decides even when
  // it is not a string. The message comes from error_description first, then message, then error.
  // An empty description still wins and gives an empty message. The code defaults to "error", and
  // an empty error string gives an empty code. Text that is not JSON is trimmed of Unicode white
  // space but kept whole if it is malformed, and an empty or blank body becomes "request failed".
  const Case cases[] = {
      {"oauth error", R"({"error":"invalid_token","error_description":"expired"})", "invalid_token",
       "expired"},
      {"message only", R"({"message":"no such app"})", "error", "no such app"},
      {"error only", R"({"error":"boom"})", "boom", "boom"},
      {"non-string error", R"({"error":5,"message":"bad"})", "error", "bad"},
      {"empty error string", R"({"error":"","message":"taken"})", "", "taken"},
      {"empty description stops the search", R"({"error_description":"","message":"m"})", "error",
       ""},
      {"description wins over message", R"({"message":"m","error_description":"d"})", "error", "d"},
      {"no string member: whole body untrimmed", " {\"message\": 5} \n", "error",
       " {\"message\": 5} \n"},
      {"the last of equal keys counts, whatever its type",
       R"({"message":"a","message":5,"error":"e"})", "e", "e"},
      {"members of nested values do not count",
       R"({"data":{"message":"inner","error":"x"},"list":[{"error":"y"}],"error":"outer"})",
       "outer", "outer"},
      {"an object where a message would be", R"({"message":{"text":"m"},"error":"e"})", "e", "e"},
      {"array body", "[1, 2]", "error", "[1, 2]"},
      {"string body", "\"oops\"", "error", "\"oops\""},
      {"null body", "null", "error", "null"},
      {"plain text trimmed", "  bad gateway\n", "error", "bad gateway"},
      {"unicode white space trimmed", "\u00a0\u3000 Fehler \u2028\u0085", "error", "Fehler"},
      {"empty body", "", "error", "request failed"},
      {"blank body", " \t\r\n\u2029", "error", "request failed"},
      {"trailing garbage is not JSON", "{\"error\":\"x\"} tail", "error", "{\"error\":\"x\"} tail"},
      {"truncated JSON", "{\"error\":", "error", "{\"error\":"},
      // The reader would stop at the NUL and take the object before it.
      {"NUL after an object", std::string("{\"error\":\"x\"}\0tail", 18), "error",
       std::string("{\"error\":\"x\"}\0tail", 18)},
      {"malformed UTF-8 kept", "\xff oops ", "error", "\xff oops"},
      // An overlong form of a space is malformed, not white space.
      {"overlong space kept", "\xC0\xA0oops\xE0\x80\xA0", "error", "\xC0\xA0oops\xE0\x80\xA0"},
      // A byte-order mark is not white space, so the body is not JSON.
      {"leading byte-order mark", "\xEF\xBB\xBF{\"error\":\"x\"}", "error",
       "\xEF\xBB\xBF{\"error\":\"x\"}"},
  };
  for (const auto& c : cases) {
    auto [code, message] = parse_api_error(c.body);
    EXPECT_EQ(code, c.code) << c.name;
    EXPECT_EQ(message, c.message) << c.name;
  }
}

// Showing a message takes several times its size; a body that large is no
// message anyone can read, and is not read.
TEST(ParseApiErrorTest, ABodyOverSixteenMibIsNotRead) {
  // A body of exactly MAX_ERROR_BODY bytes is still read, and being plain text it comes back as
  // is.
  const std::string largest(MAX_ERROR_BODY, 'x');
  EXPECT_EQ(parse_api_error(largest).second, largest);
  // Wrapping adds 14 bytes, 12 for the opening part and 2 for the closing quote and brace, so
  // 16777230 is 16777216 plus 14, one over the 16 MiB limit.
  EXPECT_EQ(parse_api_error(R"({"message":")" + largest + R"("})"),
            (std::pair<std::string, std::string>{
                "error",
                "the error answer is too large to process: it holds 16777230 bytes, more than the "
                "16 MiB allowed"}));
}

TEST(ParseApiErrorTest, StatusAndBodyTogether) {
  struct Case {
    std::uint16_t status;
    std::string body;
    Kind kind;
    std::string display;
    int exit_code;
    std::string code;  // Api only
  };
  const std::string oauth = R"({"error":"invalid_token","error_description":"expired"})";
  // The status picks the kind and the body gives the message. So the same OAuth body becomes Auth
  // at 401 but Api with its code kept at 400, and a non-string error member leaves the default
  // code "error".
  const Case cases[] = {
      {401, oauth, Kind::Auth, "authentication error: expired", 3, ""},
      {400, oauth, Kind::Api, "expired", 1, "invalid_token"},
      {404, R"({"message":"no app"})", Kind::NotFound, "not found: no app", 5, ""},
      {502, "   upstream down\n", Kind::Server, "server error: upstream down", 9, ""},
      {503, "", Kind::Server, "server error: request failed", 9, ""},
      {422, R"({"error":7,"message":"bad field"})", Kind::Api, "bad field", 1, "error"},
      {409, R"({"error":"","message":"exists"})", Kind::Conflict, "conflict: exists", 6, ""},
      {418, R"(["teapot"])", Kind::Api, R"(["teapot"])", 1, "error"},
  };
  for (const auto& c : cases) {
    auto [code, message] = parse_api_error(c.body);
    CliError e = CliError::from_status(c.status, std::move(code), std::move(message));
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    EXPECT_EQ(e.display(), c.display) << c.status;
    EXPECT_EQ(e.exit_code(), c.exit_code) << c.status;
    EXPECT_EQ(e.code(), c.code) << c.status;
  }
}

// Only the identity service's own refusal counts as an OAuth error: a proxy's
// page, another JSON shape or an empty code does not.
TEST(ParseApiErrorTest, OAuthErrorBodies) {
  struct Case {
    std::string body;
    // A body counts only when its top-level error is a non-empty string after the last duplicate
    // key; a trailing null, a nested object, an array, HTML, a byte-order mark or an empty body do
    // not.
    bool oauth;
  } cases[] = {
      {R"({"error":"invalid_grant","error_description":"revoked"})", true},
      {R"({"error":"invalid_client"})", true},
      {R"({"error":""})", false},
      {R"({"error":{"code":"x"}})", false},
      {R"({"error":"x","error":null})", false},
      {R"({"message":"bad request"})", false},
      {R"(["error"])", false},
      {"<html><h1>Forbidden</h1></html>", false},
      {"\xEF\xBB\xBF{\"error\":\"x\"}", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_oauth_error_body(c.body), c.oauth) << c.body;
}

}  // namespace
}  // namespace quorvanta
