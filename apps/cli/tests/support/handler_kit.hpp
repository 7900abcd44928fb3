#pragma once

// The fixture for end-to-end tests of command handlers: a temporary home with
// a signed-in profile and a cached access token, the fake identity, registry,
// build and lobby services wired in through the QUORVANTA_*_URL variables, and
// one `run` that returns exit code, stdout and stderr and checks every run for
// leaked secrets (on the streams and in any file but the two that hold them).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_http.hpp"
#include "support/fake_identity.hpp"
#include "support/process.hpp"

namespace quorvanta::test {

// Seconds since the Unix epoch, now.
std::int64_t now_seconds();

// The token cache's text for one token; a null org or scope is written as null.
std::string cached_token_text(const std::string& access_token, std::int64_t expires_at,
                              const std::optional<std::string>& org_id,
                              const std::optional<std::string>& scope);

// Shortens the HTTP client's request timeout (60 s) for a test, in milliseconds.
inline constexpr const char* REQUEST_TIMEOUT_VAR = "QUORVANTA_TEST_REQUEST_TIMEOUT_MS";

// Stops a command while its request is out (Ctrl-Z, a paused container):
// the route's handler stops the command, every thread of it, and only then
// answers, so the answer is there to read from the moment it is stopped.
class StopWithRequestOut {
 public:
  StopWithRequestOut();
  // The route's handler: stops the process that `stopped` names, then
  // answers `answer` at once.
  Handler then_answer(FakeResponse answer) const;
  // Names `child`'s process as the one to stop (exec keeps it: a shell that
  // execs quorvanta hands it on) and waits until the request has stopped it;
  // false when the child ended first.
  bool stopped(const ChildProcess& child) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class HandlerTest : public ::testing::Test {
 protected:
  // The refresh token and client secret of the logins the kit stores.
  static constexpr const char* REFRESH_TOKEN = "rt-kit-s3cr3t";
  static constexpr const char* CLIENT_SECRET = "key-kit-s3cr3t";
  static constexpr const char* ORG = "org-1";
  static constexpr const char* OTHER_SECRET = "other-s3cret";
  // The login of a second profile, "other": an API key whose secret is OTHER_SECRET.
  static const std::string OTHER_LOGIN;

  enum class Start { SignedIn, SignedOut };
  // SignedIn: signed in to profile "prod" through the browser (an oauth
  // login) with a token for ORG cached for an hour. SignedOut: an empty home.
  explicit HandlerTest(Start start = Start::SignedIn);

  // Runs quorvanta with the kit's environment plus `env` (a value there
  // replaces the kit's; an empty map key is never sent). Fails the test when a
  // known secret shows on stdout or stderr or in a file it should not be in.
  RunResult run(const std::vector<std::string>& args,
                const std::map<std::string, std::string>& env = {},
                std::optional<std::string> stdin_text = std::nullopt);

  // Runs every command at once, each in its own process, with `envs[i]` as
  // run() takes `env`, and waits for all. The files are searched for secrets
  // once all have ended: while one saves, its temporary file holds them.
  std::vector<RunResult> run_together(
      const std::vector<std::vector<std::string>>& commands,
      const std::vector<std::map<std::string, std::string>>& envs = {});

  // The same command started in the background (a long-running one); pass
  // what it printed to expect_no_leak once it has ended.
  std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env = {});

  // The kit's environment: the temporary home and the fake services' URLs.
  std::map<std::string, std::string> env() const;

  // Fails the test when a known secret shows in `shown` (what a run printed)
  // or in a file it should not be in.
  void expect_no_leak(std::string_view shown);

  // The credentials.toml text of one browser (oauth) login or API key.
  static std::string oauth_login(const std::string& profile = "prod", const std::string& org = ORG);
  static std::string api_key_login(const std::string& profile = "prod",
                                   const std::string& client_id = "key-id",
                                   const std::string& client_secret = CLIENT_SECRET);
  // Replaces the stored login of `profile` with a browser (oauth) login or an
  // API key, or removes every login.
  void sign_in_oauth(const std::string& profile = "prod", const std::string& org = ORG);
  void sign_in_api_key(const std::string& profile = "prod");
  void sign_out();
  // Caches `access_token` for `profile`, valid for `valid_for` more seconds.
  void cache_token(const std::string& access_token, std::int64_t valid_for = 3600,
                   const std::optional<std::string>& org = ORG,
                   const std::optional<std::string>& scope = "openid",
                   const std::string& profile = "prod");

  // Where runs start; the test program's own directory when none.
  std::optional<std::filesystem::path> cwd_;

  // Scripts the refresh grant to hand out a new access token for ORG (a
  // secret from now on) and returns it.
  std::string answer_refresh_with_new_token();

  // A secret the leak check looks for from now on.
  void add_secret(std::string secret) { secrets_.push_back(std::move(secret)); }

  std::filesystem::path config_file() const { return home_.config_dir() / "config.toml"; }
  std::filesystem::path credentials_file() const { return home_.config_dir() / "credentials.toml"; }
  std::filesystem::path token_file(const std::string& profile = "prod") const {
    return home_.cache_dir() / (profile + ".token");
  }

  TempHome home_;
  FakeIdentity identity_;
  FakeHttpService registry_;
  FakeHttpService build_;
  FakeHttpService lobby_;
  // The cached access token (an unsigned JWT whose "org" claim is ORG).
  std::string access_token_;

 private:
  std::vector<std::string> secrets_;
};

}  // namespace quorvanta::test
