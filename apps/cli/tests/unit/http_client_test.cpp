// The HTTP client itself: what goes over the wire, the response record,
// timeouts and cancellation on the blocking threads, and the debug log with
// its redaction.

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/request.hpp"
#include "auth/grants.hpp"
#include "http/client.hpp"
#include "http/encoding.hpp"
#include "http_test_fixture.hpp"
#include "logging.hpp"
#include "platform/runtime.hpp"

namespace quorvanta {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::FakeResponse;
using test::run_async;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// ---- pure helpers -----------------------------------------------------------------------

TEST(HttpDebugLog, HeaderBlocksAreSplitAndAuthorizationRedacted) {
  auto out = http::debug_log_lines(
      http::DebugKind::HeaderOut,
      "POST /oauth/token HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer tok-1\r\n"
      "authorization:Basic aWQ6c2VjcmV0\r\nProxy-Authorization: Basic eA==\r\n"
      "X-Api-Key: k-1\r\nX-Authorization-Hint: shown\r\nCookie: sid=c-1\r\n\r\n",
      {"x-api-key"});
  EXPECT_THAT(out, ElementsAre("> POST /oauth/token HTTP/1.1", "> Host: h",
                               "> Authorization: [redacted]", "> authorization: [redacted]",
                               "> Proxy-Authorization: [redacted]", "> X-Api-Key: [redacted]",
                               "> X-Authorization-Hint: shown", "> Cookie: [redacted]"));
  EXPECT_THAT(http::debug_log_lines(http::DebugKind::HeaderIn,
                                    "HTTP/1.1 200 OK\r\nSet-Cookie: session=s-1; HttpOnly\r\n"
                                    "set-cookie:refresh=r-1\r\nSet-Cookie-Policy: shown\r\n"),
              ElementsAre("< HTTP/1.1 200 OK", "< Set-Cookie: [redacted]",
                          "< set-cookie: [redacted]", "< Set-Cookie-Policy: shown"));
  EXPECT_THAT(http::debug_log_lines(http::DebugKind::Text, "Connected to x\n\x1b[31mred\n"),
              ElementsAre("* Connected to x", "* [31mred"));
  EXPECT_THAT(http::debug_log_lines(http::DebugKind::HeaderIn, "X-Name: \u202eabc\u2069\r\n"),
              ElementsAre("< X-Name: abc"));
}

TEST(HttpDebugLog, ProxyCredentialsInCurlNotesAreRedacted) {
  EXPECT_THAT(
      http::debug_log_lines(http::DebugKind::Text,
                            "Uses proxy env variable https_proxy == 'http://bob:pa55@proxy:3128'\n"
                            "Trying http://proxy:3128/ and https://a@b/x?y=1@2\n"),
      ElementsAre("* Uses proxy env variable https_proxy == 'http://bob:[redacted]@proxy:3128'",
                  "* Trying http://proxy:3128/ and https://[redacted]@b/x?y=1@2"));
}

TEST(HttpText, UrlPasswordsAreRedactedWherever) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"request to http://alice:PW@127.0.0.1:9/users/me failed: refused",
       "request to http://alice:[redacted]@127.0.0.1:9/users/me failed: refused"},
      // A password may hold ":" and "@"; the host starts after the last "@".
      {"https://alice:p:w@x@host?q=a@b", "https://alice:[redacted]@host?q=a@b"},
      {"http://:PW@host", "http://:[redacted]@host"},
      {"http://alice:@host", "http://alice:[redacted]@host"},
      // A lone user part can be a token itself.
      {"http://tok3n@host/", "http://[redacted]@host/"},
      {"http://a:1@h and https://b:2@k", "http://a:[redacted]@h and https://b:[redacted]@k"},
      // No user part: nothing changes, "@" in the path or query included.
      {"http://host:8080/a@b", "http://host:8080/a@b"},
      {"no url here: a@b", "no url here: a@b"},
      {"://", "://"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::redact_url_credentials(c.in), c.want) << c.in;
}

