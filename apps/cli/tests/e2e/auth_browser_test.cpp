// The browser sign-in end to end with a real browser: headless Chromium,
// started by the program through $BROWSER, opens the fake identity service's
// authorization page, is redirected to the program's loopback callback, and
// the program exchanges the code (the fake service checks the PKCE verifier
// against the challenge). The program runs on a pseudo-terminal, as the
// browser sign-in needs an interactive session.
//
// Every test here binds the fixed callback ports: the suite's name ends in
// "Ports", so no two of them run at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"
#include "support/pty.hpp"

namespace quorvanta::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr const char* kChromium = "/usr/bin/chromium";

const std::string kDefaultScopes =
    "openid profile email offline_access organization:read member:read project:read "
    "project:write app:read app:write deployment:read deployment:write registry:read "
    "pipeline:read pipeline_run:read billing:read audit:read git:read git:write";

const std::string kFooter =
    "Browser session ready (refresh token stored; :manage scopes need an API key instead).\n"
    "Next steps:\n"
    "  • quorvanta auth whoami  — confirm the signed-in user\n"
    "  • quorvanta org list     — list your organizations\n"
    "  • quorvanta app list     — list deployments in the active org\n"
    "  • quorvanta auth status  — see token expiry and scopes\n";

std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                     const std::string& key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return "<absent>";
}

