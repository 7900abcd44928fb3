// `git`, end to end: the credential helper spoken to directly in git's
// protocol, and `git setup`, a plain `git clone` and `quorvanta git clone`
// run with the real git against a local smart-HTTP git server that only
// opens to "x-access-token" and the session's token.

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child_watch.hpp"
#include "platform/ending_hold.hpp"
#include "support/git_server.hpp"
#include "support/handler_kit.hpp"
#include "support/immutable_path.hpp"
#include "support/pty.hpp"

namespace quorvanta::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kMismatch =
    "quorvanta: repo belongs to org 'other' but your active org is 'acme' — run `quorvanta org "
    "switch` first\n";
const std::string kDotSegments = "quorvanta: refusing a repository path with dot segments\n";
constexpr std::size_t kMiB = 1024 * 1024;

class GitCommandTest : public HandlerTest {
 protected:
  GitCommandTest() {
    // The session's token carries the organization slug and a git scope.
    cache_token(git_token_, 3600, ORG, "openid git:read");
    fs::create_directories(work_);
    cwd_ = work_;
  }

  void SetUp() override {
    if (!git_http_backend_available()) {
      if (in_ci()) FAIL() << "git with http-backend is required";
      GTEST_SKIP() << "git with http-backend is not installed";
    }
  }

  // The kit's environment for the program and for git alike: the git service
  // URL, and git kept away from any configuration but the temporary home's.
  std::map<std::string, std::string> git_env() const {
    auto vars = env();
    vars["QUORVANTA_GIT_URL"] = git_url_;
    vars["GIT_CONFIG_NOSYSTEM"] = "1";
    vars["GIT_TERMINAL_PROMPT"] = "0";
    vars["GIT_CEILING_DIRECTORIES"] = home_.root().string();
    return vars;
  }

  RunResult quorvanta(const std::vector<std::string>& args) { return run(args, git_env()); }

  // The helper answers with the token itself: that output is its purpose, so
  // these runs skip the kit's leak check.
  RunResult helper(const std::string& operation, const std::string& request,
                   const std::map<std::string, std::string>& extra_env = {}) {
    auto vars = git_env();
    for (const auto& [k, v] : extra_env) vars[k] = v;
    return run_cli(home_, {"git", "credential-helper", operation}, vars, request);
  }

