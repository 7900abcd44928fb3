// The JSON request function: URL joining, query encoding, the headers sent,
// and how every kind of answer becomes a JSON value or a CliError.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/request.hpp"
#include "http_test_fixture.hpp"
#include "strict_json.hpp"

namespace quorvanta {
namespace {

using test::FakeResponse;
using test::run_async;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- join_url --------------------------------------------------------------------

TEST(JoinUrl, Cases) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"", "https://b.example/"},
      {"users/me", "https://b.example/users/me"},
      {"/users/me", "https://b.example/users/me"},
      {"///users/me", "https://b.example/users/me"},
      {"http://other.example/x", "http://other.example/x"},
      {"https://other.example/x?y=1", "https://other.example/x?y=1"},
      {"HTTPS://other.example/x", "https://b.example/HTTPS://other.example/x"},
      {"http:/x", "https://b.example/http:/x"},
      {"/api/a b?c=d", "https://b.example/api/a b?c=d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::join_url("https://b.example", c.path), c.want) << c.path;
  }
}

TEST(UrlWithin, SameOriginAndAPathAtOrBelowTheBase) {
  struct Case {
    const char* url;
    const char* base;
    bool within;
  } cases[] = {
      {"https://api.example/users/me", "https://api.example", true},
      {"https://api.example", "https://api.example/", true},
      {"HTTPS://API.Example/x", "https://api.example", true},
      {"https://api.example:443/x", "https://api.example", true},
      {"https://api.example:/x", "https://api.example:443", true},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080", true},
      {"https://user@api.example/x", "https://api.example", true},
      {"https://api.example/svc", "https://api.example/svc/", true},
      {"https://api.example/svc/a/b?q=1#f", "https://api.example/svc", true},
      {"https://api.example/%73vc/a", "https://api.example/svc", true},
      {"https://api.example/other/../svc/a", "https://api.example/svc", true},
      // Another scheme, host or port is another server.
      {"http://api.example/x", "https://api.example", false},
      {"https://api.example:8443/x", "https://api.example", false},
      {"https://api.example.evil/x", "https://api.example", false},
      {"https://evil.example/api.example/x", "https://api.example", false},
      {"https://elsewhere.example/x", "https://api.example", false},
      {"http://127.0.0.1:8081/x", "http://127.0.0.1:8080", false},
      // Outside the base path.
      {"https://api.example/svcx", "https://api.example/svc", false},
      {"https://api.example/", "https://api.example/svc", false},
      {"https://api.example/svc/../x", "https://api.example/svc", false},
      // Nothing to compare.
      {"not a url", "https://api.example", false},
      {"https://api.example/x", "", false},
      {"file:///etc/x", "file:///etc", false},
  };
  // Scheme and host compare without regard to case. For https, port 443 or an empty port equals no
  // port, and user info is ignored. The path is percent-decoded and its dot segments resolved
  // before the prefix check against the base path, so "other/../svc/a" is inside /svc while "svcx"
  // and "svc/../x" are not. A non-http scheme or an unparsable URL or base is never within.
  for (const auto& c : cases) {
    EXPECT_EQ(http::url_within(c.url, c.base), c.within) << c.url << " in " << c.base;
  }
}

// ---- encodings -----------------------------------------------------------------------

TEST(QueryEncoding, FormEncodingKeepsOnlyTheUnreservedFormCharacters) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"abcXYZ019", "abcXYZ019"},           {"*-._", "*-._"},       {"a b&c", "a+b%26c"},
      {"~+=/?#%", "%7E%2B%3D%2F%3F%23%25"}, {"\xC3\xA9", "%C3%A9"}, {"", ""},
  };
  // Letters, digits and "*-._" stay as they are and a blank becomes "+". Every other byte becomes
  // %XX with uppercase hex, including "~" and each byte of a multibyte UTF-8 character. Empty
  // input gives empty output.
  for (const auto& c : cases) EXPECT_EQ(http::form_encode(c.in), c.want) << c.in;
}