TEST(HttpText, LossyUtf8Decoding) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + R + "b"},
      {"\xE2\x82", R},  // a truncated sequence is one replacement
      {"\xF0\x9F\x98x", R + "x"},
      {"\xED\xA0\x80", R + R + R},  // a surrogate is not a character
      {"\xC0\xAF", R + R},          // nor is an overlong form
      {"\xF4\x90\x80\x80", R + R + R + R},
  };
  for (const auto& c : cases) EXPECT_EQ(http::decode_utf8_lossy(c.in), c.want);
}

TEST(HttpText, BasicCredentialsUseStandardBase64WithPadding) {
  EXPECT_EQ(http::basic_auth("id", "secret").value, "Basic aWQ6c2VjcmV0");
  EXPECT_EQ(http::basic_auth("i", "").value, "Basic aTo=");
  EXPECT_EQ(http::basic_auth("\xC3\xA9", "?>").value, "Basic w6k6Pz4=");
  EXPECT_TRUE(http::basic_auth("id", "secret").sensitive);
}

// ---- transfers against the fake service --------------------------------------------------

class HttpClientTest : public testing::HttpFixture {
 protected:
  // The transfer, its failure in the words of a command's error.
  std::expected<http::Response, std::string> send(http::Request request) {
    auto answer = run_async(http_->send(std::move(request)));
    if (!answer) return std::unexpected(answer.error().request_text());
    return std::move(*answer);
  }
  http::Request to(std::string method, std::string path) {
    http::Request r;
    r.method = std::move(method);
    r.url = service_.url() + path;
    return r;
  }
};

TEST_F(HttpClientTest, BodiesGoOutExactlyAsGiven) {
  service_.on("POST", "/raw", FakeResponse::json(201, "ok"));
  service_.on("POST", "/empty", FakeResponse::json(200, ""));

  auto raw = to("POST", "/raw");
  raw.body = http::bytes_body("application/octet-stream", std::string("a\0b\xFF", 4));
  raw.headers.push_back({"X-Extra", "1"});
  auto r1 = send(raw);
  ASSERT_TRUE(r1.has_value()) << r1.error();
  EXPECT_EQ(r1->status, 201);
  EXPECT_EQ(r1->body, "ok");
  EXPECT_EQ(r1->header("content-type"), "application/json");

  auto form = to("POST", "/raw");
  form.body = http::form_body({{"a b", "c&d"}, {"e", "\xC3\xA9"}});
  ASSERT_TRUE(send(form).has_value());
  ASSERT_TRUE(send(to("POST", "/empty")).has_value());

  auto reqs = service_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body, std::string("a\0b\xFF", 4));
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(reqs[0].header("X-Extra"), "1");
  EXPECT_FALSE(reqs[0].header("Expect").has_value());
  EXPECT_EQ(reqs[1].body, "a+b=c%26d&e=%C3%A9");
  EXPECT_EQ(reqs[1].header("Content-Type"), "application/x-www-form-urlencoded");
  // A POST without a body says so and claims no form.
  EXPECT_EQ(reqs[2].body, "");
  EXPECT_EQ(reqs[2].header("Content-Length"), "0");
  EXPECT_FALSE(reqs[2].header("Content-Type").has_value());
}

// Any control character (C0 or DEL), not only those that end a header.
TEST_F(HttpClientTest, AHeaderValueWithAControlCharacterIsNeverSent) {
  const std::string values[] = {"text/plain\r\nX-Injected: 1\r\n\r\nGET /smuggled HTTP/1.1",
                                "text/plain\nX-Injected: 1",
                                "text/plain\rX-Injected: 1",
                                std::string("text/plain\0X-Injected: 1", 25),
                                "text/plain\x1b[31m",
                                "text/plain\x7f",
                                "text/plain\tx"};
  for (const auto& bad : values) {
    for (bool as_content_type : {true, false}) {
      SCOPED_TRACE(as_content_type ? "content type" : "header");
      auto request = to("POST", "/upload");
      if (as_content_type) {
        request.body = http::bytes_body(bad, "data");
      } else {
        request.headers.push_back({"X-Type", bad});
      }
      auto answer = run_async(http_->send(std::move(request)));
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().kind, http::FailureKind::Builder);
      EXPECT_EQ(answer.error().text(), "builder error");
    }
  }
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  FakeResponse moved = FakeResponse::json(307, "");
  moved.headers.emplace_back("Location", service_.url() + "/target");
  service_.on("GET", "/from", moved);
  auto r = send(to("GET", "/from"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->header("Location"), service_.url() + "/target");
  EXPECT_EQ(service_.request_count(), 1u);
}

