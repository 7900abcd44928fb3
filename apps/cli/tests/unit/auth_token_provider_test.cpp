// The access-token provider against a fake identity service: the cache, the
// refresh and client-credentials grants, refresh-token rotation and the file
// written, the errors of each grant.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/session_store.hpp"
#include "auth/token_provider.hpp"
#include "http/encoding.hpp"
#include "http_test_fixture.hpp"
#include "support/immutable_path.hpp"

namespace quorvanta {
namespace {

using test::FakeResponse;
using test::run_async;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::int64_t NOW = 1'700'000'000;

// An unsigned token whose payload is the given JSON text.
std::string jwt(std::string_view payload_json) {
  return http::base64url_encode(R"({"alg":"none"})") + "." + http::base64url_encode(payload_json) +
         ".c2ln";
}

class TokenProviderTest : public testing::HttpFixture {
 protected:
  // Each call is a command of its own: it keeps nothing of an earlier one.
  std::expected<std::string, CliError> ensure() {
    TokenProvider command = *provider_;
    command.command_token = std::make_shared<CommandToken>();
    return run_async(ensure_access_token(command, [] { return NOW; }));
  }
  void store(StoredCredential credential) {
    ASSERT_TRUE(store_credential(testing::TEST_PROFILE, std::move(credential)));
  }
  std::filesystem::path token_file() const { return cache_home() / "test.token"; }
  std::filesystem::path credentials_file() const { return config_home() / "credentials.toml"; }
  void answer_token(FakeResponse response) { service_.on("POST", "/oauth/token", response); }
  std::vector<test::RecordedRequest> token_requests() const {
    return service_.requests_to("POST", "/oauth/token");
  }
};

TEST_F(TokenProviderTest, CachedTokenIsUsedOnlyWithMoreThanSixtySecondsLeft) {
  store(OauthCredential{"cid", "rt-1", std::nullopt});
  answer_token(FakeResponse::json(200, R"({"access_token":"fresh","expires_in":3600})"));

  cache_token("cached-61", NOW + 61);
  auto kept = ensure();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, "cached-61");
  EXPECT_EQ(service_.request_count(), 0u);

  cache_token("cached-60", NOW + 60);
  auto renewed = ensure();
  ASSERT_TRUE(renewed.has_value()) << renewed.error().debug();
  EXPECT_EQ(*renewed, "fresh");
  EXPECT_EQ(token_requests().size(), 1u);
}

// The command holding the lock renewed the token while this one waited for
// it: a second grant would spend a refresh token that works once. A token that
// lives a minute or less is used too, as long as it has not expired: only a
// token found without waiting keeps the renewal margin.
TEST_F(TokenProviderTest, ATokenCachedWhileWaitingForTheLockIsUsedWithoutAGrant) {
  store(OauthCredential{"cid", "rt-1", std::nullopt});
  for (const std::int64_t lifetime : {3600, 30}) {
    SCOPED_TRACE(lifetime);
    cache_token("expired", NOW);
    auto held = TokenCacheLock::acquire(testing::TEST_PROFILE);
    ASSERT_TRUE(held.has_value()) << held.error().debug();
    std::optional<TokenCacheLock> other(std::move(*held));
    std::thread renewing([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(save_cached_token(*other, CachedToken{"renewed", NOW + lifetime, {}, {}}));
      other.reset();
    });
    auto token = ensure();
    renewing.join();
    ASSERT_TRUE(token.has_value()) << token.error().debug();
    EXPECT_EQ(*token, "renewed");
    EXPECT_EQ(service_.request_count(), 0u);
  }
}

TEST_F(TokenProviderTest, UnreadableCacheCountsAsNone) {
  store(OauthCredential{"cid", "rt-1", std::nullopt});
  answer_token(FakeResponse::json(200, R"({"access_token":"fresh","expires_in":10})"));
  for (const char* text :
       {R"({"access_token":"old"})", R"({"access_token":"old","expires_at":"9"})", "not json"}) {
    write(token_file(), text);
    auto token = ensure();
    ASSERT_TRUE(token.has_value()) << text;
    EXPECT_EQ(*token, "fresh") << text;
    EXPECT_THAT(read(token_file()), HasSubstr(R"("expires_at": 1700000010)")) << text;
  }
}

TEST_F(TokenProviderTest, RefreshGrantRotatesTheRefreshTokenAndWritesTheCache) {
  store(OauthCredential{"other-client", "rt-old", "org-old"});
  const std::string access = jwt(R"({"org":"org-new","exp":1})");
  answer_token(FakeResponse::json(
      200,
      R"({"access_token":")" + access +
          R"(","refresh_token":"rt-new","expires_in":3600,"scope":"openid x","token_type":"Bearer"})"));