TEST(QueryEncoding, PercentEncodingWritesBlanksAsPercent20) {
  // Unlike form_encode, percent_encode keeps "~", writes a blank as %20 and encodes "+", ":" and
  // "/".
  EXPECT_EQ(http::percent_encode("a b~c-d.e_f:g/h"), "a%20b~c-d.e_f%3Ag%2Fh");
  EXPECT_EQ(http::percent_encode("\xC3\xA9+"), "%C3%A9%2B");
}

TEST(UrlEncoding, BytesAPathCannotHoldAreEncodedAndTheRestKeepsItsMeaning) {
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"https://h.example/api/d x", "https://h.example/api/d%20x"},
      {"https://h.example/org/\xC3\xA9", "https://h.example/org/%C3%A9"},
      {"http://h/a/b?c=d&e=f/g?h", "http://h/a/b?c=d&e=f/g?h"},
      {"http://h/i#frag", "http://h/i%23frag"},
      {"http://h/100%", "http://h/100%25"},
      {"http://h/%zz%4", "http://h/%25zz%254"},
      {"http://h/%41%c3%A9", "http://h/%41%c3%A9"},
      {"http://h/\"<>\\^`{|}[]", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
      {"http://h/a\tb\x7f\r\n", "http://h/a%09b%7F%0D%0A"},
      {"http://h/-._~!$&'()*+,;=:@", "http://h/-._~!$&'()*+,;=:@"},
      {"http://h/q?a b=\xC3\xA9#", "http://h/q?a%20b=%C3%A9%23"},
      // The authority is the URL check's to judge, never rewritten.
      {"http://u:p w@h x:80/p q", "http://u:p w@h x:80/p%20q"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"HTTPS://h.example/a b", "HTTPS://h.example/a%20b"},
      // No scheme: all of it is a path, which stays unusable.
      {"/api/a b", "/api/a%20b"},
      {"1http://h/a b", "1http://h/a%20b"},
      {"", ""},
  };
  // Only the path, query and fragment part is rewritten. A "#" becomes %23, and a "%" not followed
  // by two hex digits becomes %25. Valid %XX escapes are kept with their letters' case as written.
  // Characters outside the URL set and control bytes are escaped, while sub-delimiters, ":", "@"
  // and "?" in the query are kept. The authority is copied untouched. A string without a leading
  // letter-first scheme is treated wholly as a path.
  for (const auto& c : cases) EXPECT_EQ(http::encode_url(c.url), c.want) << c.url;
}

TEST(QueryEncoding, AppendQuery) {
  http::Pairs pairs = {{"name", "a b"}, {"x", "&"}};
  struct Case {
    const char* url;
    const char* want;
  } cases[] = {
      {"http://h/p", "http://h/p?name=a+b&x=%26"},
      {"http://h/p?k=v", "http://h/p?k=v&name=a+b&x=%26"},
      {"http://h/p?", "http://h/p?name=a+b&x=%26"},
      {"http://h/p#frag", "http://h/p?name=a+b&x=%26#frag"},
  };
  // Each pair is form-encoded and the pairs are joined with "&". A "?" is added when the URL has
  // no query, "&" follows an existing query, nothing is added after a bare trailing "?", and the
  // new pairs go before any "#" fragment.
  for (const auto& c : cases) EXPECT_EQ(http::append_query(c.url, pairs), c.want) << c.url;
  // An empty pair list leaves the URL exactly as given, with no trailing "?".
  EXPECT_EQ(http::append_query("http://h/p", {}), "http://h/p");
}

// ---- reader messages -------------------------------------------------------------------

TEST(ReaderMessages, TheQuotedExcerptIsDroppedAndTheRestKept) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"parse error at line 1, column 9: syntax error while parsing value - invalid literal; "
       "last read: '\"tok\"}x'; expected end of input",
       "parse error at line 1, column 9: syntax error while parsing value - invalid literal; "
       "expected end of input"},
      {"parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
       "last read: 'tru'",
       "parse error at line 1, column 4: syntax error while parsing value - invalid literal"},
      // An excerpt that itself looks like the end of the message hides nothing.
      {"syntax error - invalid literal; last read: '\"a'; expected end of input\" b'; expected "
       "']'",
       "syntax error - invalid literal; expected ']'"},
      {"syntax error - invalid literal; last read: '\"a'; expected end of input\" b'",
       "syntax error - invalid literal"},
      {"parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end of "
       "input; expected '[', '{', or a literal"},
  };
  // The "; last read: '…'" part of a parser message is removed and a following "; expected …" tail
  // is kept. The third and fourth cases show that text inside the excerpt which looks like the
  // message's own tail is removed with it. A message with no excerpt comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(strict_json::without_read_excerpt(c.in), c.want) << c.in;
}