// The milliseconds a time-out's text says the transfer ran; -1 when it says
// none in libcurl's words.
long long timed_out_after(const std::string& text) {
  static const std::regex TIMED_OUT(
      "Operation timed out after ([0-9]+) milliseconds with [0-9]+ (out of [0-9]+ )?bytes "
      "received$");
  std::smatch m;
  return std::regex_search(text, m, TIMED_OUT) ? std::stoll(m[1].str()) : -1;
}

// A request without its answer in time fails in libcurl's words, as a
// request error (or a cut body once the head has come). The time is the
// shorter of the request's and the client's, and is never cut short.
TEST_F(HttpClientTest, ATransferEndsAtItsTimeout) {
  // The answers would take a minute: ending well before is the time-out's doing.
  FakeResponse slow = FakeResponse::json(200, "{}");
  slow.delay_ms = 60000;
  service_.on("GET", "/slow", slow);
  FakeResponse stalled = FakeResponse::json(200, R"({"id":"u-1"})");
  stalled.cut_after = 5;
  stalled.stall_ms = 60000;
  service_.on("GET", "/stalled", stalled);
  http::ClientSettings settings = http_->settings();
  settings.total_timeout = 300ms;
  auto short_client = http::HttpClient::create(settings);
  ASSERT_TRUE(short_client.has_value());

  const struct {
    const char* name;
    std::shared_ptr<http::HttpClient> client;
    const char* path;
    std::chrono::milliseconds request_timeout;
    bool head;
  } cases[] = {
      {"the request's own", http_, "/slow", 300ms, false},
      {"the client's, shorter than the request's", *short_client, "/slow", 30000ms, false},
      {"a body that stalls after its head", http_, "/stalled", 300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = to("GET", c.path);
    request.timeout = c.request_timeout;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_async(c.client->send(request));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 30s);
    std::string detail;
    if (c.head) {
      ASSERT_TRUE(r.has_value()) << r.error().request_text();
      ASSERT_TRUE(r->body_error.has_value());
      EXPECT_EQ(r->body, R"({"id")");
      detail = *r->body_error;
      EXPECT_THAT(detail, HasSubstr("with 5 out of 12 bytes received"));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, http::FailureKind::Request);
      EXPECT_THAT(r.error().request_text(), HasSubstr(service_.url() + "/slow failed: "));
      detail = r.error().detail;
    }
    EXPECT_GE(timed_out_after(detail), 300) << detail;
  }

  // No time at all sends nothing.
  auto none = to("GET", "/slow");
  none.timeout = 0ms;
  auto r = run_async(http_->send(none));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().detail, "Operation timed out after 0 milliseconds");
  EXPECT_EQ(service_.requests_to("GET", "/slow").size(), 2u);
}

TEST_F(HttpClientTest, ErrorsNeverShowTheUrlPassword) {
  const std::string closed =
      "http://alice:PW-s3cret@127.0.0.1:" + std::to_string(test::closed_port()) + "/users/me";
  http::Request request;
  request.url = closed;
  auto r = send(request);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error(), ::testing::StartsWith("request to http://alice:[redacted]@127.0.0.1:"));
  EXPECT_THAT(r.error(), Not(HasSubstr("PW-s3cret")));

  // A body cut mid-transfer names the URL too.
  FakeResponse cut = FakeResponse::json(200, R"({"id":"u-1","email":"ada@example.org"})");
  cut.cut_after = 5;
  service_.on("GET", "/cut", cut);
  request.url = "http://alice:PW-s3cret@" + service_.url().substr(7) + "/cut";
  auto partial = send(request);
  ASSERT_TRUE(partial.has_value()) << partial.error();
  ASSERT_TRUE(partial->body_error.has_value());
  EXPECT_THAT(*partial->body_error, HasSubstr("http://alice:[redacted]@127.0.0.1:"));
  EXPECT_THAT(*partial->body_error, Not(HasSubstr("PW-s3cret")));
}