  auto token = ensure();
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_EQ(*token, access);

  auto reqs = token_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=rt-old&client_id=other-client");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(reqs[0].header("Authorization").has_value());
  EXPECT_FALSE(reqs[0].header("X-Tenant-Id").has_value());
  EXPECT_NE(reqs[0].header("Accept"), "application/json");

  auto stored = get_credential(testing::TEST_PROFILE);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, StoredCredential(OauthCredential{"other-client", "rt-new", "org-new"}));
  EXPECT_EQ(read(token_file()), "{\n  \"access_token\": \"" + access +
                                    "\",\n  \"expires_at\": 1700003600,\n  \"org_id\": "
                                    "\"org-new\",\n  \"scope\": \"openid x\"\n}");
}

TEST_F(TokenProviderTest, StoredCredentialChangesOnlyForANewRefreshToken) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<StoredCredential> after;  // none: the file is left byte for byte
  } cases[] = {
      {"no refresh token", R"({"access_token":"a1"})", std::nullopt},
      {"null refresh token", R"({"access_token":"a1","refresh_token":null})", std::nullopt},
      {"same refresh token", R"({"access_token":"a1","refresh_token":"rt-1"})", std::nullopt},
      {"new token without org claim",
       R"({"access_token":")" + jwt(R"({"sub":"u"})") + R"(","refresh_token":"rt-2"})",
       OauthCredential{"cid", "rt-2", std::nullopt}},
      {"new token with empty org claim",
       R"({"access_token":")" + jwt(R"({"org":""})") + R"(","refresh_token":"rt-2"})",
       OauthCredential{"cid", "rt-2", ""}},
  };
  for (const auto& c : cases) {
    store(OauthCredential{"cid", "rt-1", "org-1"});
    const std::string before = read(credentials_file());
    answer_token(FakeResponse::json(200, c.answer));
    ASSERT_TRUE(ensure().has_value()) << c.name;
    if (c.after) {
      auto stored = get_credential(testing::TEST_PROFILE);
      ASSERT_TRUE(stored.has_value() && stored->has_value()) << c.name;
      EXPECT_EQ(**stored, *c.after) << c.name;
    } else {
      EXPECT_EQ(read(credentials_file()), before) << c.name;
    }
  }
}

TEST_F(TokenProviderTest, ClientCredentialsGrantSendsBasicAuthAndOnlyTheGrantType) {
  store(ApiKeyCredential{"id:with:colon", "s3cr:et"});
  const std::string before = read(credentials_file());
  answer_token(FakeResponse::json(
      200, R"({"access_token":"api-token","refresh_token":"rt-ignored","expires_in":60})"));

  auto token = ensure();
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_EQ(*token, "api-token");
  auto reqs = token_requests();
  ASSERT_EQ(reqs.size(), 1u);
  // base64 of "id:with:colon:s3cr:et": neither part is escaped first.
  EXPECT_EQ(reqs[0].header("Authorization"), "Basic aWQ6d2l0aDpjb2xvbjpzM2NyOmV0");
  EXPECT_EQ(reqs[0].body, "grant_type=client_credentials");
  // An API key never rotates anything.
  EXPECT_EQ(read(credentials_file()), before);
  EXPECT_THAT(read(token_file()), HasSubstr(R"("expires_at": 1700000060)"));
}

TEST_F(TokenProviderTest, EmptyClientIdAndSecretAreSentUnchanged) {
  store(ApiKeyCredential{"", ""});
  answer_token(FakeResponse::json(200, R"({"access_token":"t"})"));
  ASSERT_TRUE(ensure().has_value());
  ASSERT_EQ(token_requests().size(), 1u);
  EXPECT_EQ(token_requests()[0].header("Authorization"), "Basic Og==");
}

TEST_F(TokenProviderTest, NoCredentialIsNotLoggedInWithoutAnyRequest) {
  auto token = ensure();
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error(),
            CliError::auth("not logged in for profile 'test'. Run `quorvanta auth login` "
                           "(browser) or `quorvanta auth login --with-token` (API key)."));
  EXPECT_EQ(service_.request_count(), 0u);
}