// ---- request_json against the fake service --------------------------------------------

class RequestJson : public testing::HttpFixture {
 protected:
  // Wraps the path in RequestPath::verbatim and runs the asynchronous GET to completion, passing
  // the query pairs on as given.
  http::JsonResult get(const std::string& path, http::Pairs query = {}) {
    return run_async(http::get(api(), http::RequestPath::verbatim(path), std::move(query)));
  }
};

TEST_F(RequestJson, MapsEveryStatusClassAndErrorBodyShape) {
  using K = CliError::Kind;
  // Only the first 403 case expects this hint appended. The second, whose message already names a
  // scope, is expected unchanged.
  const std::string scope_hint =
      " (the action may require a `:manage` scope — use an API key: `quorvanta auth login "
      "--with-token`)";
  // code and api_status stay "" and 0 for statuses with their own Kind. Only Kind::Api carries the
  // body's "error" field, or "error" when the body has none, together with the HTTP status.
  struct Case {
    int status;
    std::string body;
    K kind;
    std::string message;
    std::string code = "";
    std::uint16_t api_status = 0;
  } cases[] = {
      {401, R"({"error":"invalid_token","error_description":"token expired"})", K::Auth,
       "token expired"},
      {403, R"({"message":"not a member"})", K::Forbidden, "not a member" + scope_hint},
      {403, R"({"message":"needs the SCOPE project:write"})", K::Forbidden,
       "needs the SCOPE project:write"},
      {404, "no such thing\n", K::NotFound, "no such thing"},
      {409, R"({"error":"exists"})", K::Conflict, "exists"},
      {429, "", K::RateLimited, "request failed"},
      {500, "   ", K::Server, "request failed"},
      {502, R"({"error":"bad_gateway","message":"upstream down"})", K::Server, "upstream down"},
      {418, R"({"error":"teapot","message":"short and stout"})", K::Api, "short and stout",
       "teapot", 418},
      {400, R"({"message":"bad field"})", K::Api, "bad field", "error", 400},
      {422, R"([1,2])", K::Api, "[1,2]", "error", 422},
      {302, "", K::Api, "request failed", "error", 302},
  };
  // Status mapping: 401 Auth, 403 Forbidden, 404 NotFound, 409 Conflict, 429 RateLimited, 5xx
  // Server, anything else, 3xx included, Api. The message takes error_description or message
  // before error, then a trimmed text body, then the raw text of a non-object JSON body. It falls
  // back to "request failed" for an empty or blank body.
  for (const auto& c : cases) {
    FakeResponse r = FakeResponse::json(c.status, c.body);
    // The Location points back at the fake service, so a followed redirect would show up as a
    // request to /elsewhere.
    if (c.status == 302) r.headers.emplace_back("Location", service_.url() + "/elsewhere");
    service_.on("GET", "/api/x", r);
    // Cached again every round because the 401 case removes the token.
    cache_token("tok-1");
    auto result = get("/api/x");
    ASSERT_FALSE(result.has_value()) << c.status;
    const CliError& e = result.error();
    EXPECT_EQ(e.kind(), c.kind) << c.status;
    EXPECT_EQ(e.message(), c.message) << c.status;
    EXPECT_EQ(e.code(), c.code) << c.status;
    EXPECT_EQ(e.status(), c.api_status) << c.status;
    // Only a refusal of the token itself drops it from the cache.
    EXPECT_EQ(load_cached_token(testing::TEST_PROFILE).value().has_value(), c.status != 401)
        << c.status;
  }
  // One request per call: nothing retried, no redirect followed.
  EXPECT_EQ(service_.request_count(), std::size(cases));
  // Pairs with the Location header set on the 302 case.
  EXPECT_TRUE(service_.requests_to("GET", "/elsewhere").empty());
}