// A command's error names the URL as the command built it; the lobby's
// failure text names it as it went out, encoded.
TEST_F(HttpClientTest, AFailureNamesTheUrlAsRequestedAndAsSent) {
  const std::string base = "http://127.0.0.1:" + std::to_string(test::closed_port());
  http::Request refused;
  refused.url = base + "/a b";
  refused.query = {{"q", "1"}};
  http::Request unbuildable = refused;
  unbuildable.headers.push_back({"X-Type", "a\nb"});

  auto no_answer = run_async(http_->send(refused));
  ASSERT_FALSE(no_answer.has_value());
  EXPECT_EQ(no_answer.error().text(), "error sending request for url (" + base + "/a%20b?q=1)");
  EXPECT_THAT(no_answer.error().request_text(),
              ::testing::StartsWith("request to " + base + "/a b?q=1 failed: "));

  auto not_sent = run_async(http_->send(unbuildable));
  ASSERT_FALSE(not_sent.has_value());
  EXPECT_EQ(not_sent.error().text(), "builder error");
  EXPECT_EQ(not_sent.error().request_text(),
            "request to " + base + "/a b?q=1 failed: invalid HTTP header `X-Type`");
}

TEST_F(HttpClientTest, ABodyBeyondTheLimitFailsTheTransfer) {
  http::ClientSettings settings = http_->settings();
  EXPECT_EQ(settings.max_body_bytes, std::size_t{256} * 1024 * 1024);
  settings.max_body_bytes = 64 * 1024;
  auto client = http::HttpClient::create(settings);
  ASSERT_TRUE(client.has_value());

  auto endless = [](int status) {
    FakeResponse r = FakeResponse::text(status, "all work and no play ");
    r.endless = true;
    return r;
  };
  FakeResponse announced = FakeResponse::json(200, std::string(64 * 1024 + 1, ' '));
  service_.on("GET", "/endless", endless(200));
  service_.on("GET", "/endless-error", endless(500));
  service_.on("GET", "/announced", announced);
  service_.on("GET", "/at-limit", FakeResponse::json(200, std::string(64 * 1024, ' ')));

  // Endless, whatever the status, and a length announced beyond the limit.
  for (const char* path : {"/endless", "/endless-error", "/announced"}) {
    SCOPED_TRACE(path);
    http::Request request = to("GET", path);
    request.url.insert(7, "alice:PW@");
    auto r = run_async((*client)->send(request));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().request_text(),
              "request to http://alice:[redacted]@" + service_.url().substr(7) + path +
                  " failed: the response body exceeds the limit of 64 KiB");
  }
  auto whole = run_async((*client)->send(to("GET", "/at-limit")));
  ASSERT_TRUE(whole.has_value()) << whole.error().request_text();
  EXPECT_EQ(whole->body.size(), 64u * 1024);
  EXPECT_FALSE(whole->body_error.has_value());
}

asio::awaitable<std::size_t> race_transfer(std::shared_ptr<http::HttpClient> client,
                                           http::Request request) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
  auto result =
      co_await (client->send(std::move(request)) || timer.async_wait(asio::use_awaitable));
  co_return result.index();
}

TEST_F(HttpClientTest, LosingARaceStopsTheTransfer) {
  FakeResponse slow = FakeResponse::json(200, "{}");
  slow.delay_ms = 60000;
  service_.on("GET", "/slow", slow);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_async(race_transfer(http_, to("GET", "/slow"))), 1u);
  // The race ends only once the transfer has stopped, well before the answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

asio::awaitable<void> send_into(std::shared_ptr<http::HttpClient> client, http::Request request,
                                std::optional<http::ExchangeResult>& result) {
  result = co_await client->send(std::move(request));
}