TEST_F(TokenProviderTest, GrantFailuresMapByStatusAndWriteNothing) {
  using K = CliError::Kind;
  const std::string expired = "session expired, run `quorvanta auth login` again: ";
  const std::string exchange = "token exchange failed: ";
  const std::string denied = R"({"error":"invalid_grant","error_description":"revoked"})";
  FakeResponse cut = FakeResponse::json(200, R"({"access_token":"abcdefghijklmnop"})");
  cut.cut_after = 8;
  struct Case {
    bool api_key;
    FakeResponse answer;
    K kind;
    std::string message;  // a prefix for Other and Network
    std::string code = "";
    std::uint16_t status = 0;
  } cases[] = {
      {false, FakeResponse::json(400, denied), K::Api, expired + "revoked", "invalid_grant", 400},
      {false, FakeResponse::json(401, denied), K::Auth, expired + "revoked"},
      {false, FakeResponse::json(500, "  "), K::Server, expired + "request failed"},
      {false, FakeResponse::json(302, ""), K::Api, expired + "request failed", "error", 302},
      {true, FakeResponse::json(401, R"({"error":"invalid_client"})"), K::Auth,
       exchange + "invalid_client"},
      // Unlike a service call, a refused token request gets no scope hint.
      {true, FakeResponse::json(403, R"({"message":"no"})"), K::Forbidden, exchange + "no"},
      {true, FakeResponse::json(429, "slow down"), K::RateLimited, exchange + "slow down"},
      {false, FakeResponse::json(200, ""), K::Other, "invalid token response: "},
      {false, FakeResponse::json(200, R"({"access_token":1})"), K::Other,
       "invalid token response: invalid type: integer `1`, expected a string"},
      {false, cut, K::Network, "error reading the response body from "},
  };
  for (const auto& c : cases) {
    if (c.api_key) {
      store(ApiKeyCredential{"id", "secret"});
    } else {
      store(OauthCredential{"cid", "rt-1", std::nullopt});
    }
    const std::string before = read(credentials_file());
    answer_token(c.answer);
    auto token = ensure();
    ASSERT_FALSE(token.has_value()) << c.message;
    EXPECT_EQ(token.error().kind(), c.kind) << c.message;
    if (c.kind == K::Other || c.kind == K::Network) {
      EXPECT_THAT(token.error().message(), StartsWith(c.message));
    } else {
      EXPECT_EQ(token.error().message(), c.message);
    }
    EXPECT_EQ(token.error().code(), c.code) << c.message;
    EXPECT_EQ(token.error().status(), c.status) << c.message;
    EXPECT_FALSE(std::filesystem::exists(token_file())) << c.message;
    EXPECT_EQ(read(credentials_file()), before) << c.message;
  }
}