// Another command cached a new token while the refused request was out: that
// one was never refused, and stays.
TEST_F(RequestJson, ARefusedTokenIsDroppedOnlyWhileTheCacheStillHoldsIt) {
  cache_token("tok-1");
  // The handler replaces the cached token while the request is still in flight, before the 401 is
  // answered.
  service_.on("GET", "/api/x", test::Handler([this](const test::RecordedRequest&) {
                cache_token("tok-2");
                return FakeResponse::json(401, R"({"message":"token revoked"})");
              }));
  auto result = get("/api/x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), CliError::auth("token revoked"));
  // The 401 removes only the token that was sent, so the newer one survives.
  EXPECT_EQ(load_cached_token(testing::TEST_PROFILE).value()->access_token, "tok-2");
}

TEST_F(RequestJson, TwoHundredClassAnswers) {
  cache_token("tok-1");
  service_.on("GET", "/obj", FakeResponse::json(200, R"({"b":1,"a":[true,null]})"));
  service_.on("GET", "/empty", FakeResponse::json(204, ""));
  service_.on("GET", "/blank", FakeResponse::json(200, "  \r\n\t \n"));
  service_.on("GET", "/html", FakeResponse::text(200, "<html>hi</html>"));
  service_.on("GET", "/two", FakeResponse::json(200, "{} {}"));

  // The query pair is sent, and the object comes back with its keys sorted, as nlohmann::json
  // orders object members.
  auto obj = get("/obj", {{"q", "1"}});
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->dump(), R"({"a":[true,null],"b":1})");
  // A 204 and a 200 body of only whitespace both succeed as JSON null.
  for (const char* path : {"/empty", "/blank"}) {
    auto r = get(path);
    ASSERT_TRUE(r.has_value()) << path;
    EXPECT_TRUE(r->is_null()) << path;
  }
  // Non-JSON text and two concatenated values both fail as Kind::Other. A second value after the
  // first counts as invalid.
  for (const char* path : {"/html", "/two"}) {
    auto r = get(path, {{"q", "1"}});
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.error().kind(), CliError::Kind::Other);
    // The URL named is the joined one, without the query.
    EXPECT_THAT(r.error().message(),
                StartsWith("invalid JSON from " + service_.url() + path + ": "));
    // The position is taken from the parser's message.
    EXPECT_THAT(r.error().message(), HasSubstr("line 1, column"));
  }
}

// A list kept as text (for rendering as it is read) must pass and fail
// exactly where the parsed answer does.
TEST_F(RequestJson, TheTextFormAgreesWithTheParsedForm) {
  cache_token("tok-1");
  struct Case {
    const char* name;
    FakeResponse response;
  };
  FakeResponse cut = FakeResponse::json(200, R"([{"id":"a"},{"id":"b"}])");
  // cut_after makes the fake service break the body off partway, so the array never closes.
  cut.cut_after = 8;
  const Case cases[] = {
      {"array", FakeResponse::json(200, R"( [{"id":"a","n":1},{"id":"b"}] )")},
      {"object", FakeResponse::json(200, R"({"b":1,"a":[true,null]})")},
      {"no content", FakeResponse::json(204, "")},
      {"blank", FakeResponse::json(200, " \r\n\t ")},
      {"malformed UTF-8 in a string", FakeResponse::json(200, "[\"a\xff\xfe\"]")},
      {"html", FakeResponse::text(200, "<html>hi</html>")},
      {"two values", FakeResponse::json(200, "[] []")},
      {"NUL after the value", FakeResponse::json(200, std::string("[1]\0[2]", 7))},
      {"unclosed array", FakeResponse::json(200, R"([{"id":"a"},)")},
      {"too deep", FakeResponse::json(200, std::string(200, '[') + std::string(200, ']'))},
      {"error status", FakeResponse::json(404, R"({"error":"nf","message":"no such"})")},
      {"cut body", cut},
  };
  // get_text keeps the body unparsed. For every case both calls must agree on success and, on
  // failure, on every CliError field, so the text path applies the same status mapping and JSON
  // checks.
  for (const auto& c : cases) {
    service_.on("GET", "/list", c.response);
    auto parsed = get("/list");
    auto text = run_async(http::get_text(api(), "/list"));
    ASSERT_EQ(parsed.has_value(), text.has_value()) << c.name;
    if (parsed) {
      // For the 204 and blank cases the parsed value is null, so the kept text must itself be
      // something that parses to null.
      EXPECT_EQ(nlohmann::json::parse(text->text), *parsed) << c.name;
      continue;
    }
    EXPECT_EQ(text.error().kind(), parsed.error().kind()) << c.name;
    EXPECT_EQ(text.error().message(), parsed.error().message()) << c.name;
    EXPECT_EQ(text.error().code(), parsed.error().code()) << c.name;
    EXPECT_EQ(text.error().status(), parsed.error().status()) << c.name;
  }
}

