// The strict reader of token-endpoint answers and the claim readers.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/claims.hpp"
#include "auth/token_response.hpp"

namespace quorvanta {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ParseTokenResponse, AcceptedShapes) {
  struct Case {
    std::string text;
    TokenResponse want;
  } cases[] = {
      {R"({"access_token":"a"})", {"a", {}, {}, {}, {}}},
      {R"({"access_token":"a","refresh_token":null,"expires_in":null,"scope":null,"token_type":null})",
       {"a", {}, {}, {}, {}}},
      {R"({"token_type":"Bearer","scope":"s t","expires_in":-5,"refresh_token":"r","access_token":"a"})",
       {"a", "r", -5, "s t", "Bearer"}},
      {R"({"access_token":"a","extra":{"deep":[1,{"x":null}],"n":1.5e300},"id_token":"zz"})",
       {"a", {}, {}, {}, {}}},
      {R"({"access_token":"a\u00e9\n","expires_in":9223372036854775807})",
       {"a\xC3\xA9\n", {}, INT64_MAX, {}, {}}},
      {R"({"access_token":"a","expires_in":-9223372036854775808})", {"a", {}, INT64_MIN, {}, {}}},
      {R"(["a"])", {"a", {}, {}, {}, {}}},
      {R"(["a","r",60,"s","Bearer"])", {"a", "r", 60, "s", "Bearer"}},
      {" \t{\"access_token\":\"a\"}\r\n\n", {"a", {}, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto r = parse_token_response(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.text;
  }
}

TEST(ParseTokenResponse, RejectionsCarryTheRecordMessageAndPosition) {
  struct Case {
    std::string text;
    std::string message;  // the start of the reader's message
  } cases[] = {
      {R"({"access_token":"a","expires_in":"3600"})",
       R"(invalid type: string "3600", expected i64 at line 1 column )"},
      {R"({"access_token":"a","expires_in":1.0})", "invalid type: float `1.0`, expected i64"},
      {R"({"access_token":"a","expires_in":1e3})", "invalid type: float `1e3`, expected i64"},
      {R"({"access_token":"a","expires_in":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"access_token":null})", "invalid type: null, expected a string"},
      {R"({"access_token":5})", "invalid type: integer `5`, expected a string"},
      {R"({"access_token":"a","scope":["x"]})", "invalid type: sequence, expected a string"},
      {R"({"scope":null,"access_token":"a","scope":"x"})", "duplicate field `scope`"},
      {R"({"refresh_token":"r"})", "missing field `access_token`"},
      {"[]", "invalid length 0, expected struct TokenResponse with 5 elements"},
      {R"(["a",null,null,null,null,null])",
       "invalid length 6, expected struct TokenResponse with 5 elements"},
      {R"("a")", R"(invalid type: string "a", expected struct TokenResponse)"},
      {"true", "invalid type: boolean `true`, expected struct TokenResponse"},
  };
  for (const auto& c : cases) {
    auto r = parse_token_response(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_THAT(r.error(), StartsWith(c.message)) << c.text;
    EXPECT_THAT(r.error(), HasSubstr("line 1")) << c.text;
  }
}

TEST(ParseTokenResponse, JsonReaderFailures) {
  std::string deep =
      R"({"access_token":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  for (const std::string& text :
       {std::string(""), std::string("   "), std::string(R"({"access_token":"a"} x)"),
        std::string(R"({"access_token":"a",})"),
        std::string("\xEF\xBB\xBF{\"access_token\":\"a\"}"), deep}) {
    auto r = parse_token_response(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_THAT(r.error(), HasSubstr("line")) << text;
  }
}

TEST(ParseTokenResponse, ReaderMessagesNeverQuoteTheAnswer) {
  // The JSON reader's syntax errors quote what it read since the last string
  // began, which here is the token: the message still names the fault and its
  // place, but not the text.
  const std::string secret = "s3cr3t-tok3n";
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"access_token":")" + secret + R"("}x)",
       "parse error at line 1, column 32: syntax error while parsing value - invalid literal; "
       "expected end of input"},
      {R"({"access_token":")" + secret + R"("} nul)",
       "parse error at line 1, column 36: syntax error while parsing value - invalid literal; "
       "expected end of input"},
      {R"({"access_token":")" + secret + R"(", "x": tru})",
       "parse error at line 1, column 41: syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) {
    auto r = parse_token_response(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
    EXPECT_EQ(r.error().find(secret), std::string::npos) << r.error();
  }
}

// ---- claims ------------------------------------------------------------------------------

TEST(TokenClaims, DecodingTable) {
  const std::string org_o1 = "eyJvcmciOiJvMSIsImV4cCI6NX0";  // {"org":"o1","exp":5}
  struct Case {
    std::string token;
    std::optional<std::string> claims;  // compact JSON, or none
  } cases[] = {
      {"h." + org_o1 + ".sig", R"({"exp":5,"org":"o1"})"},
      {"." + org_o1 + ".", R"({"exp":5,"org":"o1"})"},
      {"h." + org_o1, R"({"exp":5,"org":"o1"})"},  // one dot: everything after it
      {"h." + org_o1 + ".s.more", R"({"exp":5,"org":"o1"})"},
      {"h.e30.s", "{}"},
      {"h.WzFd.s", "[1]"},
      {"h.Ingi.s", R"("x")"},
      {"h.eyJvcmciOiI-Pj4ifQ.s", R"({"org":">>>"})"},
      {org_o1, std::nullopt},                    // no dot
      {"h..sig", std::nullopt},                  // empty payload
      {"h.e30=.s", std::nullopt},                // padding
      {"h.eyJvcmciOiI+Pj4ifQ.s", std::nullopt},  // "+" of the standard alphabet
      {"h.eyJvcmciOiI_PyJ9.s", R"({"org":"??"})"},
      {"h.eyJvcmciOiI/PyJ9.s", std::nullopt},  // "/" of the standard alphabet
      {"h.e30xx.s", std::nullopt},             // a single trailing character
      {"h.e31.s", std::nullopt},               // non-zero leftover bits
      {"h.bm90IGpzb24.s", std::nullopt},       // "not json"
      {"h.e30gIHt9.s", std::nullopt},          // "{}  {}": two values
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto claims = decode_token_claims(c.token);
    if (c.claims) {
      ASSERT_TRUE(claims.has_value()) << c.token;
      EXPECT_EQ(claims->dump(), *c.claims) << c.token;
    } else {
      EXPECT_FALSE(claims.has_value()) << c.token;
    }
  }
}

TEST(TokenClaims, OrgIdIsTheOrgStringClaimOnly) {
  struct Case {
    std::string token;
    std::optional<std::string> org;
  } cases[] = {
      {"h.eyJvcmciOiJvMSIsImV4cCI6NX0.s", "o1"},
      {"h.eyJvcmciOiIifQ.s", ""},              // {"org":""}
      {"h.eyJvcmciOjV9.s", std::nullopt},      // {"org":5}
      {"h.eyJvcmciOm51bGx9.s", std::nullopt},  // {"org":null}
      {"h.WyJvcmciXQ.s", std::nullopt},        // ["org"]
      {"h.InhvcmcgIg.s", std::nullopt},        // "xorg "
      {"h.e30.s", std::nullopt},
      {"opaque-token", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_org_id(c.token), c.org) << c.token;
}

}  // namespace
}  // namespace quorvanta
