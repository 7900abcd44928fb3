// The session store: which change of a login leaves which files, and how
// long the record of a failed renewal stands.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "auth/session_store.hpp"
#include "config_files.hpp"
#include "token_cache.hpp"
#include "user_files_fixture.hpp"

namespace quorvanta {
namespace {

namespace fs = std::filesystem;
using testing::UserFilesTest;

const StoredCredential LOGIN_A = OauthCredential{"cli", "rt-a", "org-1"};
const StoredCredential LOGIN_A2 = OauthCredential{"cli", "rt-a2", "org-1"};
const StoredCredential LOGIN_B = OauthCredential{"cli", "rt-b", "org-2"};
const StoredCredential KEY = ApiKeyCredential{"key", "secret"};
const CachedToken TOKEN{"at-new", 4'000'000'000, "org-1", std::nullopt};
const CachedToken BAD_TOKEN{"at\r\nX: 1", 4'000'000'000, "org-1", std::nullopt};

class SessionStoreTest : public UserFilesTest {
 protected:
  static constexpr const char* PROFILE = "prod";

  // Puts the stored login (none: logged out) in place directly, with an old
  // token and the note of a failed renewal.
  void start_with(const std::optional<StoredCredential>& login) {
    CredentialsFile file;
    if (login) file.credentials.emplace(PROFILE, *login);
    write(config_home() / "credentials.toml", render_credentials_toml(file));
    ::chmod(config_home().c_str(), 0700);
    ASSERT_TRUE(save_cached_token(PROFILE, CachedToken{"at-old", 4'000'000'000, {}, {}}));
    auto held = TokenCacheLock::acquire(PROFILE);
    ASSERT_TRUE(held.has_value());
    record_failed_renewal(*held, RenewalTarget{"f", "e"},
                          FailedRenewal{CliError::server("down"), true, std::nullopt});
  }
};

TEST_F(SessionStoreTest, AChangeIsStoredOnlyOverTheLoginItStartedFrom) {
  struct Case {
    const char* name;
    std::optional<StoredCredential> stored;
    std::optional<StoredCredential> from;
    std::optional<StoredCredential> login;
    CachedToken token;
    // The result: stored or not, or an error.
    std::optional<bool> result;
    std::optional<StoredCredential> login_after;
    // The cached token after it; none: no token file.
    std::optional<std::string> token_after;
    bool note_kept;
  } cases[] = {
      {"a rotation", LOGIN_A, LOGIN_A, LOGIN_A2, TOKEN, true, LOGIN_A2, "at-new", false},
      {"a renewal without rotation", LOGIN_A, LOGIN_A, std::nullopt, TOKEN, true, LOGIN_A, "at-new",
       true},
      {"an API key's renewal", KEY, KEY, KEY, TOKEN, true, KEY, "at-new", true},
      {"another login came first", LOGIN_B, LOGIN_A, LOGIN_A2, TOKEN, false, LOGIN_B, "at-old",
       true},
      {"a logout came first", std::nullopt, LOGIN_A, LOGIN_A2, TOKEN, false, std::nullopt, "at-old",
       true},
      {"the same rotation came first", LOGIN_A2, LOGIN_A, LOGIN_A2, TOKEN, true, LOGIN_A2, "at-new",
       true},
      {"a new sign-in", LOGIN_B, std::nullopt, LOGIN_A, TOKEN, true, LOGIN_A, "at-new", false},
      {"a rotation with an unusable token", LOGIN_A, LOGIN_A, LOGIN_A2, BAD_TOKEN, std::nullopt,
       LOGIN_A2, std::nullopt, false},
      {"a sign-in with an unusable token", LOGIN_B, std::nullopt, LOGIN_A, BAD_TOKEN, std::nullopt,
       LOGIN_B, "at-old", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(c.stored);
    auto held = TokenCacheLock::acquire(PROFILE);
    ASSERT_TRUE(held.has_value());
    auto result = store_session(*held, SessionChange{c.from, c.login, c.token});
    if (c.result) {
      ASSERT_TRUE(result.has_value()) << result.error().debug();
      EXPECT_EQ(*result, *c.result);
    } else {
      EXPECT_FALSE(result.has_value());
    }
    EXPECT_EQ(get_credential(PROFILE).value(), c.login_after);
    auto cached = load_cached_token(PROFILE).value();
    EXPECT_EQ(cached ? std::optional(cached->access_token) : std::nullopt, c.token_after);
    EXPECT_EQ(held->note().empty(), !c.note_kept);
  }
}

// While another command has a request out on credentials.toml (its mark is
// up, in any home or mount), a save writes the file where it stands, and the
// answer due in that very file still finds it; with no request out, and once
// the mark is down, it replaces the file by a rename. A save waits for none
// of it. The mark of the request a store answers is taken down by the store.
TEST_F(SessionStoreTest, ASaveWritesWhereTheFileStandsWhileARequestIsOut) {
  start_with(LOGIN_A);
  const fs::path file = config_home() / "credentials.toml";
  const auto inode = [&] {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  platform::BoundedWait none(std::chrono::milliseconds(0), {});

  std::optional<platform::RequestMark> out;
  out.emplace(platform::RequestMark::take(file, none).value());
  const ino_t before = inode();
  ASSERT_TRUE(store_credential("other", KEY));
  EXPECT_EQ(inode(), before);
  EXPECT_TRUE(platform::request_marked(file));
  EXPECT_EQ(get_credential("other").value(), KEY);

  out.reset();
  ASSERT_TRUE(remove_credential("other"));
  EXPECT_NE(inode(), before);
  EXPECT_FALSE(get_credential("other").value().has_value());

  // The store of a request's own answer takes its mark down first, and renames.
  auto held = TokenCacheLock::acquire(PROFILE);
  ASSERT_TRUE(held.has_value());
  platform::RequestMark own = platform::RequestMark::take(file, none).value();
  const ino_t renamed = inode();
  ASSERT_TRUE(store_session(*held, SessionChange{LOGIN_A, LOGIN_A2, TOKEN, &own}).value());
  EXPECT_NE(inode(), renamed);
  EXPECT_FALSE(platform::request_marked(file));
  EXPECT_EQ(get_credential(PROFILE).value(), LOGIN_A2);
}

TEST_F(SessionStoreTest, ARecordedFailureStandsOnlyWhileItMeansSomething) {
  constexpr std::int64_t NOW_MS = 1'700'000'000'000;
  const RenewalTarget target{"fp", "https://id.example/oauth/token"};
  struct Case {
    const char* name;
    FailedRenewal failure;
    RenewalTarget asked;
    // When the asking command began to wait, relative to the record; none: it did not wait.
    std::optional<std::int64_t> waited_ms;
    std::int64_t now_ms;
    bool shared;
  } cases[] = {
      {"a refusal, later",
       {CliError::auth("no"), true, std::nullopt},
       target,
       {},
       NOW_MS + 9'999'000,
       true},
      {"a refusal, at another endpoint",
       {CliError::auth("no"), true, std::nullopt},
       {"fp", "https://other/oauth/token"},
       {},
       NOW_MS,
       false},
      {"a refusal, of another login",
       {CliError::auth("no"), true, std::nullopt},
       {"fp2", target.endpoint},
       {},
       NOW_MS,
       false},
      {"a Retry-After, a moment before its time",
       {CliError::rate_limited("w"), false, NOW_MS + 3000},
       target,
       {},
       NOW_MS + 2999,
       true},
      {"a Retry-After, at its time",
       {CliError::rate_limited("w"), false, NOW_MS + 3000},
       target,
       {},
       NOW_MS + 3000,
       false},
      {"a passing failure, to a waiter",
       {CliError::server("d"), false, std::nullopt},
       target,
       -5000,
       NOW_MS,
       true},
      {"a passing failure, to one that came later",
       {CliError::server("d"), false, std::nullopt},
       target,
       5000,
       NOW_MS,
       false},
      {"a passing failure, to one that did not wait",
       {CliError::server("d"), false, std::nullopt},
       target,
       {},
       NOW_MS,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = TokenCacheLock::acquire("prod");
    ASSERT_TRUE(held.has_value());
    record_failed_renewal(*held, target, c.failure);
    if (c.waited_ms) held->set_waited(unix_now_ms() + *c.waited_ms);
    auto shared = recorded_failed_renewal(*held, c.asked, c.now_ms);
    EXPECT_EQ(shared.has_value(), c.shared);
    if (shared) {
      EXPECT_EQ(*shared, c.failure.error);
    }
  }
}

// The service words the code and the message, the user the endpoint: a note
// too large to be read back would let every later command send the refused
// token again.
TEST_F(SessionStoreTest, ARefusalIsRecordedWhateverItsSize) {
  const std::string huge_code(20'000, 'c');
  const std::string escaped(20'000, '\x01');  // six bytes each in JSON
  std::string endpoint = "https://id.example/";
  while (endpoint.size() < 20'000) endpoint += "\xC3\xA9";  // é: a cut must not split it
  endpoint += "/oauth/token";
  struct Case {
    const char* name;
    std::string endpoint;
    CliError error;
  } cases[] = {
      {"a long code", "https://id.example/oauth/token", CliError::api(400, huge_code, "no")},
      {"a long code and message of escapes", "https://id.example/oauth/token",
       CliError::api(400, escaped, escaped)},
      {"a long endpoint", endpoint, CliError::api(400, escaped, escaped)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = TokenCacheLock::acquire(PROFILE);
    ASSERT_TRUE(held.has_value());
    const RenewalTarget target{"fp", c.endpoint};
    record_failed_renewal(*held, target, FailedRenewal{c.error, true, std::nullopt});
    EXPECT_LE(fs::file_size(config_home() / ".prod.session.lock"), platform::LOCK_NOTE_LIMIT);
    auto recorded = recorded_failed_renewal(*held, target, 0);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->status(), 400);
    EXPECT_TRUE(c.error.code().starts_with(recorded->code()));
    EXPECT_TRUE(c.error.message().starts_with(recorded->message()));
    EXPECT_FALSE(recorded_failed_renewal(*held, RenewalTarget{"fp", c.endpoint + "x"}, 0));
  }
}

TEST(FailedRenewalTest, OnlyARefusedRefreshTokenLastsAndRetryAfterIsCapped) {
  // Half a second into a second: a wait counts from the arrival, not from the whole second.
  constexpr std::int64_t ARRIVED_MS = 1'000'500;
  const CliError error = CliError::auth("x");
  struct Case {
    ExchangeFailure failure;
    bool refresh_grant;
    bool refused;
    std::optional<std::int64_t> until_ms;
  } cases[] = {
      {{true, std::nullopt}, true, true, std::nullopt},
      {{true, std::nullopt}, false, false, std::nullopt},
      {{false, std::nullopt}, true, false, std::nullopt},
      {{false, "6"}, true, false, ARRIVED_MS + 6000},
      {{false, "30"}, true, false, ARRIVED_MS + 30'000},
      {{false, "3600"}, false, false, ARRIVED_MS + 300'000},
      {{false, "soon"}, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto recorded = failed_renewal_of(error, c.failure, c.refresh_grant, ARRIVED_MS);
    EXPECT_EQ(recorded.refused, c.refused);
    EXPECT_EQ(recorded.until_ms, c.until_ms);
  }
}

TEST(RetryAfterTest, SecondsOrAnHttpDate) {
  constexpr std::int64_t NOW_MS = 784'111'777'000;  // Sun, 06 Nov 1994 08:49:37 GMT
  // The answer arrived a little after that whole second.
  constexpr std::int64_t ARRIVED_MS = NOW_MS + 500;
  struct Case {
    const char* value;
    std::optional<std::int64_t> until_ms;
  } cases[] = {
      {"3", ARRIVED_MS + 3000},
      {" 120 ", ARRIVED_MS + 120'000},
      {"0", std::nullopt},
      {"0000000005", ARRIVED_MS + 5000},
      {"000000000000000000000", std::nullopt},
      {"99999999999999999999", ARRIVED_MS + 999'999'999'000},
      {"-5", std::nullopt},
      {"+5", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 GMT", NOW_MS + 10'000},
      {"Sunday, 06-Nov-94 08:50:37 GMT", NOW_MS + 60'000},
      {"Sun Nov  6 08:49:40 1994", NOW_MS + 3000},
      {"Thu, 29 Feb 1996 00:00:00 GMT", 825'552'000'000},
      {"Sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 CET", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:47 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:47 GMT trailing", std::nullopt},
      // Days and times that do not exist.
      {"Sun, 06 Nov 1995 -1:-1:-1 GMT", std::nullopt},
      {"Sun, 06 Nov 1995 +8:49:47 GMT", std::nullopt},
      {"Sun, 06 Nov 1995 24:00:00 GMT", std::nullopt},
      {"Sun, 31 Nov 1995 08:49:47 GMT", std::nullopt},
      {"Mon, 29 Feb 2100 00:00:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1995 08:49:47 GMT", std::nullopt},
      {"Sunday, -6-Nov-95 08:49:47 GMT", std::nullopt},
      {"Sun Nov -6 08:49:40 1995", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_after_deadline(c.value, ARRIVED_MS), c.until_ms) << c.value;
  }
}

}  // namespace
}  // namespace quorvanta