TEST_F(RequestJson, InvalidJsonMessageDoesNotQuoteTheAnswer) {
  // An organization switch answers with a fresh access token: a broken answer
  // must not put it on the terminal.
  cache_token("tok-1");
  service_.on("POST", "/switch",
              FakeResponse::json(200, R"({"access_token":"n3w-s3cr3t"}garbage)"));
  auto r = run_async(http::post(api(), "/switch", nlohmann::json::object()));
  ASSERT_FALSE(r.has_value());
  // Column 30 is the first byte after the 29-byte object, where "garbage" begins. The message
  // gives the URL and position, but the "last read" excerpt, which would quote the token, is gone.
  EXPECT_EQ(r.error().message(),
            "invalid JSON from " + service_.url() +
                "/switch: parse error at line 1, column 30: syntax error while parsing value - "
                "invalid literal; expected end of input");
}

TEST_F(RequestJson, SendsTheFixedHeaderSetAndNothingElseOfItsOwn) {
  cache_token("tok-abc");
  service_.on("GET", "/users/me", FakeResponse::json(200, "{}"));
  // A path without a leading slash reaches the same target.
  ASSERT_TRUE(get("users/me").has_value());
  // A plain string path works as well. The second client differs only by its tenant.
  ASSERT_TRUE(run_async(http::get(api("tenant-7"), "/users/me")).has_value());

  auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.target(), "/users/me");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-abc");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "quorvanta-cli/0.1.1");
    // A GET carries no body and therefore no Content-Type.
    EXPECT_FALSE(r.header("Content-Type").has_value());
  }
  EXPECT_FALSE(reqs[0].header("X-Tenant-Id").has_value());
  // X-Tenant-Id is sent only when the ApiClient was given a tenant.
  EXPECT_EQ(reqs[1].header("X-Tenant-Id"), "tenant-7");
}

TEST_F(RequestJson, QueryAndBodyGoOutEncoded) {
  cache_token("tok");
  service_.on("GET", "/list", FakeResponse::json(200, "[]"));
  service_.on("PUT", "/item", FakeResponse::json(200, "{}"));
  service_.on("DELETE", "/item", FakeResponse::json(204, ""));

  ASSERT_TRUE(get("/list", {{"name", "a b"}, {"x", "&"}, {"e", ""}}).has_value());
  ASSERT_TRUE(get("/list").has_value());
  nlohmann::json body = {{"zeta", 1}, {"alpha", {true, "é"}}};
  ASSERT_TRUE(run_async(http::put(api(), "/item", body)).has_value());
  ASSERT_TRUE(run_async(http::delete_(api(), "/item")).has_value());

  auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 4u);
  // An empty value is still written, as "e=".
  EXPECT_EQ(reqs[0].target(), "/list?name=a+b&x=%26&e=");
  EXPECT_EQ(reqs[1].target(), "/list");  // no lone "?"
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].header("Content-Type"), "application/json");
  // The body is the compact dump with sorted keys and raw UTF-8 bytes. A body is what adds the
  // Content-Type header.
  EXPECT_EQ(reqs[2].body, "{\"alpha\":[true,\"\xC3\xA9\"],\"zeta\":1}");
  EXPECT_EQ(reqs[3].method, "DELETE");
  // DELETE sends no body.
  EXPECT_EQ(reqs[3].body, "");
}