// The next command that would send the same spent refresh token gets the
// holder's refusal without a request, however long the service's message.
// However long the service words its refusal, its record is read back: a
// record too large for that would let the next command send the token again.
TEST_F(TokenProviderTest, ARefusalIsSharedWithoutASecondRequestWhateverItsSize) {
  struct Case {
    int status;
    std::string code;
    std::string reason;
  } cases[] = {
      {401, "invalid_grant", std::string(40, '\x01')},
      {401, "invalid_grant", std::string(40'000, '\x01')},
      {400, std::string(20'000, 'c'), "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.size() + c.code.size());
    store(OauthCredential{"cid", "rt-1", std::nullopt});
    answer_token(FakeResponse::json(
        c.status, nlohmann::json{{"error", c.code}, {"error_description", c.reason}}.dump()));
    const auto before = token_requests().size();
    auto first = ensure();
    auto second = ensure();
    ASSERT_FALSE(first.has_value());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(token_requests().size(), before + 1);
    EXPECT_EQ(second.error().kind(), first.error().kind());
    EXPECT_FALSE(second.error().message().empty());
    EXPECT_TRUE(first.error().message().starts_with(second.error().message()));
    EXPECT_TRUE(first.error().code().starts_with(second.error().code()));
  }
}

TEST_F(TokenProviderTest, ExpiryComesFromTheAnswerThenTheExpClaimThenFiveMinutes) {
  constexpr std::int64_t MIN = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::string access_token;
    std::optional<std::int64_t> expires_in;
    std::int64_t want;
  } cases[] = {
      {"opaque", 3600, NOW + 3600},
      {"opaque", -10, NOW - 10},
      // Beyond the signed range the sum wraps into the past: refreshed, never trusted forever.
      {"opaque", MAX, MIN + (NOW - 1)},
      {jwt(R"({"exp":1234})"), std::nullopt, 1234},
      {jwt(R"({"exp":-5})"), std::nullopt, -5},
      {jwt(R"({"exp":1234})"), 7, NOW + 7},
      {jwt(R"({"exp":1.5e9})"), std::nullopt, NOW + 300},
      {jwt(R"({"exp":1700000000.0})"), std::nullopt, NOW + 300},
      {jwt(R"({"exp":"1234"})"), std::nullopt, NOW + 300},
      {jwt(R"({"exp":18446744073709551615})"), std::nullopt, NOW + 300},
      {jwt(R"([1234])"), std::nullopt, NOW + 300},
      {"opaque", std::nullopt, NOW + 300},
  };
  for (const auto& c : cases) {
    TokenResponse response{c.access_token, std::nullopt, c.expires_in, "s", std::nullopt};
    const CachedToken cached = cached_token_for(response, NOW);
    EXPECT_EQ(cached.expires_at, c.want) << c.access_token;
    EXPECT_EQ(cached.access_token, c.access_token);
    EXPECT_EQ(cached.scope, "s");
  }
}

TEST_F(TokenProviderTest, TokenThatIsAlreadyExpiredIsStillReturnedOnce) {
  store(ApiKeyCredential{"id", "secret"});
  answer_token(FakeResponse::json(200, R"({"access_token":"short-lived","expires_in":-10})"));
  auto token = ensure();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "short-lived");
  ASSERT_TRUE(ensure().has_value());
  EXPECT_EQ(token_requests().size(), 2u);
}

TEST_F(TokenProviderTest, RotatedRefreshTokenThatCannotBeStoredWarnsAndTheTokenIsStillUsed) {
  store(OauthCredential{"cid", "rt-old", std::nullopt});
  // The credentials file is reached through a link to a name so long that no
  // temporary file can be made beside it: it reads, but cannot be rewritten.
  const auto long_name = config_home() / std::string(250, 'c');
  std::filesystem::rename(credentials_file(), long_name);
  std::filesystem::create_symlink(long_name, credentials_file());
  answer_token(FakeResponse::json(
      200, R"({"access_token":"new-access","refresh_token":"rt-rotated","expires_in":600})"));

  ::testing::internal::CaptureStderr();
  auto token = ensure();
  const std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_EQ(*token, "new-access");
  EXPECT_THAT(err, HasSubstr("warning: could not store the rotated refresh token: cannot write " +
                             credentials_file().string() + ": File name too long\n"));
  EXPECT_THAT(err, Not(HasSubstr("rt-rotated")));
  EXPECT_THAT(err, Not(HasSubstr("new-access")));
  EXPECT_THAT(read(token_file()), HasSubstr(R"("access_token": "new-access")"));
  EXPECT_THAT(read(long_name), HasSubstr("rt-old"));
}

// The rotated refresh token is stored, and only the token cache cannot be
// changed (it became read-only while the request was out): the warning must
// say so, or the user signs in again for nothing. The command goes on with
// its new token, and says that it could not be cached either.
TEST_F(TokenProviderTest, ATokenCacheThatCannotBeUpdatedAfterARotationIsNamed) {
  store(OauthCredential{"cid", "rt-old", std::nullopt});
  cache_token("expired", NOW);
  std::optional<test::ImmutablePath> frozen;
  service_.on("POST", "/oauth/token", [&](const test::RecordedRequest&) {
    frozen.emplace(cache_home());
    return FakeResponse::json(
        200, R"({"access_token":"new-access","refresh_token":"rt-rotated","expires_in":600})");
  });

  ::testing::internal::CaptureStderr();
  auto token = ensure();
  const std::string err = ::testing::internal::GetCapturedStderr();

  if (frozen && !frozen->error().empty()) {
    GTEST_SKIP() << "cannot make a folder immutable here (chattr +i): " << frozen->error();
  }
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_EQ(*token, "new-access");
  EXPECT_EQ(err,
            "warning: the rotated refresh token is stored, but the token cache could not be "
            "updated: cannot remove " +
                token_file().string() +
                ": Operation not permitted\n"
                "warning: the token could not be cached, this command goes on with it: cannot "
                "write " +
                token_file().string() + ": Operation not permitted\n");
  EXPECT_THAT(read(credentials_file()), HasSubstr("refresh_token = \"rt-rotated\""));
}

// Another command takes the lock of credentials.toml while the request is
// out, and keeps it past the bound a change waits (its disk slow to sync, or
// the command stopped): the answer, which cannot be asked for again, waits
// for it and is stored, the wait told once; its token is cached with no
// second wait and no warning. Neither a renewal nor a switch loses its login
// to another command's save.
TEST_F(TokenProviderTest, AnAnswerWaitsForAnotherCommandsSavePastAChangesBound) {
  constexpr auto KEPT = std::chrono::seconds(6);
  static_assert(KEPT > platform::USER_FILE_LOCK_WAIT);
  std::optional<std::thread> saving;
  const auto take_the_lock = [&] {
    auto lock =
        UserFileLock::acquire(config_home(), ".credentials.toml.lock", credentials_file()).value();
    saving.emplace([held = std::optional<UserFileLock>(std::move(lock)), KEPT]() mutable {
      std::this_thread::sleep_for(KEPT);
      held.reset();
    });
  };
  const std::string waiting = platform::waiting_line(platform::Holder::Quorvanta,
                                                     platform::file_subject(credentials_file()));
  const auto renewal = [&]() -> std::expected<std::string, CliError> {
    cache_token("expired", NOW);
    service_.on("POST", "/oauth/token", [&](const test::RecordedRequest&) {
      take_the_lock();
      return FakeResponse::json(
          200, R"({"access_token":"new-access","refresh_token":"rt-rotated","expires_in":600})");
    });
    return ensure();
  };
  const auto org_switch = [&]() -> std::expected<std::string, CliError> {
    cache_token("good-access");
    SwitchRequest request =
        [&](std::string,
            OauthCredential) -> boost::asio::awaitable<std::expected<SwitchAnswer, CliError>> {
      take_the_lock();
      co_return SwitchAnswer{CachedToken{"new-access", NOW + 600, "o2", {}}, "rt-rotated"};
    };
    auto switched = run_async(switch_session(*provider_, request));
    if (!switched) return std::unexpected(switched.error());
    return switched->access_token;
  };
  for (const auto& [name, run] : {std::pair{"a renewal", std::function(renewal)},
                                  std::pair{"a switch", std::function(org_switch)}}) {
    SCOPED_TRACE(name);
    store(OauthCredential{"cid", "rt-old", std::nullopt});
    ::testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    auto token = run();
    const auto waited = std::chrono::steady_clock::now() - start;
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (saving) saving->join();
    saving.reset();
    ASSERT_TRUE(token.has_value()) << token.error().debug();
    EXPECT_EQ(*token, "new-access");
    EXPECT_EQ(err, waiting);
    EXPECT_GE(waited, KEPT);
    EXPECT_THAT(read(credentials_file()), HasSubstr("rt-rotated"));
    EXPECT_THAT(read(token_file()), HasSubstr(R"("access_token": "new-access")"));
  }
}

// A save under way when a renewal marks credentials.toml may replace the
// file by a rename, holding a login another mount of it renewed meanwhile.
// The renewal marks the file before it waits for that save (a save that
// looks after the mark writes where the file stands), then reads the login
// again on the file there now, and sends that one: the refresh token it
// read first may have been spent.
TEST_F(TokenProviderTest, ARenewalMarksBeforeItWaitsForASaveAndSendsTheLoginItLeft) {
  store(OauthCredential{"cid", "rt-read-first", std::nullopt});
  cache_token("expired", NOW);
  answer_token(FakeResponse::json(
      200, R"({"access_token":"renewed","refresh_token":"rt-renewed","expires_in":3600})"));
  std::optional<UserFileLock> save(
      UserFileLock::acquire(config_home(), ".credentials.toml.lock", credentials_file()).value());
  std::expected<std::string, CliError> token = std::unexpected(CliError::other("not run"));
  std::atomic<bool> done = false;
  std::thread renewing([&] {
    token = ensure();
    done = true;
  });
  // The mark is up while the renewal waits for the save's lock.
  bool marked = false;
  while (!done && !(marked = platform::request_marked(credentials_file()))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(marked);
  // The save replaces the file, with the login another mount renewed.
  const std::filesystem::path replacement = config_home() / "replacement";
  write(replacement,
        "[credentials.test]\nkind = \"oauth\"\nclient_id = \"cid\"\n"
        "refresh_token = \"rt-left-by-the-save\"\n");
  std::filesystem::rename(replacement, credentials_file());
  save.reset();
  renewing.join();
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  const auto sent = token_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].body, HasSubstr("refresh_token=rt-left-by-the-save"));
  EXPECT_THAT(read(credentials_file()), HasSubstr("rt-renewed"));
}

// A queue of saves replaces credentials.toml one after another, each holding
// the request mark on the file it puts in place, more of them than
// MOVES_FOLLOWED: the renewal takes its locks again on each file, for as long
// as a session waits, and sends once the queue has passed.
TEST_F(TokenProviderTest, ARenewalFollowsAQueueOfReplacementsOfItsFile) {
  store(OauthCredential{"cid", "rt-old", std::nullopt});
  cache_token("expired", NOW);
  answer_token(FakeResponse::json(
      200, R"({"access_token":"renewed","refresh_token":"rt-renewed","expires_in":3600})"));
  const std::string login = read(credentials_file());
  const auto marked = [](const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    platform::BoundedWait none(std::chrono::milliseconds(0), {});
    EXPECT_EQ(platform::lock_byte_within(fd, platform::REQUEST_MARK_BYTE,
                                         platform::ByteLockKind::Exclusive, none),
              platform::ByteLock::Taken);
    return fd;
  };
  int held = marked(credentials_file());
  std::expected<std::string, CliError> token = std::unexpected(CliError::other("not run"));
  std::thread renewing([&] { token = ensure(); });
  for (int save = 0; save < platform::MOVES_FOLLOWED + 3; ++save) {
    // Apart by far more than a lock's poll: each is met on its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const std::filesystem::path replacement = config_home() / "replacement";
    write(replacement, login);
    const int next = marked(replacement);
    std::filesystem::rename(replacement, credentials_file());
    ::close(std::exchange(held, next));
  }
  ::close(held);
  renewing.join();
  ASSERT_TRUE(token.has_value()) << token.error().debug();
  EXPECT_EQ(*token, "renewed");
  EXPECT_EQ(token_requests().size(), 1u);
  EXPECT_THAT(read(credentials_file()), HasSubstr("rt-renewed"));
}

// A switch renews its bearer token first, and that store replaces
// credentials.toml by a rename, so the session's lock on the file itself
// (which reaches every mount of it) is left on the file replaced. It is taken
// again on the file there now before the switch is sent: a command in
// another mount of that file meets it, and never sends the refresh token the
// switch spends.
TEST_F(TokenProviderTest, TheSessionsLockFollowsTheFileThatReplacedItsOwn) {
  store(OauthCredential{"cid", "rt-old", std::nullopt});
  cache_token("expired", NOW);
  answer_token(FakeResponse::json(
      200, R"({"access_token":"renewed","refresh_token":"rt-renewed","expires_in":3600})"));
  std::optional<bool> session_free;
  SwitchRequest request =
      [&](std::string,
          OauthCredential login) -> boost::asio::awaitable<std::expected<SwitchAnswer, CliError>> {
    EXPECT_EQ(login.refresh_token, "rt-renewed");
    // As a command in another mount of the file would try it.
    const int fd = ::open(credentials_file().c_str(), O_RDWR | O_CLOEXEC);
    platform::BoundedWait none(std::chrono::milliseconds(0), {});
    auto taken = platform::lock_byte_within(
        fd,
        platform::SHARED_RANGES +
            session_lock_slot(testing::TEST_PROFILE) % platform::SHARED_RANGE_SLOTS,
        platform::ByteLockKind::Exclusive, none);
    session_free = taken && *taken == platform::ByteLock::Taken;
    if (fd >= 0) ::close(fd);
    co_return SwitchAnswer{CachedToken{"switched", NOW + 600, "o2", {}}, "rt-switched"};
  };
  auto switched = run_async(switch_session(*provider_, request));
  ASSERT_TRUE(switched.has_value()) << switched.error().debug();
  EXPECT_EQ(session_free, false);
  EXPECT_THAT(read(credentials_file()), HasSubstr("rt-switched"));
}

}  // namespace
}  // namespace quorvanta