// Polls until `path` holds `text`, for at most HANG_GUARD.
bool wait_for_text(const fs::path& path, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + HANG_GUARD;
  while (std::chrono::steady_clock::now() < until) {
    if (read_file(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A listening socket on 127.0.0.1:port, closed on destruction.
class PortHolder {
 public:
  explicit PortHolder(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // Like the program's listener: a connection of an earlier test lingering
    // in TIME_WAIT must not stand in the way, a listening socket does.
    int on = 1;
    held_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::listen(fd_, 1) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool held() const { return held_; }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  bool held_ = false;
};

class BrowserLoginPorts : public HandlerTest {
 protected:
  BrowserLoginPorts() : HandlerTest(Start::SignedOut) {}

  void SetUp() override {
    if (!fs::exists(kChromium)) {
      if (in_ci()) FAIL() << kChromium << " is missing; scripts/install-deps installs chromium";
      GTEST_SKIP() << kChromium << " is missing (run scripts/install-deps to install chromium)";
    }
    // Another program holding every callback port (an `auth login` waiting in
    // a terminal) leaves the sign-in nowhere to listen.
    bool one_free = false;
    for (std::uint16_t port : {8976, 8977, 8978}) one_free = one_free || PortHolder(port).held();
    if (!one_free) GTEST_SKIP() << "ports 8976-8978 are all taken by another program";
    // $BROWSER carries an argument of its own before the URL, as a user's may.
    // The browser keeps everything it writes in its own folder: profile,
    // home, temporary files and runtime folder. Each start has a profile of
    // its own: one still ending (slow on a busy machine) would otherwise
    // hold the profile, and the next would hand its page over and exit.
    const fs::path launcher = browser_.root() / "launch.sh";
    write_file(
        launcher,
        "#!/bin/sh\n"
        "dir=\"$(dirname \"$0\")\"\n"
        "printf '%s\\n' \"$#\" \"$@\" > \"$dir/args.txt\"\n"
        "mkdir -p \"$dir/home\" \"$dir/tmp\" \"$dir/run\" && chmod 700 \"$dir/run\" || exit\n"
        "export HOME=\"$dir/home\" TMPDIR=\"$dir/tmp\" XDG_RUNTIME_DIR=\"$dir/run\"\n"
        "unset XDG_CONFIG_HOME XDG_CACHE_HOME\n"
        "profile=\"$(mktemp -d \"$dir/profile.XXXXXX\")\" || exit\n"
        "exec timeout " +
            std::to_string(HANG_GUARD.count() / 1000) + " " + std::string(kChromium) +
            " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
            "--disable-background-networking --disable-component-update --disable-sync "
            "--user-data-dir=\"$profile\" --dump-dom \"$2\" "
            "> \"$dir/dom.html\" 2>> \"$dir/chromium.log\"\n");
    fs::permissions(launcher, fs::perms::owner_all);
    browser_env_ = launcher.string() + "  --from-test";
  }

  PtyResult login(std::vector<std::string> args) {
    PtyOptions options;
    options.argv = {cli_binary(), "auth", "login"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env();
    options.env["BROWSER"] = browser_env_;
    browser_mark_.add_to(options.env);  // the program passes it on to the browser
    options.separate_streams = true;
    // The default guard lies far below the program's own 300-second deadline.
    PtyResult r = run_in_pty(options);
    EXPECT_FALSE(r.timed_out) << r.err
                              << "\nchromium: " << read_file(browser_.root() / "chromium.log");
    return r;
  }

  // What must never show: the tokens, the code, the verifier.
  void expect_no_secrets(const PtyResult& r, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) add_secret(secret);
    add_secret(std::string(FakeIdentity::CODE));
    for (const auto& request : identity_.token_requests("authorization_code")) {
      add_secret(value_of(RecordedRequest::decode_pairs(request.body), "code_verifier"));
    }
    expect_no_leak(r.out + r.err + r.terminal);
  }

  // A browser still running (the program does not wait for it) is ended
  // before its folder goes.
  ~BrowserLoginPorts() override { end_marked_processes(browser_mark_); }

  TempHome browser_;  // the launcher, the browser's profile and what it saw
  ProcessMark browser_mark_;
  std::string browser_env_;
};

TEST_F(BrowserLoginPorts, SignsInThroughARealBrowser) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string answer_tail;  // after "access_token" and "refresh_token"
    std::string access_payload;
    std::int64_t lifetime;
    std::string out_start;
    std::string stored_org;  // the org_id line of the credential, or ""
    std::optional<std::string> cached_org, cached_scope;
  } cases[] = {
      {"org claim, lifetime and scope, human output",
       {"--org", "org-9", "--scope", " extra:read "},
       R"(,"expires_in":1800,"scope":"openid org:read","token_type":"Bearer"})",
       R"({"org":"org-42","sub":"u-1"})",
       1800,
       "Logged in to profile 'prod' (org org-42).\n"
       "┌─────────┬─────────────────┐\n"
       "│ FIELD   ┆ VALUE           │\n"
       "╞═════════╪═════════════════╡\n"
       "│ PROFILE ┆ prod            │\n"
       "│ METHOD  ┆ browser         │\n"
       "│ ORG     ┆ org-42          │\n"
       "│ SCOPE   ┆ openid org:read │\n"
       "└─────────┴─────────────────┘\n",
       "org_id = \"org-42\"\n",
       "org-42",
       "openid org:read"},
      {"no org claim, no lifetime, no scope, json output",
       {"-o", "json"},
       "}",
       R"({"sub":"u-1"})",
       3600,
       "{\n  \"method\": \"browser\",\n  \"org_id\": null,\n  \"profile\": \"prod\",\n"
       "  \"scope\": null\n}\n",
       "",
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(credentials_file(), OTHER_LOGIN);
    cache_token(access_token_);
    const std::string access = fake_jwt(c.access_payload);
    identity_.answer_code_exchange(
        FakeResponse::json(200, R"({"access_token":")" + access +
                                    R"(","refresh_token":"rt-browser-s3cr3t")" + c.answer_tail));
    fs::remove(browser_.root() / "dom.html");
    const std::size_t exchanges_before = identity_.token_requests("authorization_code").size();

    const std::int64_t before = now_seconds();
    PtyResult r = login(c.args);
    const std::int64_t after = now_seconds();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(identity_.exchange_refusal(), "");

    // What the browser was sent to, as the identity service received it.
    auto query = identity_.authorize_query();
    EXPECT_EQ(value_of(query, "response_type"), "code");
    EXPECT_EQ(value_of(query, "client_id"), "fim_cpqpffudz");
    // 8976 unless something outside the test holds it; the fall-back itself
    // is a unit test's business.
    const std::string redirect_uri = value_of(query, "redirect_uri");
    EXPECT_THAT(redirect_uri, MatchesRegex(R"(http://127\.0\.0\.1:897[678]/callback)"));
    EXPECT_EQ(value_of(query, "code_challenge_method"), "S256");
    EXPECT_THAT(value_of(query, "code_challenge"), SizeIs(43));
    EXPECT_THAT(value_of(query, "state"), SizeIs(32));
    if (c.args.front() == "--org") {  // the first case asks for an org and a scope
      EXPECT_EQ(value_of(query, "scope"), kDefaultScopes + " extra:read");
      EXPECT_EQ(value_of(query, "org_id"), "org-9");
    } else {
      EXPECT_EQ(value_of(query, "scope"), kDefaultScopes);
      EXPECT_EQ(value_of(query, "org_id"), "<absent>");
    }

    // The printed URL is the one the browser was given, as one argument after
    // the words of $BROWSER.
    const std::string intro = "Opening your browser to sign in…\nIf it doesn't open, visit:\n  ";
    ASSERT_THAT(r.err, StartsWith(intro));
    const std::string url =
        r.err.substr(intro.size(), r.err.find('\n', intro.size()) - intro.size());
    EXPECT_THAT(url, StartsWith(identity_.url() + "/oauth/authorize?response_type=code&"));
    EXPECT_EQ(r.err, intro + url + "\n\n" + kFooter);
    EXPECT_EQ(read_file(browser_.root() / "args.txt"), "2\n--from-test\n" + url + "\n");
    EXPECT_TRUE(wait_for_text(browser_.root() / "dom.html", "Signed in to Quorvanta"))
        << read_file(browser_.root() / "dom.html")
        << "\nchromium: " << read_file(browser_.root() / "chromium.log");

    auto exchanges = identity_.token_requests("authorization_code");
    ASSERT_EQ(exchanges.size(), exchanges_before + 1);
    auto form = RecordedRequest::decode_pairs(exchanges.back().body);
    ASSERT_THAT(form, SizeIs(5));
    EXPECT_EQ(form[0],
              std::make_pair(std::string("grant_type"), std::string("authorization_code")));
    EXPECT_EQ(form[1].first, "code");
    EXPECT_EQ(form[2], std::make_pair(std::string("redirect_uri"), redirect_uri));
    EXPECT_EQ(form[3], std::make_pair(std::string("client_id"), std::string("fim_cpqpffudz")));
    EXPECT_EQ(form[4].first, "code_verifier");
    EXPECT_THAT(form[4].second, SizeIs(86));
    EXPECT_FALSE(exchanges.back().header("Authorization").has_value());

    EXPECT_EQ(r.out, c.out_start);
    EXPECT_EQ(read_file(credentials_file()), OTHER_LOGIN +
                                                 "\n[credentials.prod]\n"
                                                 "kind = \"oauth\"\n"
                                                 "client_id = \"fim_cpqpffudz\"\n"
                                                 "refresh_token = \"rt-browser-s3cr3t\"\n" +
                                                 c.stored_org);
    EXPECT_EQ(file_mode(credentials_file()), 0600u);

    const std::string cached = read_file(token_file());
    const std::int64_t expires_at = json::parse(cached).value("expires_at", std::int64_t{0});
    EXPECT_GE(expires_at, before + c.lifetime);
    EXPECT_LE(expires_at, after + c.lifetime);
    EXPECT_EQ(cached, cached_token_text(access, expires_at, c.cached_org, c.cached_scope));
    EXPECT_EQ(file_mode(token_file()), 0600u);

    expect_no_secrets(r, {access, "rt-browser-s3cr3t"});
  }
}

TEST_F(BrowserLoginPorts, FailuresStoreNothing) {
  // What the browser shows: a refused callback must not read "Signed in".
  const std::string failed = "Authorization failed. You can close this tab.";
  const std::string signed_in = "Signed in to Quorvanta";
  struct Case {
    const char* name;
    FakeIdentity::Authorize mode;
    FakeResponse exchange_answer;
    int exit_code;
    std::string error;
    std::size_t exchanges;
    std::string page;
  } cases[] = {
      {"the callback carries another state", FakeIdentity::Authorize::ForgedState,
       FakeResponse::json(200, R"({"access_token":"a-s3cr3t","refresh_token":"r-s3cr3t"})"), 3,
       "error: authentication error: state mismatch on callback (possible CSRF)\n", 0, failed},
      {"the user denies the authorization", FakeIdentity::Authorize::Deny,
       FakeResponse::json(200, R"({"access_token":"a-s3cr3t","refresh_token":"r-s3cr3t"})"), 3,
       "error: authentication error: authorization denied: access_denied\n", 0, failed},
      {"the answer has no refresh token", FakeIdentity::Authorize::Grant,
       FakeResponse::json(200, R"({"access_token":"a-s3cr3t","expires_in":60})"), 3,
       "error: authentication error: identity did not return a refresh token (offline_access "
       "scope missing)\n",
       1, signed_in},
      {"the exchange is refused", FakeIdentity::Authorize::Grant,
       FakeResponse::json(400, R"({"error":"invalid_grant","error_description":"code expired"})"),
       1, "error: code exchange failed: code expired\n", 1, signed_in},
  };
  const std::string stored = OTHER_LOGIN + "\n" + oauth_login();
  const std::string cached = cached_token_text(access_token_, now_seconds() + 3600, ORG, "openid");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(credentials_file(), stored);
    write_file(token_file(), cached);
    const std::size_t exchanges_before = identity_.token_requests("authorization_code").size();
    identity_.set_authorize(c.mode);
    identity_.answer_code_exchange(c.exchange_answer);
    fs::remove(browser_.root() / "dom.html");

    PtyResult r = login({});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.out, "");
    const std::size_t tail = r.err.find("\n\nerror: ");
    ASSERT_NE(tail, std::string::npos) << r.err;
    EXPECT_THAT(r.err.substr(tail + 2), StartsWith(c.error));
    EXPECT_EQ(identity_.token_requests("authorization_code").size() - exchanges_before,
              c.exchanges);
    EXPECT_EQ(read_file(credentials_file()), stored);
    EXPECT_EQ(read_file(token_file()), cached);
    expect_no_secrets(r, {"a-s3cr3t", "r-s3cr3t"});
    EXPECT_TRUE(wait_for_text(browser_.root() / "dom.html", c.page))
        << read_file(browser_.root() / "dom.html")
        << "\nchromium: " << read_file(browser_.root() / "chromium.log");
  }
}

TEST_F(BrowserLoginPorts, IdleConnectionsDoNotDelayTheSignIn) {
  // Before the browser starts, ten local connections are opened to the
  // callback port and left idle until the program closes them. Served one
  // after another, each would hold the sign-in for its whole read time-out.
  const fs::path idler = browser_.root() / "idle-first.sh";
  write_file(idler, R"SH(#!/bin/bash
port="$(printf '%s' "$2" | sed -n 's/.*127\.0\.0\.1%3A\([0-9]*\)%2Fcallback.*/\1/p')"
fds=()
for i in $(seq 10); do exec {fd}<>"/dev/tcp/127.0.0.1/$port"; fds+=("$fd"); done
echo "${#fds[@]} idle" > "$(dirname "$0")/idle.txt"
( for fd in "${fds[@]}"; do timeout 60 cat <&"$fd" >/dev/null; done ) &
for fd in "${fds[@]}"; do exec {fd}>&-; done
exec "$(dirname "$0")/launch.sh" "$@"
)SH");
  fs::permissions(idler, fs::perms::owner_all);
  browser_env_ = idler.string() + " --from-test";
  identity_.answer_code_exchange(FakeResponse::json(
      200, R"({"access_token":"a-s3cr3t","refresh_token":"r-s3cr3t","expires_in":60})"));

  const auto start = std::chrono::steady_clock::now();
  PtyResult r = login({});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(read_file(browser_.root() / "idle.txt"), "10 idle\n");
  EXPECT_LT(took, std::chrono::seconds(40));
  EXPECT_TRUE(wait_for_text(browser_.root() / "dom.html", "Signed in to Quorvanta"))
      << "chromium: " << read_file(browser_.root() / "chromium.log");
  expect_no_secrets(r, {"a-s3cr3t", "r-s3cr3t"});
}

TEST_F(BrowserLoginPorts, NoFreeCallbackPortStartsNoBrowser) {
  PortHolder a(8976), b(8977), c(8978);
  // Another program's hold could end at any moment and free the port.
  for (const auto* port : {&a, &b, &c}) {
    if (!port->held()) GTEST_SKIP() << "port " << port->port() << " is taken by another program";
  }

  PtyResult r = login({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: could not bind any CLI callback port ([8976, 8977, 8978]); close whatever is "
            "using them and retry\n");
  EXPECT_FALSE(fs::exists(browser_.root() / "args.txt"));
  EXPECT_EQ(identity_.http().request_count(), 0u);
}

}  // namespace
}  // namespace quorvanta::test