TEST_F(RequestJson, AbsoluteUrlStillCarriesTheBearerTokenAndTenant) {
  cache_token("tok-abs");
  test::FakeHttpService other;
  other.on("GET", "/elsewhere", FakeResponse::json(200, "1"));
  // The client's own base, on port 1, is never contacted. An absolute URL in the path replaces it,
  // as join_url does, and the bearer token and tenant still go with the request.
  ApiClient client{"http://127.0.0.1:1/unused", "t-1", provider_, http_};
  auto r = run_async(http::get(client, http::RequestPath::verbatim(other.url() + "/elsewhere")));
  ASSERT_TRUE(r.has_value());
  auto reqs = other.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-abs");
  EXPECT_EQ(reqs[0].header("X-Tenant-Id"), "t-1");
}

TEST_F(RequestJson, BodyCutMidTransfer) {
  cache_token("tok");
  FakeResponse ok = FakeResponse::json(200, R"({"items":[1,2,3,4,5,6,7,8,9]})");
  // The 2xx body is broken off after its first few bytes.
  ok.cut_after = 10;
  FakeResponse failing = FakeResponse::json(500, R"({"message":"partial"})");
  failing.cut_after = 5;
  service_.on("GET", "/ok", ok);
  service_.on("GET", "/fail", failing);

  // A cut 2xx body is a broken transfer, never an empty success.
  auto cut_ok = get("/ok");
  ASSERT_FALSE(cut_ok.has_value());
  EXPECT_EQ(cut_ok.error().kind(), CliError::Kind::Network);
  // The Network error names the full URL that was requested.
  EXPECT_THAT(cut_ok.error().message(), HasSubstr(service_.url() + "/ok"));

  // On an error status the cut body counts as no body.
  auto cut_fail = get("/fail");
  ASSERT_FALSE(cut_fail.has_value());
  EXPECT_EQ(cut_fail.error().kind(), CliError::Kind::Server);
  // The cut error body is treated as empty, so the message falls back to "request failed".
  EXPECT_EQ(cut_fail.error().message(), "request failed");
}

TEST_F(RequestJson, TransportFailuresAreNetworkErrors) {
  cache_token("tok");
  // closed_port gives a local port with nothing listening, so the connection fails.
  ApiClient closed{"http://127.0.0.1:" + std::to_string(test::closed_port()), std::nullopt,
                   provider_, http_};
  auto r = run_async(http::get(closed, "/users/me"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CliError::Kind::Network);
  EXPECT_FALSE(r.error().message().empty());
  // The transport error must not echo the bearer token.
  EXPECT_THAT(r.error().message(), ::testing::Not(HasSubstr("tok")));

  // A base URL that no encoding can mend stays a network error.
  for (const char* base : {"http://exa mple.example", "http://", "h.example"}) {
    // The path "/a b" could be encoded, so the failure comes from the base itself: a blank in the
    // host, no host, or no scheme.
    auto broken = run_async(http::get(ApiClient{base, std::nullopt, provider_, http_}, "/a b"));
    ASSERT_FALSE(broken.has_value()) << base;
    EXPECT_EQ(broken.error().kind(), CliError::Kind::Network) << base;
  }

  // Only http and https: a base URL of another scheme reads no local file.
  ApiClient file{"file:///etc", std::nullopt, provider_, http_};
  // The file scheme is refused as a Network error rather than read.
  auto f = run_async(http::get(file, "/passwd"));
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().kind(), CliError::Kind::Network);

  // A header value that a header cannot carry is refused before sending.
  service_.allow("GET", "/x", FakeResponse::json(200, "{}"));
  // The CR LF in the tenant would split the X-Tenant-Id header into two.
  auto bad = run_async(http::get(api("evil\r\nX-Injected: 1"), "/x"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), CliError::Kind::Network);
  // None of the refused calls above reached the fake service.
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(RequestJson, TokenErrorEndsTheCallBeforeAnyRequest) {
  // Registered so that a request, had it been sent, would succeed and be counted.
  service_.allow("GET", "/x", FakeResponse::json(200, "{}"));
  auto r = get("/x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), CliError::Kind::Auth);
  // 'test' is TEST_PROFILE. No token was cached in this test, so the provider fails first.
  EXPECT_THAT(r.error().message(), StartsWith("not logged in for profile 'test'."));
  EXPECT_EQ(service_.request_count(), 0u);
}

}  // namespace
}  // namespace quorvanta