asio::awaitable<std::size_t> race_transfer_into(std::shared_ptr<http::HttpClient> client,
                                                http::Request request,
                                                std::optional<http::ExchangeResult>& result) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
  auto outcome = co_await (send_into(client, std::move(request), result) ||
                           timer.async_wait(asio::use_awaitable));
  co_return outcome.index();
}

// A transfer that must not lose its answer once sent goes on after a
// cancel for the time it is given, and no longer: the race is lost at
// once, but the answer still arrives, or the transfer stops after its time.
TEST_F(HttpClientTest, ACancelledTransferGoesOnOnlyForTheTimeItIsGiven) {
  FakeResponse in_a_second = FakeResponse::json(200, "{}");
  in_a_second.delay_ms = 1000;
  service_.on("POST", "/in-a-second", in_a_second);
  FakeResponse never = FakeResponse::json(200, "{}");
  never.delay_ms = 60000;
  service_.on("POST", "/never", never);
  const struct {
    const char* path;
    std::chrono::milliseconds finish_after_cancel;
    bool answered;
  } cases[] = {
      {"/in-a-second", 0ms, false},
      {"/in-a-second", 10000ms, true},
      {"/never", 300ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.finish_after_cancel.count()));
    http::Request request = to("POST", c.path);
    request.finish_after_cancel = c.finish_after_cancel;
    std::optional<http::ExchangeResult> result;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_async(race_transfer_into(http_, request, result)), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->has_value(), c.answered);
    if (!c.answered && !result->has_value()) {
      EXPECT_THAT(result->error().request_text(), HasSubstr("operation cancelled"));
    }
  }
}

asio::awaitable<std::string> race_blocking_work() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
  auto work = [](const platform::CancelFlag& cancel) {
    auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!cancel.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    return std::string(cancel.load() ? "saw the cancel" : "never cancelled");
  };
  auto result =
      co_await (platform::run_blocking(std::move(work)) || timer.async_wait(asio::use_awaitable));
  co_return result.index() == 1 ? "timer won" : std::get<0>(result);
}

TEST(RunBlocking, ReturnsTheResultAndRaisesTheFlagOnCancel) {
  EXPECT_EQ(run_async(platform::run_blocking([] { return 41 + 1; })), 42);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run_async(race_blocking_work()), "timer won");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // the work ran its minute: no cancel
}

// ---- the debug log ----------------------------------------------------------------------

TEST_F(HttpClientTest, DebugLogShowsRequestAndStatusLinesButNoSecret) {
  test::ScopedEnv guard{"QUORVANTA_LOG", "NO_COLOR"};
  ::setenv("QUORVANTA_LOG", "http=debug", 1);
  ::setenv("NO_COLOR", "1", 1);
  init_logging();
  if (!log_enabled(LogLevel::Debug, "http")) {
    GTEST_SKIP() << "another test installed the process logger first";
  }
  cache_token("tok-SECRET-123");
  service_.on("GET", "/users/me", FakeResponse::json(200, R"({"email":"body-text@example"})"));
  service_.on("POST", "/oauth/token", FakeResponse::json(200, R"({"access_token":"at-SECRET"})"));

  ::testing::internal::CaptureStderr();
  auto me = run_async(http::get(api(), "/users/me"));
  auto token = run_async(client_credentials_token(service_.url(), "cid", "cs-SECRET", *http_));
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(me.has_value());
  ASSERT_TRUE(token.has_value());
  EXPECT_THAT(err, HasSubstr("DEBUG http: > GET /users/me HTTP/1.1\n"));
  EXPECT_THAT(err, HasSubstr("DEBUG http: > Authorization: [redacted]\n"));
  EXPECT_THAT(err, HasSubstr("DEBUG http: < HTTP/1.1 200 OK\n"));
  EXPECT_THAT(err, HasSubstr("DEBUG http: > POST /oauth/token HTTP/1.1\n"));
  for (const char* secret : {"tok-SECRET-123", "cs-SECRET", "Y2lkOmNzLVNFQ1JFVA", "at-SECRET",
                             "body-text", "grant_type"}) {
    EXPECT_THAT(err, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace quorvanta