  RunResult git(const std::vector<std::string>& args) {
    RunOptions options;
    options.argv = {git_program()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = git_env();
    options.cwd = work_;
    return run_process(options);
  }

  std::vector<std::string> global_config(const std::string& key) {
    RunResult r = git({"config", "--global", "--get-all", key});
    std::vector<std::string> values;
    std::string_view rest = r.out;
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      values.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return values;
  }

  // The workspace "app" of "acme", served with `files` and listed with its clone URL.
  // How many fetches the server holds once it stalls them.
  long held_fetches() {
    const auto seen = server_.requests();
    return std::count_if(seen.begin(), seen.end(), [](const auto& s) { return s.held; });
  }

  void serve_app(const std::map<std::string, std::string>& files) {
    server_.add_repo("acme", "app", files);
    build_.on("GET", "/api/repos",
              FakeResponse::json(200, json::array({{{"name", "app"},
                                                    {"full_name", "acme/app"},
                                                    {"clone_url", git_url_ + "/acme/app.git"}}})
                                          .dump()));
  }

  std::string helper_key() const { return "credential." + git_url_ + ".helper"; }
  std::string path_key() const { return "credential." + git_url_ + ".useHttpPath"; }

  const std::string git_token_ =
      fake_jwt(R"({"org":"org-1","org_slug":"acme","scope":"openid git:read"})");
  GitHttpServer server_{git_token_};
  const std::string git_url_ = server_.url();
  const fs::path work_ = home_.root() / "work";
};

// ---- the credential protocol -----------------------------------------------------

TEST_F(GitCommandTest, HelperAnswersGetsForTheGitHostOnly) {
  const std::string host = git_url_.substr(std::string("http://").size());
  const std::string answer = "username=x-access-token\npassword=" + git_token_ + "\n";
  struct Case {
    const char* name;
    std::string operation;
    std::string request;
    std::string out;
  } cases[] = {
      {"a get for the git host", "get", "protocol=http\nhost=" + host + "\npath=acme/app.git\n",
       answer},
      {"CRLF lines", "get", "protocol=http\r\nhost=" + host + "\r\n\r\n", answer},
      {"the host in capitals", "get", "protocol=http\nhost=127.0.0.1:" + host.substr(10) + "\n",
       answer},
      {"the protocol in capitals", "get", "PROTOCOL=http\nprotocol=HTTP\nhost=" + host + "\n", ""},
      {"another host", "get", "protocol=http\nhost=example.com\n", ""},
      {"another port", "get", "protocol=http\nhost=127.0.0.1:1\n", ""},
      {"pairs after the empty line", "get", "\nprotocol=http\nhost=" + host + "\n", ""},
      {"store", "store", "protocol=http\nhost=" + host + "\nusername=u\npassword=p\n", ""},
      {"erase", "erase", "protocol=http\nhost=" + host + "\n", ""},
      // Not the cached token, or not for the git host: the cached token stays.
      {"erase of another password", "erase",
       "protocol=http\nhost=" + host + "\nusername=x-access-token\npassword=other\n", ""},
      {"erase for another host", "erase",
       "protocol=http\nhost=example.com\nusername=x-access-token\npassword=" + git_token_ + "\n",
       ""},
      {"GET in capitals", "GET", "protocol=http\nhost=" + host + "\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = helper(c.operation, c.request);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(identity_.http().request_count(), 0u);
  EXPECT_TRUE(fs::exists(token_file()));
}

TEST_F(GitCommandTest, HelperRefusesAnotherOrganizationsRepository) {
  const std::string host = git_url_.substr(std::string("http://").size());
  struct Case {
    std::string path;
    std::string out;
    std::string err;
  } cases[] = {
      {"other/app.git", "quit=1\n", kMismatch},
      {"//other/app.git", "quit=1\n", kMismatch},
      {"Acme/app.git", "quit=1\n",
       "quorvanta: repo belongs to org 'Acme' but your active org is 'acme' — run `quorvanta org "
       "switch` first\n"},
      {"acme/app.git", "username=x-access-token\npassword=" + git_token_ + "\n", ""},
      {"", "username=x-access-token\npassword=" + git_token_ + "\n", ""},
      // Escapes are decoded before the organization is read, as the server does.
      {"%61cme/app.git", "username=x-access-token\npassword=" + git_token_ + "\n", ""},
      {"%6Fther/app.git", "quit=1\n", kMismatch},
      {"acme/%2e%2e/other/app.git", "quit=1\n", kDotSegments},
      {"acme/..%2Fother/app.git", "quit=1\n", kDotSegments},
      {"acme/./app.git", "quit=1\n", kDotSegments},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RunResult r = helper("get", "protocol=http\nhost=" + host + "\npath=" + c.path + "\n");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }

  // A token without an organization slug is given for any path.
  const std::string plain = fake_jwt(R"({"org":"org-1"})");
  cache_token(plain);
  RunResult r = helper("get", "protocol=http\nhost=" + host + "\npath=other/app.git\n");
  EXPECT_EQ(r.out, "username=x-access-token\npassword=" + plain + "\n");
}

TEST_F(GitCommandTest, HelperFailuresWriteNothingOnStandardOutput) {
  const std::string host = git_url_.substr(std::string("http://").size());
  const std::string request = "protocol=http\nhost=" + host + "\n";

  RunResult bad_text = helper("store", "protocol=http\nhost=\xff\n");
  EXPECT_EQ(bad_text.exit_code, 1);
  EXPECT_EQ(bad_text.out, "");
  EXPECT_THAT(bad_text.err, ::testing::StartsWith("error: cannot read credential request: "));

  // A token that would add lines to git's side of the protocol.
  for (const std::string& token : {std::string("abc\nurl=https://evil.example/"),
                                   std::string("abc\rdef"), std::string("abc\0def", 7)}) {
    write_file(token_file(), json{{"access_token", token},
                                  {"expires_at", now_seconds() + 3600},
                                  {"org_id", nullptr},
                                  {"scope", nullptr}}
                                 .dump(2));
    RunResult r = helper("get", request);
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, HasSubstr("line break or NUL"));
    EXPECT_THAT(r.err, Not(HasSubstr("abc")));
  }

  // Whatever output format is asked for: git reads standard output as
  // credential lines.
  sign_out();
  for (const char* format : {"human", "json", "yaml"}) {
    SCOPED_TRACE(format);
    RunResult signed_out = helper("get", request, {{"QUORVANTA_OUTPUT", format}});
    EXPECT_EQ(signed_out.exit_code, 3);
    EXPECT_EQ(signed_out.out, "");
    EXPECT_THAT(signed_out.err,
                ::testing::StartsWith("error: authentication error: not logged in for profile "
                                      "'prod'"));
  }
}

TEST_F(GitCommandTest, HelperReadsARequestOfAtMostOneMiB) {
  const std::string host = git_url_.substr(std::string("http://").size());
  std::string request = "protocol=http\nhost=" + host + "\npad=";
  request += std::string(kMiB - 1 - request.size(), 'x') + "\n";
  ASSERT_EQ(request.size(), kMiB);

  RunResult whole = helper("get", request);
  EXPECT_EQ(whole.exit_code, 0) << whole.err;
  EXPECT_EQ(whole.out, "username=x-access-token\npassword=" + git_token_ + "\n");

  RunResult over = helper("get", request + "x");
  EXPECT_EQ(over.exit_code, 1);
  EXPECT_EQ(over.out, "");
  EXPECT_EQ(over.err, "error: cannot read credential request: larger than 1 MiB\n");
}

// ---- setup and clone with the real git ------------------------------------------------

TEST_F(GitCommandTest, SetupTwiceRegistersOneHelperAndClonesThroughIt) {
  const std::string helper_value = "!" + cli_binary() + " git credential-helper --profile prod";
  const std::string footer = "git credential helper registered for " + git_url_ +
                             "\nNext steps:\n  • git clone " + git_url_ + "/<org>/<repo>.git\n";
  for (int round = 0; round < 2; ++round) {
    RunResult r = quorvanta({"git", "setup"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(json::parse(r.out),
              (json{{"helper", helper_value}, {"host", git_url_}, {"scope", "global"}}));
    EXPECT_EQ(r.err, footer);
  }
  // The empty value ahead of ours sets aside the helpers configured before it.
  EXPECT_EQ(global_config(helper_key()), (std::vector<std::string>{"", helper_value}));
  EXPECT_EQ(global_config(path_key()), std::vector<std::string>{"true"});

  server_.add_repo("acme", "app", {{"README", "hello from acme\n"}});
  RunResult cloned = git({"clone", "-q", git_url_ + "/acme/app.git", "plain"});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
  EXPECT_EQ(read_file(work_ / "plain" / "README"), "hello from acme\n");
  auto seen = server_.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.front().authorization.has_value());
  EXPECT_TRUE(seen.back().accepted);

  // Another organization's repository: git is told to stop, and no
  // credentials ever reach the server for it.
  server_.add_repo("other", "app", {{"README", "not yours\n"}});
  RunResult refused = git({"clone", "-q", git_url_ + "/other/app.git", "foreign"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_THAT(refused.err, HasSubstr(kMismatch));
  EXPECT_FALSE(fs::exists(work_ / "foreign" / "README"));
  for (const auto& request : server_.requests()) {
    if (request.target.starts_with("/other/")) {
      EXPECT_FALSE(request.authorization.has_value()) << request.target;
    }
  }
}

// Whatever registration setup finds, it leaves the empty helper, then ours,
// and useHttpPath; the rest of the file stays.
TEST_F(GitCommandTest, SetupRepairsAnyEarlierRegistration) {
  const std::string ours = "!" + cli_binary() + " git credential-helper --profile prod";
  const std::string theirs = "!" + cli_binary() + " git credential-helper --profile other";
  struct Case {
    const char* name;
    std::vector<std::string> helpers;  // found under the helper key, in order
    std::vector<std::string> use_http_path;
  } cases[] = {
      {"nothing", {}, {}},
      {"ours without the empty helper", {ours}, {"true"}},
      {"the empty helper alone", {""}, {"true"}},
      {"ours twice", {"", ours, ours, ours}, {"true"}},
      {"another profile's", {"", theirs}, {"true"}},
      {"two empty helpers", {"", ours, "", ours}, {"true", "true"}},
      {"an empty helper after ours", {ours, ""}, {"false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home_.root() / ".gitconfig");
    ASSERT_EQ(git({"config", "--global", "user.name", "Ada"}).exit_code, 0);
    for (const auto& value : c.helpers) {
      ASSERT_EQ(git({"config", "--global", "--add", helper_key(), value}).exit_code, 0);
    }
    for (const auto& value : c.use_http_path) {
      ASSERT_EQ(git({"config", "--global", "--add", path_key(), value}).exit_code, 0);
    }
    RunResult r = quorvanta({"-q", "git", "setup"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(global_config(helper_key()), (std::vector<std::string>{"", ours}));
    EXPECT_EQ(global_config(path_key()), std::vector<std::string>{"true"});
    EXPECT_EQ(global_config("user.name"), std::vector<std::string>{"Ada"});
  }
}

// A registration in place is not written again: git running meanwhile never
// finds the URL without our helper, and a file git is writing (its lock
// taken) does not stop the setup.
TEST_F(GitCommandTest, SetupWritesNothingWhenItsRegistrationIsInPlace) {
  ASSERT_EQ(quorvanta({"-q", "git", "setup"}).exit_code, 0);
  const fs::path file = home_.root() / ".gitconfig";
  const std::string text = read_file(file);
  const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(file, written);
  write_file(home_.root() / ".gitconfig.lock", "");

  RunResult again = quorvanta({"-q", "git", "setup"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(fs::last_write_time(file), written);
}

// git takes a lock file beside the configuration while it writes it; a
// setup waits a little for it rather than fail at once.
TEST_F(GitCommandTest, SetupWaitsBrieflyForGitsOwnLock) {
  const fs::path lock = home_.root() / ".gitconfig.lock";
  write_file(lock, "");
  auto child = start({"-q", "git", "setup"}, git_env());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  fs::remove(lock);
  RunResult waited = child->wait();
  EXPECT_EQ(waited.exit_code, 0) << waited.err;
  EXPECT_EQ(waited.err, "");
  EXPECT_EQ(global_config(path_key()), std::vector<std::string>{"true"});

  // A lock that stays (a git that died while writing) ends the setup with
  // git's own words and the usual error.
  ASSERT_EQ(git({"config", "--global", "--unset-all", path_key()}).exit_code, 0);
  write_file(lock, "");
  RunResult stuck = quorvanta({"git", "setup"});
  EXPECT_EQ(stuck.exit_code, 1);
  EXPECT_EQ(stuck.out, "");
  EXPECT_THAT(stuck.err, HasSubstr("could not lock config file"));
  EXPECT_THAT(stuck.err,
              HasSubstr("error: `git config --global " + path_key() + "` failed (exit 255)\n"));
}

// CI jobs sharing a home run setup at once: one registration results, and
// every setup succeeds.
TEST_F(GitCommandTest, ParallelSetupsLeaveOneRegistration) {
  std::vector<RunResult> results(20);
  std::vector<std::thread> threads;
  for (auto& result : results) {
    threads.emplace_back([&] { result = quorvanta({"-q", "git", "setup"}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string ours = "!" + cli_binary() + " git credential-helper --profile prod";
  EXPECT_EQ(global_config(helper_key()), (std::vector<std::string>{"", ours}));
  EXPECT_EQ(global_config(path_key()), std::vector<std::string>{"true"});
}

// Setups that change the registration (two profiles taking turns) beside a
// git that keeps asking for credentials: every request finds a helper.
TEST_F(GitCommandTest, GitBesideRepeatedSetupsAlwaysFindsAHelper) {
  write_file(credentials_file(), read_file(credentials_file()) + OTHER_LOGIN);
  cache_token(git_token_, 3600, ORG, "openid git:read", "other");
  server_.add_repo("acme", "app", {{"README", "hello\n"}});
  ASSERT_EQ(quorvanta({"-q", "git", "setup"}).exit_code, 0);
  const std::string url = git_url_ + "/acme/app.git";

  std::atomic<bool> done = false;
  std::thread setups([&] {
    for (int i = 0; i < 12; ++i) {
      std::vector<std::string> args = {"-q", "git", "setup"};
      if (i % 2 == 0) args.insert(args.begin(), {"--profile", "other"});
      RunResult r = quorvanta(args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
    done = true;
  });
  int listed = 0;
  while (!done || listed < 5) {
    RunResult r = git({"ls-remote", url});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("refs/heads/main"));
    ++listed;
  }
  setups.join();
  const std::string ours = "!" + cli_binary() + " git credential-helper --profile prod";
  EXPECT_EQ(global_config(helper_key()), (std::vector<std::string>{"", ours}));
}

TEST_F(GitCommandTest, APathWithDotSegmentsGetsNoToken) {
  ASSERT_EQ(quorvanta({"-q", "git", "setup"}).exit_code, 0);
  server_.add_repo("other", "app", {{"README", "not yours\n"}});
  const char* paths[] = {"/acme/%2e%2e/other/app.git", "/acme/..%2Fother/app.git"};
  int n = 0;
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const std::string dir = "dots" + std::to_string(n++);
    RunResult r = git({"clone", "-q", git_url_ + path, dir});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_THAT(r.err, HasSubstr(kDotSegments));
    EXPECT_FALSE(fs::exists(work_ / dir / "README"));
  }
  for (const auto& request : server_.requests()) {
    EXPECT_FALSE(request.authorization.has_value()) << request.target;
  }
}

// The user's own `credential.helper store` must never be handed the token:
// stored in plain text, it would also be served first once it has expired.
TEST_F(GitCommandTest, AGeneralStoreHelperNeverSeesTheToken) {
  ASSERT_EQ(git({"config", "--global", "credential.helper", "store"}).exit_code, 0);
  server_.add_repo("acme", "app", {{"README", "hello from acme\n"}});
  build_.on("GET", "/api/repos",
            FakeResponse::json(200, json::array({{{"name", "app"},
                                                  {"full_name", "acme/app"},
                                                  {"clone_url", git_url_ + "/acme/app.git"}}})
                                        .dump()));
  const fs::path stored = home_.root() / ".git-credentials";
  auto stored_text = [&] { return fs::exists(stored) ? read_file(stored) : std::string(); };

  RunResult once = quorvanta({"-q", "git", "clone", "acme/app", "once"});
  ASSERT_EQ(once.exit_code, 0) << once.err;
  EXPECT_EQ(read_file(work_ / "once" / "README"), "hello from acme\n");
  EXPECT_THAT(stored_text(), Not(HasSubstr(git_token_)));

  ASSERT_EQ(quorvanta({"-q", "git", "setup"}).exit_code, 0);
  RunResult plain = git({"clone", "-q", git_url_ + "/acme/app.git", "plain"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(read_file(work_ / "plain" / "README"), "hello from acme\n");
  EXPECT_THAT(stored_text(), Not(HasSubstr(git_token_)));
}

// A global registration for another profile, whose token belongs to another
// organization, answers "quit=1" for this one's repositories: it must not be
// asked when a clone or a repository names its own helper.
TEST_F(GitCommandTest, AnotherProfilesRegistrationDoesNotShadowOurs) {
  write_file(credentials_file(), read_file(credentials_file()) + OTHER_LOGIN);
  cache_token(fake_jwt(R"({"org":"org-2","org_slug":"zeta","scope":"git:read"})"), 3600, "org-2",
              "git:read", "other");
  ASSERT_EQ(quorvanta({"--profile", "other", "-q", "git", "setup"}).exit_code, 0);
  server_.add_repo("acme", "app", {{"README", "hello from acme\n"}});
  const std::string url = git_url_ + "/acme/app.git";

  build_.on(
      "GET", "/api/repos",
      FakeResponse::json(
          200,
          json::array({{{"name", "app"}, {"full_name", "acme/app"}, {"clone_url", url}}}).dump()));
  RunResult cloned = quorvanta({"-q", "git", "clone", "acme/app"});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
  EXPECT_EQ(read_file(work_ / "app" / "README"), "hello from acme\n");

  fs::create_directories(work_ / "local");
  ASSERT_EQ(git({"-C", "local", "init", "-q"}).exit_code, 0);
  cwd_ = work_ / "local";
  ASSERT_EQ(quorvanta({"-q", "git", "setup", "--local"}).exit_code, 0);
  RunResult listed = git({"-C", "local", "ls-remote", url});
  EXPECT_EQ(listed.exit_code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("refs/heads/main"));
}

// Ten fetches at once on a token that has expired, against refresh tokens
// that work once: one refresh serves them all.
TEST_F(GitCommandTest, ParallelFetchesThroughTheHelperShareOneRefresh) {
  ASSERT_EQ(quorvanta({"-q", "git", "setup"}).exit_code, 0);
  server_.add_repo("acme", "app", {{"README", "hello\n"}});
  cache_token(git_token_, -10, ORG, "openid git:read");
  identity_.rotate_refresh_tokens(REFRESH_TOKEN, git_token_, 1000);
  std::vector<RunResult> fetched(10);
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    const std::string dir = "r" + std::to_string(i);
    ASSERT_EQ(git({"init", "-q", dir}).exit_code, 0);
    ASSERT_EQ(git({"-C", dir, "remote", "add", "origin", git_url_ + "/acme/app.git"}).exit_code, 0);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < fetched.size(); ++i) {
    threads.emplace_back([&, i] {
      fetched[i] = git({"-C", "r" + std::to_string(i), "fetch", "-q", "origin"});
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : fetched) EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(identity_.token_requests("refresh_token").size(), 1u);
}

// The server refused the cached token before its stated expiry: git erases it
// through the helper, and the next fetch obtains a new one.
TEST_F(GitCommandTest, ATokenTheServerRefusedIsErasedAndTheNextFetchRenewsIt) {
  ASSERT_EQ(quorvanta({"-q", "git", "setup"}).exit_code, 0);
  server_.add_repo("acme", "app", {{"README", "hello\n"}});
  cache_token(fake_jwt(R"({"org":"org-1","org_slug":"acme","n":"revoked"})"), 3600, ORG,
              "openid git:read");
  identity_.rotate_refresh_tokens(REFRESH_TOKEN, git_token_);
  ASSERT_EQ(git({"init", "-q", "r"}).exit_code, 0);
  ASSERT_EQ(git({"-C", "r", "remote", "add", "origin", git_url_ + "/acme/app.git"}).exit_code, 0);

  RunResult refused = git({"-C", "r", "fetch", "-q", "origin"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_THAT(identity_.token_requests("refresh_token"), ::testing::IsEmpty());

  RunResult fetched = git({"-C", "r", "fetch", "-q", "origin"});
  EXPECT_EQ(fetched.exit_code, 0) << fetched.err;
  EXPECT_EQ(identity_.token_requests("refresh_token").size(), 1u);
}

TEST_F(GitCommandTest, SetupNotesWhetherTheSessionCanServeGit) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string note;  // "" for none
  } cases[] = {
      {"a session with a git scope", [] {}, ""},
      {"no stored login", [this] { sign_out(); },
       "not logged in — run `quorvanta auth login` before cloning"},
      {"a token without a git scope",
       [this] {
         sign_in_oauth();
         cache_token(fake_jwt(R"({"scope":"openid git:readonly GIT:READ"})"));
       },
       "your session has no git scope (it predates git support) — run `quorvanta auth login` "
       "again"},
      {"a refused refresh",
       [this] {
         std::filesystem::remove(token_file());
         identity_.answer_refresh(
             FakeResponse::json(401, R"({"error":"invalid_grant","error_description":"revoked"})"));
       },
       "could not verify session: authentication error: session expired, run `quorvanta auth "
       "login` again: revoked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    RunResult r = quorvanta({"-o", "yaml", "git", "setup"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("scope: global\n"));
    const std::string notes = c.note.empty() ? "" : "Notes:\n  • " + c.note + "\n";
    EXPECT_THAT(r.err, ::testing::EndsWith("/<org>/<repo>.git\n" + notes));
  }

  RunResult quiet = quorvanta({"-q", "git", "setup"});
  EXPECT_EQ(quiet.err, "");
  EXPECT_THAT(quiet.out, HasSubstr("\"scope\": \"global\""));
}

TEST_F(GitCommandTest, SetupLocalNeedsARepository) {
  RunResult outside = quorvanta({"git", "setup", "--local"});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_EQ(outside.out, "");
  EXPECT_THAT(outside.err,
              HasSubstr("error: `git config --local " + helper_key() + "` failed (exit 128)\n"));

  ASSERT_EQ(git({"init", "-q", "."}).exit_code, 0);
  RunResult inside = quorvanta({"-o", "json", "-q", "git", "setup", "--local"});
  EXPECT_EQ(inside.exit_code, 0) << inside.err;
  EXPECT_EQ(json::parse(inside.out)["scope"], "local");
  EXPECT_EQ(git({"config", "--local", path_key()}).out, "true\n");
  EXPECT_FALSE(fs::exists(home_.root() / ".gitconfig"));
}

// git is run by the system alone, never through a shell: a git it cannot
// execute is refused with its reason, naming the file where one was found,
// and a script without "#!" does nothing. PATH is searched as execvp would,
// but an entry that cannot be looked into is passed over: a symbolic-link
// loop, and one longer than PATH_MAX, which the C library's execvp reads as
// the current folder.
TEST_F(GitCommandTest, SetupReportsAGitItCannotRun) {
  const fs::path bin = home_.root() / "bin";
  const fs::path git_in_bin = bin / "git";
  const fs::path marker = home_.root() / "ran";
  const std::string script = ": > '" + marker.string() + "'\n";
  // The start of an executable for a VAX, which no emulator the system may
  // have registered runs.
  std::string vax(64, '\0');
  vax.replace(0, 7, "\177ELF\2\1\1");  // 64-bit, little-endian, version 1
  vax[16] = 2;                         // ET_EXEC
  vax[18] = 75;                        // EM_VAX
  // A folder that leads round in a loop, kept out of the home, whose files
  // the leak check reads.
  const TempHome elsewhere;
  const fs::path loop = elsewhere.root() / "loop";
  fs::create_symlink(loop.filename(), loop);
  // A folder named by more than PATH_MAX bytes, and a git in the working
  // folder that a search reading it as an empty entry would run.
  std::string too_long;
  while (too_long.size() <= PATH_MAX) too_long += "/a-folder-of-some-length";
  write_file(work_ / "git", "#!/bin/sh\n" + script);
  fs::permissions(work_ / "git", fs::perms::owner_all);
  struct Case {
    const char* name;
    std::optional<std::string> git;  // bin/git's content; none: there is no git
    fs::perms mode;
    std::string path;     // PATH
    std::string message;  // after "error: "
  } cases[] = {
      {"no git on PATH", std::nullopt, fs::perms::none, bin.string(),
       "cannot run git: No such file or directory"},
      {"a git that may not be executed", "#!/bin/sh\n" + script,
       fs::perms::owner_read | fs::perms::owner_write, bin.string(),
       "cannot run git: Permission denied"},
      {"a git for another machine", vax, fs::perms::owner_all, bin.string(),
       "cannot run " + git_in_bin.string() + ": Exec format error"},
      {"a script without #!", script, fs::perms::owner_all, bin.string(),
       "cannot run " + git_in_bin.string() + ": Exec format error"},
      {"a script whose interpreter is missing", "#!/nonexistent/sh\n" + script,
       fs::perms::owner_all, bin.string(),
       "cannot run " + git_in_bin.string() +
           ": No such file or directory (the interpreter it names is missing)"},
      {"a symbolic-link loop on PATH", std::nullopt, fs::perms::none,
       loop.string() + ":" + bin.string(), "cannot run git: No such file or directory"},
      {"an entry longer than PATH_MAX", std::nullopt, fs::perms::none,
       too_long + ":" + bin.string(), "cannot run git: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin);
    fs::create_directories(bin);
    fs::remove(marker);
    if (c.git) {
      write_file(git_in_bin, *c.git);
      fs::permissions(git_in_bin, c.mode);
    }
    RunResult r = run({"git", "setup"}, {{"PATH", c.path}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr("error: " + c.message + "\n"));
    EXPECT_FALSE(fs::exists(marker));
  }

  // One that may not be executed, a loop and an entry too long are passed
  // over for the next on PATH.
  fs::remove(marker);
  auto vars = git_env();
  vars["PATH"] = bin.string() + ":" + loop.string() + ":" + too_long + ":" + vars["PATH"];
  write_file(git_in_bin, "#!/bin/sh\n" + script);
  fs::permissions(git_in_bin, fs::perms::owner_read | fs::perms::owner_write);
  RunResult passed_over = run({"-q", "git", "setup"}, vars);
  EXPECT_EQ(passed_over.exit_code, 0) << passed_over.err;
  EXPECT_FALSE(fs::exists(marker));
}

// Setup writes only git's configuration: a quorvanta config folder that
// cannot hold its lock (a read-only mount) does not stop it.
TEST_F(GitCommandTest, SetupRegistersWhenTheConfigFolderCannotBeWritten) {
  const fs::path config = home_.config_dir();
  struct Case {
    const char* name;
    bool folder_exists;  // else its parent is frozen, so it cannot be made
  } cases[] = {{"the folder is read-only", true}, {"the folder cannot be made", false}};
  const std::string ours = "!" + cli_binary() + " git credential-helper --profile prod";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home_.root() / ".gitconfig");
    if (!c.folder_exists) fs::remove_all(config);
    ImmutablePath frozen(c.folder_exists ? config : config.parent_path());
    if (!frozen.error().empty()) {
      GTEST_SKIP() << "cannot make a folder immutable here (chattr +i): " << frozen.error();
    }
    RunResult r = quorvanta({"-o", "json", "git", "setup"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("git-setup.lock")));
    EXPECT_EQ(json::parse(r.out)["helper"], ours);
    EXPECT_EQ(global_config(helper_key()), (std::vector<std::string>{"", ours}));
    EXPECT_EQ(global_config(path_key()), std::vector<std::string>{"true"});
    EXPECT_FALSE(fs::exists(config / "git-setup.lock"));
  }
}

TEST_F(GitCommandTest, CloneFindsTheWorkspaceAndPassesTheHelperForOneRun) {
  server_.add_repo("acme", "app", {{"README", "hello from acme\n"}});
  const std::string repos = json::array({
                                            {{"name", "app"}, {"full_name", "zeta/app"}},
                                            {{"name", "app"},
                                             {"full_name", "acme/app"},
                                             {"clone_url", git_url_ + "/acme/app.git"}},
                                        })
                                .dump();
  build_.on("GET", "/api/repos", FakeResponse::json(200, repos));

  RunResult r = quorvanta({"git", "clone", "acme/app", "shallow", "--depth", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err,
              ::testing::EndsWith("cloned acme/app into shallow\nNext steps:\n  • cd shallow\n"));
  EXPECT_EQ(read_file(work_ / "shallow" / "README"), "hello from acme\n");
  EXPECT_TRUE(fs::exists(work_ / "shallow" / ".git" / "shallow"));
  // Nothing was written to the user's git configuration.
  EXPECT_FALSE(fs::exists(home_.root() / ".gitconfig"));
  EXPECT_EQ(build_.requests_to("GET", "/api/repos").front().query, "");

  // Without an organization the first "app" in the answer is the one.
  RunResult first = quorvanta({"git", "clone", "app"});
  EXPECT_EQ(first.exit_code, 1);
  EXPECT_THAT(first.err, HasSubstr("error: workspace has no clone_url\n"));

  // Without a directory the footer names the workspace, wherever git cloned to.
  build_.on(
      "GET", "/api/repos",
      FakeResponse::json(
          200, json::array({{{"name", "app"}, {"clone_url", git_url_ + "/acme/app.git"}}}).dump()));
  RunResult plain = quorvanta({"git", "clone", "app"});
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, "");
  EXPECT_THAT(plain.err, ::testing::EndsWith("cloned app into app\nNext steps:\n  • cd app\n"));
  EXPECT_EQ(read_file(work_ / "app" / "README"), "hello from acme\n");

  RunResult quiet = quorvanta({"-q", "git", "clone", "app", "again"});
  ASSERT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_THAT(quiet.err, Not(HasSubstr("cloned")));

  // A directory that looks like an option is still the directory.
  RunResult dashed = quorvanta({"-q", "git", "clone", "app", "--", "--bare"});
  ASSERT_EQ(dashed.exit_code, 0) << dashed.err;
  EXPECT_EQ(read_file(work_ / "--bare" / "README"), "hello from acme\n");
}

// git must never be handed a server's clone URL it could read as an option or
// as another transport: with a DIR naming a local repository, this
// "--upload-pack" ran a command of the server's choosing.
TEST_F(GitCommandTest, CloneRefusesAURLThatIsNotHttp) {
  ASSERT_EQ(git({"init", "-q", "--bare", "src.git"}).exit_code, 0);
  const std::string local = "file://" + (work_ / "src.git").string();
  const fs::path marker = home_.root() / "ran";
  struct Case {
    std::string clone_url;
    std::vector<std::string> dir;
  } cases[] = {
      {"--upload-pack=touch " + marker.string() + ";git-upload-pack", {local}},
      {local, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clone_url);
    build_.on("GET", "/api/repos",
              FakeResponse::json(
                  200, json::array({{{"name", "app"}, {"clone_url", c.clone_url}}}).dump()));
    std::vector<std::string> args = {"git", "clone", "app"};
    args.insert(args.end(), c.dir.begin(), c.dir.end());
    RunResult r = quorvanta(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: workspace clone_url '" + c.clone_url +
                         "' is not an http:// or https:// URL\n");
    EXPECT_FALSE(fs::exists(marker));
    // git never ran: nothing was cloned next to the source.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(work_)) {
      entries.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(entries, std::vector<std::string>{"src.git"});
  }
}

// The check of a clone URL is the scheme and the host: the rest is git's to
// judge, and git clones paths that a strict URL parser refuses.
TEST_F(GitCommandTest, CloneHandsGitTheURLsItTakes) {
  for (const std::string name : {"app[1]", "a{b}c", "p|q^r"}) {
    SCOPED_TRACE(name);
    server_.add_repo("acme", name, {{"README", name + "\n"}});
    const std::string url = git_url_ + "/acme/" + name + ".git";
    build_.on("GET", "/api/repos",
              FakeResponse::json(200, json::array({{{"name", "app"}, {"clone_url", url}}}).dump()));
    RunResult r = quorvanta({"-q", "git", "clone", "app", name});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(work_ / name / "README"), name + "\n");
  }
}

TEST_F(GitCommandTest, CloneFailures) {
  struct Case {
    const char* name;
    std::string answer;
    std::string repo;
    std::string error;
  } cases[] = {
      {"no such workspace", R"([{"name":"web","full_name":"acme/web","clone_url":"u"}])", "app",
       "error: workspace 'app' not found in the active org — list with `quorvanta workspace "
       "list`\n"},
      {"another organization", R"([{"name":"app","full_name":"acme/app","clone_url":"u"}])",
       "other/app",
       "error: workspace 'other/app' not found in the active org — list with `quorvanta "
       "workspace list` (other orgs need `quorvanta org switch` first)\n"},
      {"an answer that is no list", R"({"items":[{"name":"app"}]})", "app",
       "error: workspace 'app' not found in the active org — list with `quorvanta workspace "
       "list`\n"},
      {"no clone URL", R"([{"name":"app","clone_url":7}])", "app",
       "error: workspace has no clone_url\n"},
      {"git refuses", R"([{"name":"app","clone_url":")" + git_url_ + R"(/acme/missing.git"}])",
       "app", "error: git clone failed (exit 128)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build_.on("GET", "/api/repos", FakeResponse::json(200, c.answer));
    RunResult r = quorvanta({"git", "clone", c.repo});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, ::testing::EndsWith(c.error));
    EXPECT_THAT(r.err, Not(HasSubstr("Next steps")));
  }

  build_.on("GET", "/api/repos",
            FakeResponse::json(403, R"({"error":"forbidden","message":"no"})"));
  EXPECT_EQ(quorvanta({"git", "clone", "app"}).exit_code, 4);
}

// ---- a signal to quorvanta alone -------------------------------------------------

// A stand-in for git at `bin/git` that notes it started, then runs `rest`.
fs::path fake_git(const fs::path& root, const std::string& rest) {
  const fs::path bin = root / "bin";
  write_file(bin / "git", "#!/bin/sh\n: > '" + (root / "git-started").string() + "'\n" + rest);
  fs::permissions(bin / "git", fs::perms::owner_all);
  return bin;
}

// The state letter of process `pid` ('Z': ended, not reaped), or 0 when there is none.
char process_state(int pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Sends `sig` to quorvanta alone, as `kill PID` or a supervisor does (or to
// its whole process group, as a terminal's Ctrl-C does), and expects it to
// end by that signal with nothing of its group (git, the helpers git
// started) left running.
void expect_ends_with_its_children(ChildProcess& child, int sig, bool whole_group = false) {
  const int group = child.pid();
  if (whole_group) {
    ::kill(-group, sig);
  } else {
    child.signal(sig);
  }
  const bool ended = eventually([&] {
    const std::vector<int> live = live_processes_in_group(group);
    return std::find(live.begin(), live.end(), child.pid()) == live.end();
  });
  EXPECT_TRUE(ended) << "quorvanta did not end";
  const std::vector<int> left = live_processes_in_group(group);
  EXPECT_THAT(left, ::testing::IsEmpty()) << "left running: " << ::testing::PrintToString(left);
  if (!left.empty()) ::kill(-group, SIGKILL);
  RunResult r = child.wait();
  EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
}

TEST_F(GitCommandTest, CloneEndedByASignalLeavesNoGitRunning) {
  serve_app({{"README", "hello\n"}});
  server_.stall_fetches();
  struct Case {
    const char* name;
    int sig;
    bool whole_group;
  } cases[] = {
      {"SIGTERM to quorvanta", SIGTERM, false},
      {"SIGINT to quorvanta", SIGINT, false},
      {"Ctrl-C in a terminal", SIGINT, true},
      // A watchdog's `alarm N; exec quorvanta …`: git is told by SIGTERM,
      // which it cleans up on, and quorvanta still ends by the alarm.
      {"SIGALRM to quorvanta", SIGALRM, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = work_ / c.name;
    const auto held_before = held_fetches();
    auto child = start({"git", "clone", "app", target.string()}, git_env());
    // git and its HTTP helper are under way, one fetch held.
    ASSERT_TRUE(eventually([&] { return held_fetches() > held_before; })) << child->err();
    EXPECT_GE(live_processes_in_group(child->pid()).size(), 3u);
    expect_ends_with_its_children(*child, c.sig, c.whole_group);
    // git had the signal, not SIGKILL: it removed its half-made clone.
    EXPECT_FALSE(fs::exists(target));
  }
}

// A git that ignores the signal, and what it started, are killed after a
// short grace; quorvanta still ends by the signal it was sent.
TEST_F(GitCommandTest, AGitThatIgnoresTheSignalIsKilledAfterAGrace) {
  auto vars = git_env();
  vars["PATH"] =
      fake_git(home_.root(), "trap '' INT TERM HUP\nsleep 1000\n:\n").string() + ":" + vars["PATH"];
  auto child = start({"git", "setup"}, vars);
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.root() / "git-started"); })) << child->err();
  expect_ends_with_its_children(*child, SIGTERM);
}

// git runs with the signal handling quorvanta was given, as it would have
// run without it: a caller's ignored SIGHUP (nohup) or blocked signal stays
// so in git, and SIGPIPE and SIGCHLD, which quorvanta takes for itself, are
// the caller's.
TEST_F(GitCommandTest, GitGetsTheSignalHandlingTheCallerGave) {
  const fs::path status = home_.root() / "git-status";
  // A stand-in for git that notes its own signal handling. Not a shell or perl
  // script: they take an ignored SIGCHLD back as they start; awk does not.
  const fs::path bin = home_.root() / "bin";
  write_file(bin / "git",
             "#!/usr/bin/awk -f\nBEGIN { while ((getline l < \"/proc/self/status\") > 0) "
             "if (l ~ /^Sig(Ign|Blk):/) print l > \"" +
                 status.string() + "\" }\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  auto vars = git_env();
  vars["PATH"] = bin.string() + ":" + vars["PATH"];
  // The bits of /proc's hexadecimal signal sets.
  const auto has = [&](const std::string& field, int sig) {
    const std::string text = read_file(status);
    const auto at = text.find(field + ":");
    if (at == std::string::npos) return false;
    const unsigned long long set = std::stoull(text.substr(at + field.size() + 1), nullptr, 16);
    return ((set >> (sig - 1)) & 1ULL) != 0;
  };
  struct Case {
    const char* name;
    const char* set_up;  // perl, before it execs quorvanta
    bool hup_ignored, pipe_ignored, usr1_blocked, chld_ignored;
  } cases[] = {
      {"nothing set up", "", false, false, false, false},
      {"nohup and a blocked signal",
       "$SIG{HUP} = 'IGNORE'; sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGUSR1)) or die;", true,
       false, true, false},
      {"SIGPIPE ignored", "$SIG{PIPE} = 'IGNORE';", false, true, false, false},
      // quorvanta still waits for git: the setup succeeds.
      {"SIGCHLD ignored", "$SIG{CHLD} = 'IGNORE';", false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(status);
    RunOptions options;
    options.argv = {
        "perl",       "-e", std::string("use POSIX; ") + c.set_up + " exec @ARGV or die",
        cli_binary(), "-q", "git",
        "setup"};
    options.env = vars;
    RunResult r = run_process(options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(has("SigIgn", SIGHUP), c.hup_ignored);
    EXPECT_EQ(has("SigIgn", SIGPIPE), c.pipe_ignored);
    EXPECT_EQ(has("SigBlk", SIGUSR1), c.usr1_blocked);
    EXPECT_EQ(has("SigIgn", SIGCHLD), c.chld_ignored);
  }
}

// Every process of git's is told at once, whatever its process group and
// however busy it is: a hook that keeps starting short children, one under
// `timeout` or in a job of a `set -m` shell (a process group of its own,
// which a signal to quorvanta's group never reaches), one that something
// else stopped. Each runs its trap once, whose clean-up is not cut short,
// however deep, and quorvanta ends long before the grace that only a process
// that ignores the signal waits for; so too where quorvanta's group holds a
// job of the script that started it, and where the ending comes from the
// terminal quorvanta leads. A Ctrl-C typed there reaches git's processes in
// quorvanta's group from the kernel: sent to them again, a trap would run
// twice and its first clean-up be cut short. A hang-up comes to quorvanta
// alone, and is passed on.
TEST_F(GitCommandTest, EveryProcessOfGitsIsToldAtOnce) {
  const fs::path hook = home_.root() / "hook";
  const fs::path ready = home_.root() / "hook-ready";
  // What the hook's trap did: "told" as it starts, "cleaned" once its clean-up
  // ran to its end.
  const fs::path told = home_.root() / "hook-told";
  // The trap's clean-up: a step that takes a while, then the mark that it ran to its end.
  const std::string clean_up = "sleep 0.3 && echo cleaned >> \"" + told.string() + "\"";
  const std::string run_hook = "\"" + hook.string() + "\"";
  struct Fixture {
    const char* name;
    std::string command;
    bool stopped;
    std::string clean_up;
    // timeout passes a signal it gets on to its group itself: the hook may
    // have it twice, whatever quorvanta does.
    bool relayed;
  } fixtures[] = {
      {"a loop of short children", run_hook, false, clean_up, false},
      {"under timeout", "timeout 1000 " + run_hook, false, clean_up, true},
      // Its shell waits for the job through a Ctrl-C: one gone at once would
      // leave the job, in a group the Ctrl-C does not reach, where quorvanta
      // cannot find it.
      {"a job of a set -m shell",
       "bash -c 'trap : INT; set -m; \"$0\" & until wait; do :; done' " + run_hook, false, clean_up,
       false},
      {"stopped by something else", run_hook, true, clean_up, false},
      // A script that starts one of its own, which does the clean-up.
      {"a clean-up two levels down", run_hook, false, "sh -c 'sh -c \"$0\"' '" + clean_up + "'",
       false},
  };
  // How the ending comes: SIGTERM to quorvanta alone, or from the terminal it
  // leads: a Ctrl-C (SIGINT) or a hang-up (SIGHUP).
  struct Way {
    const char* name;
    int sig;
    bool on_terminal;
    bool script_group;  // quorvanta's group holds a job of the script that started it
  } ways[] = {
      {"SIGTERM", SIGTERM, false, false},
      {"SIGTERM, in a script's group", SIGTERM, false, true},
      {"Ctrl-C on its terminal", SIGINT, true, false},
      {"its terminal hung up", SIGHUP, true, false},
  };
  const fs::path job_file = home_.root() / "job";
  const fs::path quorvanta_pid = home_.root() / "quorvanta-pid";
  for (const Way& way : ways) {
    for (const Fixture& f : fixtures) {
      SCOPED_TRACE(std::string(f.name) + ", " + way.name);
      for (const fs::path& file : {ready, told, job_file}) fs::remove(file);
      write_file(hook, "#!/bin/sh\nclean_up() {\n  " + f.clean_up + "\n}\ntrap 'echo told >> \"" +
                           told.string() + "\"; clean_up; exit 0' INT TERM HUP\necho $$ > \"" +
                           ready.string() + "\"\nwhile :; do sleep 0.05; done\n");
      fs::permissions(hook, fs::perms::owner_all);
      auto vars = git_env();
      // git notes its parent: quorvanta, whose process id is its group's too.
      const std::string note_parent = "echo $PPID > '" + quorvanta_pid.string() + "'\n";
      vars["PATH"] =
          fake_git(home_.root(), note_parent + f.command + "\n").string() + ":" + vars["PATH"];
      std::vector<std::string> argv = {cli_binary(), "git", "setup"};
      if (way.script_group) {
        argv = {"/bin/sh", "-c",
                "sleep 1000 < /dev/null > /dev/null 2>&1 & echo $! > '" + job_file.string() +
                    "'; exec \"$0\" git setup",
                cli_binary()};
      }
      int hook_pid = 0;
      std::chrono::steady_clock::time_point signalled;
      // The hook runs, and is stopped where something else stops it: the ending may come.
      const auto hook_ready = [&] {
        if (!fs::exists(ready) || fs::file_size(ready) == 0) return false;
        hook_pid = std::stoi(read_file(ready));
        if (f.stopped) {
          ::kill(hook_pid, SIGSTOP);
          EXPECT_TRUE(eventually([&] { return process_state(hook_pid) == 'T'; }));
        }
        signalled = std::chrono::steady_clock::now();
        return true;
      };
      int exit_code = -1;
      std::string err;
      if (way.on_terminal) {
        PtyOptions options;
        options.argv = argv;
        options.env = vars;
        options.ready = hook_ready;
        if (way.sig == SIGHUP) {
          options.hang_up = true;
        } else {
          options.steps = {{"", "\x03"}};
        }
        PtyResult r = run_in_pty(options);
        exit_code = r.exit_code;
        err = r.terminal;
      } else {
        RunOptions options;
        options.argv = argv;
        options.env = vars;
        ChildProcess child(options);
        ASSERT_TRUE(eventually(hook_ready)) << child.err();
        child.signal(way.sig);
        RunResult r = child.wait();
        exit_code = r.exit_code;
        err = r.err;
      }
      const auto took = std::chrono::steady_clock::now() - signalled;
      EXPECT_EQ(exit_code, 128 + way.sig) << err;
      EXPECT_LT(took, std::chrono::seconds(2));
      if (f.relayed) {
        EXPECT_THAT(read_file(told), ::testing::EndsWith("cleaned\n"));
      } else {
        EXPECT_EQ(read_file(told), "told\ncleaned\n")
            << "the hook's trap ran more than once, or not to its end";
      }
      const char hook_state = process_state(hook_pid);
      EXPECT_TRUE(hook_state == 0 || hook_state == 'Z') << hook_state;
      if (hook_state != 0 && hook_state != 'Z') ::kill(hook_pid, SIGKILL);
      std::vector<int> spared;
      if (way.script_group) spared.push_back(std::stoi(read_file(job_file)));
      const std::vector<int> left = live_processes_in_group(std::stoi(read_file(quorvanta_pid)));
      EXPECT_EQ(left, spared);
      for (int pid : left) ::kill(pid, SIGKILL);
    }
  }
}

// A hook is told no later than what it runs, also where quorvanta shares its
// process group with the script that started it (each process is then told
// by its id, not by a signal to the group). Told after its child, a hook that
// waits for that child would see it end, go on with its next steps and exit
// without ever running its trap.
TEST_F(GitCommandTest, AHookIsToldNoLaterThanItsChildren) {
  const fs::path hook = home_.root() / "hook";
  const fs::path ready = home_.root() / "hook-ready";
  const fs::path trapped = home_.root() / "hook-trapped";
  const fs::path went_on = home_.root() / "hook-went-on";
  const fs::path job_file = home_.root() / "job";
  const fs::path quorvanta_pid = home_.root() / "quorvanta-pid";
  write_file(hook, "#!/bin/sh\ntrap 'echo trapped >> \"" + trapped.string() +
                       "\"; exit 0' INT TERM HUP\necho $$ > \"" + ready.string() +
                       "\"\nsleep 1000\necho went on >> \"" + went_on.string() + "\"\n");
  fs::permissions(hook, fs::perms::owner_all);
  auto vars = git_env();
  vars["PATH"] = fake_git(home_.root(), "echo $PPID > '" + quorvanta_pid.string() + "'\n\"" +
                                            hook.string() + "\"\n")
                     .string() +
                 ":" + vars["PATH"];
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    for (const fs::path& file : {ready, trapped, went_on, job_file, quorvanta_pid}) {
      fs::remove(file);
    }
    RunOptions options;
    // quorvanta's group holds a job of the script besides git's processes.
    options.argv = {"/bin/sh", "-c",
                    "sleep 1000 < /dev/null > /dev/null 2>&1 & echo $! > '" + job_file.string() +
                        "'; exec \"$0\" git setup",
                    cli_binary()};
    options.env = vars;
    ChildProcess child(options);
    // The hook waits for its sleep.
    int hook_pid = 0;
    ASSERT_TRUE(eventually([&] {
      if (!fs::exists(ready) || fs::file_size(ready) == 0) return false;
      hook_pid = std::stoi(read_file(ready));
      const auto table = platform::all_processes().value_or(std::vector<platform::ProcessEntry>{});
      return std::any_of(table.begin(), table.end(),
                         [&](const auto& p) { return p.parent == hook_pid && p.state != 'Z'; });
    })) << child.err();
    child.signal(sig);
    RunResult r = child.wait();
    EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
    EXPECT_EQ(read_file(trapped), "trapped\n") << "the hook's trap did not run";
    EXPECT_FALSE(fs::exists(went_on)) << "the hook went on past the signal";
    const char hook_state = process_state(hook_pid);
    EXPECT_TRUE(hook_state == 0 || hook_state == 'Z') << hook_state;
    if (hook_state != 0 && hook_state != 'Z') ::kill(hook_pid, SIGKILL);
    const std::vector<int> left = live_processes_in_group(std::stoi(read_file(quorvanta_pid)));
    EXPECT_EQ(left, std::vector<int>{std::stoi(read_file(job_file))});
    for (int pid : left) ::kill(pid, SIGKILL);
  }
}

// Only what quorvanta started ends with it: a job of the shell that exec'd it
// (an entry point's `sleep … & exec quorvanta …`) goes on, and so does what
// such a job leaves behind while git runs, while what git started ends with
// git. Such a job ignores SIGINT: quorvanta does not wait for it either.
TEST_F(GitCommandTest, ASignalSparesTheProcessesQuorvantaDidNotStart) {
  auto vars = git_env();
  // git's own child takes SIGINT as it comes, which sh's background jobs do
  // not; it notes when it does, and the signal comes only after that.
  const fs::path child_ready = home_.root() / "git-child-ready";
  vars["PATH"] = fake_git(home_.root(), "perl -e '$SIG{INT} = \"DEFAULT\"; open(F, \">\", \"" +
                                            child_ready.string() +
                                            "\"); close(F); exec \"sleep\", 1000' &\nwait\n")
                     .string() +
                 ":" + vars["PATH"];
  const fs::path job_file = home_.root() / "job";
  const fs::path orphan_file = home_.root() / "orphan";
  const fs::path orphan_parent_file = home_.root() / "orphan-parent";
  const std::string quiet = " < /dev/null > /dev/null 2>&1";
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    for (const fs::path& file :
         {job_file, orphan_file, orphan_parent_file, child_ready, home_.root() / "git-started"}) {
      fs::remove(file);
    }
    RunOptions options;
    // The job's streams are not the test's pipes, which it would hold open.
    // Its second part leaves an orphan once git runs.
    options.argv = {"/bin/sh", "-c",
                    "sleep 1000" + quiet + " & echo $! > '" + job_file.string() +
                        "'; (while [ ! -e '" + (home_.root() / "git-started").string() +
                        "' ]; do sleep 0.01; done; sh -c 'sleep 1000" + quiet +
                        " & echo $$ > \"$0\"; echo $! > \"$1\"' '" + orphan_parent_file.string() +
                        "' '" + orphan_file.string() + "')" + quiet + " & exec \"$0\" git setup",
                    cli_binary()};
    options.env = vars;
    ChildProcess child(options);
    ASSERT_TRUE(eventually([&] {
      return fs::exists(orphan_file) && fs::file_size(orphan_file) > 0;
    })) << child.err();
    // The orphan's parent has ended: it went to a reaper further up.
    const int orphan_parent = std::stoi(read_file(orphan_parent_file));
    ASSERT_TRUE(eventually([&] {
      const char state = process_state(orphan_parent);
      return state == 0 || state == 'Z';
    }));
    const int job = std::stoi(read_file(job_file));
    const int orphan = std::stoi(read_file(orphan_file));
    ASSERT_TRUE(eventually([&] { return fs::exists(child_ready); })) << child.err();

    child.signal(sig);
    RunResult r = child.wait();
    EXPECT_EQ(r.exit_code, 128 + sig) << r.err;
    for (int spared : {job, orphan}) {
      EXPECT_NE(process_state(spared), 0) << spared;
      EXPECT_NE(process_state(spared), 'Z') << spared;
    }
    std::vector<int> left = live_processes_in_group(child.pid());
    std::sort(left.begin(), left.end());
    std::vector<int> spared = {job, orphan};
    std::sort(spared.begin(), spared.end());
    EXPECT_EQ(left, spared);
    for (int pid : left) ::kill(pid, SIGKILL);
  }
}

// Whatever ends quorvanta while it ends git (a SIGKILL right after the
// signal, a supervisor's short grace) leaves none of git's processes
// stopped: each is running or has the signal.
TEST_F(GitCommandTest, AKillRightAfterTheSignalLeavesNothingStopped) {
  serve_app({{"README", "hello\n"}});
  server_.stall_fetches();
  for (int gap_us : {0, 100, 1000, 3000, 10000}) {
    SCOPED_TRACE(std::to_string(gap_us) + " us");
    const fs::path target = work_ / ("cut" + std::to_string(gap_us));
    const auto held_before = held_fetches();
    auto child = start({"git", "clone", "app", target.string()}, git_env());
    ASSERT_TRUE(eventually([&] { return held_fetches() > held_before; })) << child->err();
    const int group = child->pid();
    child->signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
    child->signal(SIGKILL);
    ASSERT_TRUE(eventually([&] {
      const char state = process_state(group);
      return state == 0 || state == 'Z';
    }));
    std::vector<int> stopped;
    for (int pid : live_processes_in_group(group)) {
      if (process_state(pid) == 'T') stopped.push_back(pid);
    }
    EXPECT_THAT(stopped, ::testing::IsEmpty());
    ::kill(-group, SIGKILL);
    child->wait();
  }
}

// In a sandbox without /proc quorvanta cannot see what its children started,
// but the children it started itself still end with it.
TEST_F(GitCommandTest, WithoutProcTheChildrenItStartedEndWithIt) {
  RunOptions probe;
  probe.argv = {"unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs none /proc"};
  if (run_process(probe).exit_code != 0) {
    if (in_ci()) FAIL() << "a mount namespace of our own (unshare -m) is needed";
    GTEST_SKIP() << "cannot hide /proc here (unshare -m, mount)";
  }
  auto vars = git_env();
  vars["PATH"] = fake_git(home_.root(), "exec sleep 1000\n").string() + ":" + vars["PATH"];
  RunOptions options;
  options.argv = {
      "unshare",   "-m", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" git setup",
      cli_binary()};
  options.env = vars;
  ChildProcess child(options);
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.root() / "git-started"); })) << child.err();
  expect_ends_with_its_children(child, SIGTERM);
}

// In a PID namespace that still shows the host's /proc, the numbers there
// are not this namespace's (the host's 3, a kernel thread under the host's
// 2, is not git): quorvanta does as without /proc, ends at once with the
// child it started, and touches nothing else of its namespace.
TEST_F(GitCommandTest, AProcOfAnotherPidNamespaceIsNotTrusted) {
  RunOptions probe;
  probe.argv = {"unshare", "-pf", "/bin/true"};
  if (run_process(probe).exit_code != 0) {
    if (in_ci()) FAIL() << "a PID namespace of our own (unshare -pf) is needed";
    GTEST_SKIP() << "cannot make a PID namespace here (unshare -pf)";
  }
  auto vars = git_env();
  vars["PATH"] = fake_git(home_.root(), "exec sleep 1000\n").string() + ":" + vars["PATH"];
  const fs::path status = home_.root() / "status";
  RunOptions options;
  // The namespace's 1 is the shell, which goes on after quorvanta (its 2,
  // and git its 3) has ended.
  options.argv = {"unshare",
                  "-pf",
                  "/bin/sh",
                  "-c",
                  "\"$0\" git setup; echo $? > '" + status.string() + "'; exec sleep 1000",
                  cli_binary()};
  options.env = vars;
  ChildProcess child(options);
  ASSERT_TRUE(eventually([&] { return fs::exists(home_.root() / "git-started"); })) << child.err();
  // quorvanta as the host sees it: the child of the namespace's shell.
  int quorvanta = 0, git = 0;
  ASSERT_TRUE(eventually([&] {
    const auto table = platform::all_processes().value_or(std::vector<platform::ProcessEntry>{});
    const auto child_of = [&](int parent) {
      auto it = std::find_if(table.begin(), table.end(),
                             [&](const auto& p) { return p.parent == parent && p.state != 'Z'; });
      return it == table.end() ? 0 : it->pid;
    };
    const int shell = child_of(child.pid());
    quorvanta = shell == 0 ? 0 : child_of(shell);
    git = quorvanta == 0 ? 0 : child_of(quorvanta);
    return git != 0;
  }));
  const auto signalled = std::chrono::steady_clock::now();
  ::kill(quorvanta, SIGTERM);
  ASSERT_TRUE(eventually([&] { return fs::exists(status) && fs::file_size(status) > 0; }));
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
  EXPECT_EQ(read_file(status), std::to_string(128 + SIGTERM) + "\n");
  EXPECT_TRUE(eventually([&] {
    const char state = process_state(git);
    return state == 0 || state == 'Z';
  }));
  // The namespace's shell was not taken for anything of git's.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::vector<int> left = live_processes_in_group(child.pid());
  EXPECT_EQ(left.size(), 2u) << "unshare and the namespace's shell, now its sleep";
}

// A signal that reaches git's credential helper while its renewal is on the
// way (quorvanta passes a `kill PID` on to git and all git started) ends the
// helper only once the renewed login is stored: the identity service has
// rotated the refresh token, and the next command sends the new one.
TEST_F(GitCommandTest, AHelperSignalledDuringItsRenewalStoresItFirst) {
  serve_app({{"README", "hello\n"}});
  // Tokens of 30 seconds: the helper, a command of its own, renews the one
  // quorvanta obtained, and each answer takes a second.
  identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 30, 1000);
  cache_token(access_token_, -10);
  const fs::path target = work_ / "cut";
  auto child = start({"git", "clone", "app", target.string()}, git_env());
  ASSERT_TRUE(eventually([&] { return identity_.token_requests("refresh_token").size() >= 2; }))
      << child->err();
  expect_ends_with_its_children(*child, SIGTERM);
  EXPECT_FALSE(fs::exists(target));
  EXPECT_THAT(read_file(credentials_file()),
              HasSubstr("refresh_token = \"" + identity_.current_refresh_token() + "\"\n"));

  cache_token(access_token_, -10);
  RunResult next = quorvanta({"workspace", "list"});
  EXPECT_EQ(next.exit_code, 0) << next.err;
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
}

// A signal at any moment of a clone, to quorvanta alone, leaves a sound
// repository or nothing: git's pack writer gets the signal when git does, so
// it cannot write into the folder git is removing.
TEST_F(GitCommandTest, CloneSignalledAtAnyMomentLeavesNoHalfMadeClone) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (int line = 0; line < 200; ++line) text += std::to_string(i * 7919 + line * 104729) + "\n";
    files["f" + std::to_string(i)] = text;
  }
  serve_app(files);
  // How long a whole clone takes here: the signals fall anywhere in it.
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(quorvanta({"-q", "git", "clone", "app", (work_ / "whole").string()}).exit_code, 0);
  const auto whole = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(0, static_cast<int>(whole));
  constexpr int RUNS = 240;
  constexpr int AT_ONCE = 8;
  int ended_by_signal = 0;
  // git's own signal handler is not safe at every moment (it allocates, and
  // can wait forever for a lock the code it cut short held): such a git is
  // killed after the grace, as plain git would hang, and its folder is as git
  // left it. That is rare; a git killed at every cut would not be.
  int killed_after_grace = 0;
  for (int first = 0; first < RUNS; first += AT_ONCE) {
    std::vector<std::unique_ptr<ChildProcess>> clones;
    std::vector<int> delays;
    for (int i = first; i < first + AT_ONCE; ++i) {
      clones.push_back(start(
          {"-q", "git", "clone", "app", (work_ / ("c" + std::to_string(i))).string()}, git_env()));
      delays.push_back(delay_ms(random));
    }
    std::sort(delays.begin(), delays.end());
    const auto begun = std::chrono::steady_clock::now();
    std::vector<std::chrono::steady_clock::time_point> signalled, ended(clones.size());
    for (std::size_t i = 0; i < clones.size(); ++i) {
      std::this_thread::sleep_until(begun + std::chrono::milliseconds(delays[i]));
      clones[i]->signal(i % 2 == 0 ? SIGTERM : SIGINT);
      signalled.push_back(std::chrono::steady_clock::now());
    }
    eventually([&] {
      bool all = true;
      for (std::size_t i = 0; i < clones.size(); ++i) {
        if (ended[i] != std::chrono::steady_clock::time_point{}) continue;
        if (clones[i]->ended()) {
          ended[i] = std::chrono::steady_clock::now();
        } else {
          all = false;
        }
      }
      return all;
    });
    for (std::size_t i = 0; i < clones.size(); ++i) {
      const fs::path dir = work_ / ("c" + std::to_string(first + static_cast<int>(i)));
      RunResult r = clones[i]->wait();
      SCOPED_TRACE(dir.filename().string() + " after " + std::to_string(delays[i]) + " ms");
      if (r.exit_code != 0) {
        ++ended_by_signal;
        EXPECT_TRUE(r.exit_code == 128 + SIGTERM || r.exit_code == 128 + SIGINT) << r.err;
      }
      if (ended[i] - signalled[i] >= 2 * platform::ENDING_HOLD) {
        ++killed_after_grace;
        continue;
      }
      // git's clean-up ran, or git had the whole repository by then (a clone
      // cut short in its checkout keeps it, as git says, for `git restore`).
      if (!fs::exists(dir)) continue;
      // git's own clean-up is not safe in a signal handler: a signal that
      // lands inside one of git's allocations can make glibc abort it there
      // ("malloc(): …", "free(): …"), and plain git then leaves the clone half
      // made too.
      if (r.err.find("malloc(): ") != std::string::npos ||
          r.err.find("free(): ") != std::string::npos) {
        continue;
      }
      for (const std::vector<std::string>& check :
           {std::vector<std::string>{"rev-parse", "--verify", "--quiet", "HEAD"},
            std::vector<std::string>{"fsck", "--no-progress", "--no-dangling"}}) {
        std::vector<std::string> args = {"-C", dir.string()};
        args.insert(args.end(), check.begin(), check.end());
        RunResult checked = git(args);
        EXPECT_EQ(checked.exit_code, 0) << check[0] << ": " << checked.err << "\n" << r.err;
      }
    }
  }
  // Most runs were cut short: the test looked at what it means to.
  EXPECT_GT(ended_by_signal, RUNS / 4);
  EXPECT_LE(killed_after_grace, 2);
}

TEST_F(GitCommandTest, AProfileNameTheShellWouldSplitStillReachesTheHelper) {
  const std::string profile = "my team's";
  write_file(credentials_file(),
             "[credentials.\"my team's\"]\n"
             "kind = \"oauth\"\n"
             "client_id = \"fim_cpqpffudz\"\n"
             "refresh_token = \"" +
                 std::string(REFRESH_TOKEN) + "\"\n");
  cache_token(git_token_, 3600, ORG, "openid git:read", profile);

  RunResult setup = quorvanta({"--profile", profile, "-q", "git", "setup"});
  ASSERT_EQ(setup.exit_code, 0) << setup.err;
  EXPECT_EQ(global_config(helper_key()),
            (std::vector<std::string>{
                "", "!" + cli_binary() + " git credential-helper --profile 'my team'\\''s'"}));

  server_.add_repo("acme", "app", {{"README", "hello\n"}});
  RunResult cloned = git({"clone", "-q", git_url_ + "/acme/app.git", "quoted"});
  ASSERT_EQ(cloned.exit_code, 0) << cloned.err;
  EXPECT_TRUE(server_.requests().back().accepted);
}

}  // namespace
}  // namespace quorvanta::test
