// A profile's session under contention, end to end against an identity
// service that rotates refresh tokens strictly (each works once; sending a
// spent one is reuse, which a real service punishes by revoking the login):
// switches and renewals in one critical section, outcomes shared with the
// commands that waited, and nothing written or left behind that should not be.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"
#include "support/immutable_path.hpp"

namespace quorvanta::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A Unix socket's file at `path`, as a server that went away leaves one.
void make_socket_file(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

class SessionContentionTest : public HandlerTest {
 protected:
  SessionContentionTest() {
    identity_.http().allow("GET", "/users/me", FakeResponse::json(200, R"({"id":"u-1"})"));
    registry_.allow("GET", "/projects", FakeResponse::json(200, "[]"));
  }

  // Runs every command at once and returns their results in order.
  std::string stored_refresh_token_line() const {
    return "refresh_token = \"" + identity_.current_refresh_token() + "\"\n";
  }
  std::size_t refreshes() const { return identity_.token_requests("refresh_token").size(); }
  std::size_t switches() const {
    return identity_.http().requests_to("POST", "/oauth/switch-organization").size();
  }
};

// The switch makes the one token request it needs (none for a token that is
// still good) and keeps the refresh token its answer rotated to.
TEST_F(SessionContentionTest, ASwitchMakesOneTokenRequestAtMostAndKeepsItsAnswer) {
  struct Case {
    const char* name;
    int cached_for;
    std::size_t refreshes;
  } cases[] = {
      {"a token good for an hour", 3600, 0},
      {"a token within the renewal margin", 30, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_oauth();
    cache_token(access_token_, c.cached_for);
    const std::size_t before = refreshes();
    identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 30);

    RunResult r = run({"-o", "json", "org", "switch", "org-2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\n  \"org_id\": \"org-2\"\n}\n");
    EXPECT_EQ(refreshes() - before, c.refreshes);
    EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
    EXPECT_EQ(read_file(credentials_file()),
              "[credentials.prod]\nkind = \"oauth\"\n"
              "client_id = \"fim_cpqpffudz\"\n" +
                  stored_refresh_token_line() + "org_id = \"org-2\"\n");
  }
}

// Switches beside each other and beside a renewal run one after the other,
// and the stored login is always the identity service's latest.
TEST_F(SessionContentionTest, ParallelSwitchesAndARenewalAllSucceed) {
  identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600, 0, 1000);
  auto results = run_together({{"org", "switch", "org-2"}, {"org", "switch", "org-3"}});
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(switches(), 2u);

  RunResult renewal = run({"auth", "refresh"});
  EXPECT_EQ(renewal.exit_code, 0) << renewal.err;
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
  EXPECT_THAT(read_file(credentials_file()), HasSubstr(stored_refresh_token_line()));
}

// The first command meets the refusal; the others, which waited for it,
// fail at once with its error instead of sending the same spent token, and
// so does every later command: the identity service refused that login.
TEST_F(SessionContentionTest, ARefusedRenewalIsSharedNotRepeated) {
  cache_token(access_token_, -10);
  identity_.revoke_refresh_tokens(2000);
  auto results = run_together(std::vector<std::vector<std::string>>(20, {"auth", "whoami"}));
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 1);
    // After the line of a command that waited, if it did.
    EXPECT_THAT(r.err, EndsWith("error: session expired, run `quorvanta auth login` again: "
                                "refresh token revoked\n"));
  }
  EXPECT_GE(refreshes(), 1u);
  EXPECT_LE(refreshes(), 2u);
  const std::size_t before = refreshes();
  EXPECT_EQ(run({"auth", "refresh"}).exit_code, 1);
  EXPECT_EQ(refreshes(), before);
}

// Only the identity service's refusal of a refresh token outlives the
// attempt. Anything else (a wrong URL, a proxy's page, a failing service, an
// API key refused for a moment) is asked again by the next command.
TEST_F(SessionContentionTest, OtherFailuresAreAskedAgainByTheNextCommand) {
  FakeHttpService elsewhere;
  elsewhere.allow(
      "POST", "/oauth/token",
      FakeResponse::json(400, R"({"error":"invalid_grant","error_description":"who?"})"));
  struct Case {
    const char* name;
    bool api_key;
    FakeResponse failure;
    int exit_code;
    // The first command's identity URL; the kit's when empty.
    std::string identity_url;
  } cases[] = {
      {"a mistyped identity URL", false, FakeResponse::json(200, "{}"), 5,
       identity_.url() + "/typo"},
      {"another service's refusal", false, FakeResponse::json(200, "{}"), 1, elsewhere.url()},
      {"a proxy's page", false, FakeResponse::text(403, "<html><h1>Forbidden</h1></html>"), 4, ""},
      {"a refusal without an OAuth error", false,
       FakeResponse::json(400, R"({"message":"bad request"})"), 1, ""},
      {"a failing service", false, FakeResponse::json(503, R"({"message":"down"})"), 9, ""},
      {"an API key refused once", true,
       FakeResponse::json(401, R"({"error":"invalid_client","error_description":"not yet"})"), 3,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.api_key) {
      sign_in_api_key();
      identity_.answer_client_credentials(c.failure);
    } else {
      sign_in_oauth();
      identity_.answer_refresh(c.failure);
    }
    cache_token(access_token_, -10);
    std::map<std::string, std::string> env;
    if (!c.identity_url.empty()) env["QUORVANTA_IDENTITY_URL"] = c.identity_url;
    RunResult failed = run({"auth", "refresh"}, env);
    EXPECT_EQ(failed.exit_code, c.exit_code) << failed.err;

    const std::size_t before = identity_.http().requests_to("POST", "/oauth/token").size();
    const FakeResponse fine =
        FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump());
    identity_.answer_refresh(fine);
    identity_.answer_client_credentials(fine);
    RunResult next = run({"auth", "refresh"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(identity_.http().requests_to("POST", "/oauth/token").size(), before + 1);
  }
}

// A failure is shared with the commands that waited for the attempt, so a
// burst sends one request; a service's Retry-After holds every command off.
TEST_F(SessionContentionTest, AFailureIsSharedWithItsWaitersAndRetryAfterWithEveryone) {
  cache_token(access_token_, -10);
  FakeResponse down = FakeResponse::json(503, R"({"message":"down for maintenance"})");
  down.delay_ms = 1500;
  identity_.answer_refresh(down);
  auto results = run_together(std::vector<std::vector<std::string>>(10, {"auth", "whoami"}));
  for (const auto& r : results) {
    EXPECT_EQ(r.exit_code, 9);
    EXPECT_THAT(r.err, HasSubstr("error: server error: session expired, run `quorvanta auth "
                                 "login` again: down for maintenance\n"));
  }
  EXPECT_LE(refreshes(), 2u);

  // Ten seconds: room for the next command on a busy machine to start well
  // within the hold, which is counted from the answer's arrival, before the
  // first run ended.
  FakeResponse limited = FakeResponse::json(429, R"({"message":"slow down"})");
  limited.headers.emplace_back("Retry-After", "10");
  identity_.answer_refresh(limited);
  const std::size_t before = refreshes();
  EXPECT_EQ(run({"auth", "whoami"}).exit_code, 7);
  const auto held_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  EXPECT_EQ(run({"auth", "whoami"}).exit_code, 7);
  EXPECT_EQ(refreshes(), before + 1);
  std::this_thread::sleep_until(held_until + std::chrono::milliseconds(100));
  EXPECT_EQ(run({"auth", "whoami"}).exit_code, 7);
  EXPECT_EQ(refreshes(), before + 2);
}

// A command renews its token once, however short-lived: the token it
// obtained serves the rest of it, alone or beside others.
TEST_F(SessionContentionTest, ACommandRenewsOnceWithShortLivedTokens) {
  identity_.http().allow("GET", "/organizations", FakeResponse::json(200, "[]"));
  identity_.http().allow("GET", "/organizations/org-1/projects", FakeResponse::json(200, "[]"));
  cache_token(access_token_, 30);
  // A renewal that takes a moment, as a real one does: commands started
  // together all meet it.
  identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 30, 1000);
  for (const char* noun : {"project", "org"}) {
    SCOPED_TRACE(noun);
    const std::size_t before = refreshes();
    RunResult r = run({noun, "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(refreshes(), before + 1);
  }

  const std::size_t before = refreshes();
  auto results = run_together(std::vector<std::vector<std::string>>(20, {"project", "list"}));
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GE(refreshes(), before + 1);
  EXPECT_LE(refreshes(), before + 2);
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
}

// Switches wait for each other; each after the first uses the token the one
// before it stored.
TEST_F(SessionContentionTest, ParallelSwitchesWithShortLivedTokensRenewOnceAtMost) {
  cache_token(access_token_, 30);
  // The first renewal takes a moment, as a real one does, so every switch
  // started together waits for it instead of finding its token at first look.
  identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 30, 1500, 200);
  std::vector<std::vector<std::string>> commands;
  for (int i = 2; i <= 6; ++i) commands.push_back({"org", "switch", "org-" + std::to_string(i)});
  auto results = run_together(commands);
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(switches(), 5u);
  EXPECT_LE(refreshes(), 1u);
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
  EXPECT_THAT(read_file(credentials_file()), HasSubstr(stored_refresh_token_line()));
}

// A lock file that is a second name of another file is refused: its note
// would be written into that file.
TEST_F(SessionContentionTest, AHardLinkedSessionLockIsRefused) {
  const fs::path victim = home_.config_dir() / "notes.txt";
  write_file(victim, "keep me\n");
  fs::create_hard_link(victim, home_.config_dir() / ".prod.session.lock");
  cache_token(access_token_, -10);
  for (bool refused : {true, false}) {
    SCOPED_TRACE(refused);
    if (refused) {
      identity_.revoke_refresh_tokens();
    } else {
      answer_refresh_with_new_token();
    }
    RunResult r = run({"auth", "whoami"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_THAT(r.err, HasSubstr((home_.config_dir() / ".prod.session.lock").string() +
                                 " is a hard link to another file"));
    EXPECT_EQ(read_file(victim), "keep me\n");
  }
  EXPECT_EQ(refreshes(), 0u);
}

// A renewal whose rotated refresh token could not be stored would spend the
// stored one: a lock of credentials.toml that cannot be taken stops it before
// anything is sent, and once the lock is fixed the login still works.
TEST_F(SessionContentionTest, AnUnusableCredentialsLockSpendsNothing) {
  const fs::path lock = home_.config_dir() / ".credentials.toml.lock";
  const fs::path victim = home_.config_dir() / "notes.txt";
  // Another process's lock on it, kept for the whole command (a command
  // stopped with Ctrl-Z, a user's flock).
  int held = -1;
  const auto hold = [&] {
    held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string reason;
    std::string error = {};
  } cases[] = {
      {"held by another process", hold, "",
       "waiting for another quorvanta command to finish with " + credentials_file().string() +
           " \u2026\nerror: " + lock.string() +
           " is locked by another quorvanta process; nothing was sent, as the renewed login "
           "could not be stored: try again once the process that holds it has let go\n"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       lock.string() + " is not a regular file"},
      {"a directory", [&] { fs::create_directory(lock); },
       lock.string() + " is not a regular file"},
      {"a symbolic link", [&] { fs::create_symlink(victim, lock); },
       lock.string() + " is not a regular file"},
      {"a socket", [&] { make_socket_file(lock); }, lock.string() + " is not a regular file"},
      {"a hard link", [&] { fs::create_hard_link(victim, lock); },
       lock.string() + " is a hard link to another file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_oauth();
    write_file(victim, "keep me\n");
    cache_token(access_token_, -10);
    identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600);
    fs::remove_all(lock);
    c.plant();
    const std::size_t before = refreshes();

    const std::string error =
        c.error.empty()
            ? "error: cannot write " + credentials_file().string() + ": " + c.reason + "\n"
            : c.error;
    RunResult r = run({"auth", "whoami"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, error);
    EXPECT_EQ(refreshes(), before);
    // A switch spends the refresh token too, even with a token that needs no renewal.
    cache_token(access_token_, 3600);
    RunResult switched = run({"org", "switch", "org-2"});
    EXPECT_EQ(switched.exit_code, 1);
    EXPECT_EQ(switched.err, error);
    EXPECT_EQ(switches(), 0u);
    EXPECT_EQ(read_file(victim), "keep me\n");
    cache_token(access_token_, -10);

    fs::remove_all(lock);
    if (held >= 0) ::close(std::exchange(held, -1));
    RunResult fixed = run({"auth", "whoami"});
    EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
    EXPECT_EQ(refreshes(), before + 1);
    EXPECT_THAT(read_file(credentials_file()), HasSubstr(stored_refresh_token_line()));
  }
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
}

// The temporary files of saves in `dir` (".{file}.XXXXXX"), which hold secrets.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    for (std::string_view prefix : {".credentials.toml.", ".prod.token."}) {
      if (name.starts_with(prefix) && name.size() == prefix.size() + 6) found.push_back(name);
    }
  }
  return found;
}

// A folder or file the rotated refresh token could not be stored in at all (a
// read-only mount, an immutable file, an append-only one, in which nothing is
// renamed over): a renewal or a switch sends nothing, the error names the file
// and what to do, and once it is writable again the login still works.
TEST_F(SessionContentionTest, AStoreThatCannotBeWrittenSpendsNothing) {
  using Flag = ImmutablePath::Flag;
  const fs::path config = home_.config_dir();
  const fs::path cache = home_.cache_dir();
  const std::string refused = "Operation not permitted";
  const fs::path credentials_lock = config / ".credentials.toml.lock";
  const fs::path session_lock = config / ".prod.session.lock";
  const std::string use_a_key =
      "make it writable, or use an API key (`quorvanta auth login --with-token`) for a read-only "
      "setup";
  // An API key needs the cache as much.
  const std::string another_cache =
      "make it writable, or point XDG_CACHE_HOME at a writable folder";
  struct Case {
    const char* name;
    fs::path frozen;
    Flag flag;
    fs::path named;
    std::string reason;
    std::string advice;
  } cases[] = {
      {"a read-only configuration folder", config, Flag::Immutable, credentials_file(),
       config.string() + ": " + refused, use_a_key},
      {"a read-only credentials.toml", credentials_file(), Flag::Immutable, credentials_file(),
       refused, use_a_key},
      {"a read-only token cache folder", cache, Flag::Immutable, token_file(),
       cache.string() + ": " + refused, another_cache},
      {"an append-only configuration folder", config, Flag::AppendOnly, credentials_file(),
       config.string() + ": " + refused, use_a_key},
      {"an append-only credentials.toml", credentials_file(), Flag::AppendOnly, credentials_file(),
       refused, use_a_key},
      {"an append-only token cache folder", cache, Flag::AppendOnly, token_file(),
       cache.string() + ": " + refused, another_cache},
      {"an append-only token file", token_file(), Flag::AppendOnly, token_file(), refused,
       another_cache},
      // The locks the storing takes: the session lock is beside the login,
      // where every login needs it.
      {"a read-only credentials lock", credentials_lock, Flag::Immutable, credentials_lock, refused,
       use_a_key},
      {"an append-only credentials lock", credentials_lock, Flag::AppendOnly, credentials_lock,
       refused, use_a_key},
      {"a read-only session lock", session_lock, Flag::Immutable, session_lock, refused,
       "make it writable"},
      {"an append-only session lock", session_lock, Flag::AppendOnly, session_lock, refused,
       "make it writable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(c.frozen)) write_file(c.frozen, "");
    sign_in_oauth();
    identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600);
    const std::size_t before = refreshes();
    const std::string error =
        "error: cannot write " + c.named.string() + ": " + c.reason +
        "; nothing was sent, as the renewed login could not be stored: " + c.advice + "\n";
    // A renewal; then a switch, which spends the refresh token even with a
    // token that needs no renewal.
    for (const auto& [valid_for, args] : std::vector<std::pair<int, std::vector<std::string>>>{
             {-10, {"auth", "whoami"}}, {3600, {"org", "switch", "org-2"}}}) {
      cache_token(access_token_, valid_for);
      ImmutablePath frozen(c.frozen, c.flag);
      if (!frozen.error().empty()) {
        GTEST_SKIP() << "cannot set a path's flag here (chattr +i, +a): " << frozen.error();
      }
      RunResult r = run(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, error);
    }
    EXPECT_EQ(refreshes(), before);
    EXPECT_EQ(switches(), 0u);
    EXPECT_THAT(temporaries_in(config), ::testing::IsEmpty());
    EXPECT_THAT(temporaries_in(cache), ::testing::IsEmpty());

    cache_token(access_token_, -10);
    RunResult fixed = run({"auth", "whoami"});
    EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
    EXPECT_EQ(refreshes(), before + 1);
    EXPECT_THAT(read_file(credentials_file()), HasSubstr(stored_refresh_token_line()));
  }
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
}

// The cache that could not be written is left for another: the renewal the
// refusal held back goes through with the cache folder it advises.
TEST_F(SessionContentionTest, ARenewalGoesThroughWithAnotherCacheFolder) {
  cache_token(access_token_, -10);
  identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600);
  ImmutablePath frozen(home_.cache_dir());
  if (!frozen.error().empty()) {
    GTEST_SKIP() << "cannot make a folder immutable here (chattr +i): " << frozen.error();
  }
  const fs::path other = home_.root() / "other-cache";
  RunResult r = run({"auth", "whoami"}, {{"XDG_CACHE_HOME", other.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(refreshes(), 1u);
  EXPECT_TRUE(fs::is_regular_file(other / "quorvanta" / "prod.token"));
  EXPECT_THAT(read_file(credentials_file()), HasSubstr(stored_refresh_token_line()));
}

// Every save of the token file replaces a link there by a file of its own,
// whether or not the answer rotates the login: a link into a folder, or to a
// file, that cannot be written neither stops the renewal nor fails it once
// sent, and what it led to stays as it was.
TEST_F(SessionContentionTest, ATokenFileLinkedToWhatCannotBeWrittenIsReplaced) {
  const fs::path elsewhere = home_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path target = elsewhere / "prod.token";
  struct Case {
    const char* name;
    fs::path frozen;
    bool rotates;
  } cases[] = {
      // Those without a rotation first: the identity service rotates for good once told to.
      {"into a read-only folder, answered without a new refresh token", elsewhere, false},
      {"to a read-only file, answered without a new refresh token", target, false},
      {"into a read-only folder, answered with a new refresh token", elsewhere, true},
      {"to a read-only file, answered with a new refresh token", target, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_oauth();
    cache_token(access_token_, -10);
    fs::rename(token_file(), target);
    fs::create_symlink(target, token_file());
    const std::string linked = read_file(target);
    if (c.rotates) {
      identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600);
    } else {
      answer_refresh_with_new_token();
    }
    const std::size_t before = refreshes();
    {
      ImmutablePath frozen(c.frozen);
      if (!frozen.error().empty()) {
        GTEST_SKIP() << "cannot make a path immutable here (chattr +i): " << frozen.error();
      }
      RunResult r = run({"auth", "whoami"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(refreshes(), before + 1);
    EXPECT_FALSE(fs::is_symlink(token_file()));
    EXPECT_TRUE(fs::is_regular_file(token_file()));
    EXPECT_EQ(read_file(target), linked);
    fs::remove(target);
    if (c.rotates) {
      EXPECT_THAT(read_file(credentials_file()), HasSubstr(stored_refresh_token_line()));
    }
  }
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
}

// What spends nothing works where the configuration cannot be written: a
// browser login whose cached token is still good, and an API key, whose grant
// can be repeated.
TEST_F(SessionContentionTest, LoginsThatSpendNothingWorkOnAReadOnlyConfiguration) {
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump()));
  struct Case {
    const char* name;
    std::function<void()> sign_in;
    int valid_for;
  } cases[] = {
      {"a cached browser login", [&] { sign_in_oauth(); }, 3600},
      {"an API key", [&] { sign_in_api_key(); }, -10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.sign_in();
    cache_token(access_token_, c.valid_for);
    ImmutablePath frozen(home_.config_dir());
    if (!frozen.error().empty()) {
      GTEST_SKIP() << "cannot make a folder immutable here (chattr +i): " << frozen.error();
    }
    RunResult r = run({"auth", "whoami"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
  EXPECT_EQ(refreshes(), 0u);
}

// A signal that comes while the answer to a renewal or a switch is on its
// way ends the command once the answer is stored: the identity service has
// rotated the refresh token already, and the next command sends the new one.
// So too when the store, once the answer has come, waits for the credentials'
// lock past the hold's bound.
TEST_F(SessionContentionTest, ASignalDuringARenewalEndsTheCommandOnceItsAnswerIsStored) {
  using std::chrono::milliseconds;
  struct Case {
    std::vector<std::string> args;
    int sig;
    milliseconds answer_after{1000};
    milliseconds lock_held_for{0};  // the credentials' lock, by another process, after the signal
  } cases[] = {
      {{"auth", "whoami"}, SIGTERM},
      {{"auth", "whoami"}, SIGINT},
      {{"auth", "whoami"}, SIGHUP},
      {{"org", "switch", "org-2"}, SIGTERM},
      {{"auth", "whoami"}, SIGTERM, milliseconds(4000), milliseconds(6500)},
  };
  for (const auto& c : cases) {
    const bool switching = c.args[0] == "org";
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + ", signal " + std::to_string(c.sig) +
                 ", lock held " + std::to_string(c.lock_held_for.count()) + " ms");
    sign_in_oauth();
    cache_token(access_token_, switching ? 3600 : -10);
    // Each answer leaves the identity service that long after the token it
    // spends was rotated.
    const auto delay = static_cast<int>(c.answer_after.count());
    identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600, delay, delay);
    const std::size_t sent = refreshes() + switches();
    auto child = start(c.args);
    ASSERT_TRUE(eventually([&] { return refreshes() + switches() > sent; })) << child->err();
    const int lock = ::open((home_.config_dir() / ".credentials.toml.lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    if (c.lock_held_for.count() > 0) {
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    const auto signalled = std::chrono::steady_clock::now();
    child->signal(c.sig);
    std::thread holder([&] {
      std::this_thread::sleep_for(c.lock_held_for);
      ::close(lock);
    });
    RunResult r = child->wait();
    holder.join();
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, c.lock_held_for);
    expect_no_leak(r.out + r.err);
    EXPECT_EQ(r.exit_code, 128 + c.sig) << r.err;
    EXPECT_THAT(read_file(credentials_file()), HasSubstr(stored_refresh_token_line()));

    cache_token(access_token_, -10);
    RunResult next = run({"auth", "whoami"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
  }
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
}

// With tokens that live 30 seconds, the commands that waited for the renewal
// use the token it stored instead of renewing again.
TEST_F(SessionContentionTest, WaitingCommandsUseAShortLivedTokenJustStored) {
  cache_token(access_token_, -10);
  identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 30, 1500);
  auto results = run_together(std::vector<std::vector<std::string>>(20, {"auth", "whoami"}));
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GE(refreshes(), 1u);
  EXPECT_LE(refreshes(), 2u);
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
}

// A cron job and a shell with their own cache folders share the stored login:
// the lock that guards its refresh token is beside it.
TEST_F(SessionContentionTest, CommandsWithTheirOwnCacheFoldersShareTheLoginsLock) {
  cache_token(access_token_, -10);
  identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600, 1000);
  const std::map<std::string, std::string> other_cache = {
      {"XDG_CACHE_HOME", (home_.root() / "cron-cache").string()}};
  auto results = run_together({{"auth", "whoami"}, {"auth", "whoami"}, {"auth", "whoami"}},
                              {{}, other_cache, other_cache});
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
  EXPECT_THAT(read_file(credentials_file()), HasSubstr(stored_refresh_token_line()));
}

TEST_F(SessionContentionTest, AWaitingCommandSaysWhatItWaitsFor) {
  cache_token(access_token_, -10);
  identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600, 2500);
  auto first = start({"auth", "whoami"});
  while (refreshes() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  RunResult waiting = run({"auth", "whoami"});
  EXPECT_EQ(waiting.exit_code, 0) << waiting.err;
  EXPECT_EQ(waiting.err,
            "waiting for another quorvanta command to finish with profile 'prod' \u2026\n");
  RunResult r = first->wait();
  expect_no_leak(r.out + r.err);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// The lock is named for the profile's session alone: a profile named like
// another per-user file does not share that file's lock.
TEST_F(SessionContentionTest, AProfileNamedLikeAFileHasALockOfItsOwn) {
  const std::string profile = "credentials.toml";
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump()));
  RunResult login = run({"--profile", profile, "auth", "login", "--with-token"},
                        {{"QUORVANTA_API_KEY", "key-id:" + std::string(CLIENT_SECRET)}});
  ASSERT_EQ(login.exit_code, 0) << login.err;
  RunResult whoami = run({"--profile", profile, "auth", "whoami"});
  EXPECT_EQ(whoami.exit_code, 0) << whoami.err;
  // A lock shared with the credentials file would make the login wait for itself.
  EXPECT_THAT(login.err + whoami.err, Not(HasSubstr("waiting for another quorvanta command")));
  EXPECT_TRUE(fs::exists(home_.config_dir() / ".credentials.toml.session.lock"));
}

std::vector<std::string> entries_under(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    found.push_back(fs::relative(entry.path(), root).string());
  }
  return found;
}

TEST_F(SessionContentionTest, CommandsOfAUserWhoIsNotLoggedInWriteNothing) {
  sign_out();
  fs::remove_all(home_.config_dir());
  fs::remove_all(home_.cache_dir());
  const auto before = entries_under(home_.root());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"org", "list"}, {"auth", "whoami"}, {"auth", "refresh"}, {"project", "list"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 3) << r.err;
    EXPECT_EQ(entries_under(home_.root()), before);
  }
}

// A save killed between writing its temporary file and renaming it left a
// secret behind: the next save of that file, or a logout, removes it.
TEST_F(SessionContentionTest, LeftoverTemporaryFilesOfTheProfileAreRemoved) {
  const fs::path credentials_tmp = home_.config_dir() / ".credentials.toml.Ab12Cd";
  const fs::path token_tmp = home_.cache_dir() / ".prod.token.Xy34Zw";
  const fs::path other_tmp = home_.cache_dir() / ".other.token.Qr56St";
  write_file(credentials_tmp, oauth_login());
  write_file(token_tmp, cached_token_text(access_token_, 1, std::nullopt, std::nullopt));
  write_file(other_tmp, "not ours to remove");

  RunResult r = run({"auth", "logout"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(credentials_tmp));
  EXPECT_FALSE(fs::exists(token_tmp));
  EXPECT_TRUE(fs::exists(other_tmp));
}

// Every file name made from a profile name must fit: the longest is the
// temporary file of a token save, ".{name}.token.XXXXXX".
TEST_F(SessionContentionTest, ProfileNamesFitEveryFileMadeFromThem) {
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump()));
  const std::map<std::string, std::string> key = {
      {"QUORVANTA_API_KEY", "key-id:" + std::string(CLIENT_SECRET)}};
  struct Case {
    std::size_t length;
    bool accepted;
  } cases[] = {{241, true}, {242, false}, {250, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string name(c.length, 'p');
    RunResult login = run({"--profile", name, "auth", "login", "--with-token"}, key);
    RunResult whoami = run({"--profile", name, "auth", "whoami"});
    if (c.accepted) {
      EXPECT_EQ(login.exit_code, 0) << login.err;
      EXPECT_EQ(whoami.exit_code, 0) << whoami.err;
      EXPECT_TRUE(fs::exists(home_.cache_dir() / (name + ".token")));
    } else {
      EXPECT_EQ(login.exit_code, 1);
      EXPECT_THAT(login.err, StartsWith("error: invalid profile name '" + name + "'"));
      EXPECT_THAT(read_file(credentials_file()), Not(HasSubstr(name)));
    }
  }
}

// An access token that cannot go into a header is not cached for its hour;
// the refresh token of the same answer is kept, as the service has rotated.
TEST_F(SessionContentionTest, AnAccessTokenWithControlCharactersIsRefused) {
  const char* rotated = "rt-rotated-s3cr3t";
  add_secret(rotated);
  for (const std::string& bad :
       std::vector<std::string>{"tok\r\nX-Evil: 1", "tok\x7f", "tok\tabc"}) {
    SCOPED_TRACE(json(bad).dump());
    sign_in_oauth();
    cache_token(access_token_, -10);
    identity_.answer_refresh(FakeResponse::json(
        200, json{{"access_token", bad}, {"refresh_token", rotated}, {"expires_in", 3600}}.dump()));
    RunResult r = run({"auth", "whoami"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_THAT(r.err, StartsWith("error: authentication error: invalid token response: the access "
                                  "token holds a control character\n"));
    EXPECT_FALSE(fs::exists(token_file()));
    EXPECT_THAT(read_file(credentials_file()),
                HasSubstr("refresh_token = \"" + std::string(rotated) + "\"\n"));
  }
}

// ---- stores mounted in a namespace of their own ---------------------------------------------

// One word of shell text.
std::string quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// Stores as containers and full disks leave them: quorvanta runs in a mount
// namespace of its own (unshare -m), where the test mounts what it needs;
// nothing of it outlives the command.
class MountedStoreTest : public SessionContentionTest {
 protected:
  // Why no mount namespace can be made here; empty when one can.
  std::string mount_namespace_missing() {
    const fs::path probe = home_.root() / "probe";
    fs::create_directories(probe);
    RunOptions options;
    options.argv = {"unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs none " + quoted(probe)};
    RunResult r = run_process(options);
    return r.exit_code == 0 ? "" : "cannot mount in a namespace of our own (unshare -m): " + r.err;
  }

  // Runs quorvanta in a mount namespace of its own once the shell commands
  // of `setup` have run there; under the words of `tracer` where given.
  RunResult run_mounted(const std::string& setup, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& extra = {},
                        const std::vector<std::string>& tracer = {}) {
    RunOptions options;
    options.argv = {"unshare", "-m", "/bin/sh", "-c", setup + " && exec \"$@\"", "sh"};
    options.argv.insert(options.argv.end(), tracer.begin(), tracer.end());
    options.argv.push_back(cli_binary());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env();
    for (const auto& [key, value] : extra) options.env[key] = value;
    RunResult r = run_process(options);
    expect_no_leak("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    return r;
  }
};

#define REQUIRE_MOUNT_NAMESPACE()                                                \
  if (const std::string missing = mount_namespace_missing(); !missing.empty()) { \
    if (in_ci()) FAIL() << missing;                                              \
    GTEST_SKIP() << missing;                                                     \
  }

// Why strace cannot tamper with quorvanta's calls here; empty when it can.
std::string strace_missing() {
  RunOptions options;
  options.argv = {"strace", "-qq", "-o", "/dev/null", "-e", "inject=write:error=EIO", "/bin/true"};
  RunResult r = run_process(options);
  return r.exit_code == 0 ? "" : "strace cannot inject calls here: " + r.err;
}

#define REQUIRE_STRACE()                                                \
  if (const std::string missing = strace_missing(); !missing.empty()) { \
    if (in_ci()) FAIL() << missing;                                     \
    GTEST_SKIP() << missing;                                            \
  }

// A text as its readers see it: blank lines at its end are nothing to them.
std::string as_read(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A container that mounts the host's credentials.toml or token file on its
// own: no rename can replace it (EBUSY), so it is written where it stands,
// and the host sees the rotated login. Each renewal sends the refresh token
// the last one stored. Mounted read-only, it is refused before anything is sent.
TEST_F(MountedStoreTest, AFileMountedOnItsOwnIsWrittenWhereItStands) {
  REQUIRE_MOUNT_NAMESPACE();
  const fs::path host = home_.root() / "host";
  fs::create_directories(host);
  const std::string expired_token =
      cached_token_text(access_token_, now_seconds() - 10, ORG, "openid");
  struct Case {
    const char* name;
    fs::path place;
    std::string advice;
  } cases[] = {
      {"credentials.toml", credentials_file(),
       "make it writable, or use an API key (`quorvanta auth login --with-token`) for a "
       "read-only setup"},
      {"the token file", token_file(),
       "make it writable, or point XDG_CACHE_HOME at a writable folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in_oauth();
    cache_token(access_token_, -10);
    identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600);
    const fs::path outside = host / c.place.filename();
    write_file(outside, read_file(c.place));
    ::chmod(outside.c_str(), 0600);
    const std::string beneath = read_file(c.place);
    const std::string bind = "mount --bind " + quoted(outside) + " " + quoted(c.place);
    const std::size_t before = refreshes();

    RunResult read_only =
        run_mounted(bind + " && mount -o remount,ro,bind " + quoted(c.place), {"auth", "whoami"});
    EXPECT_EQ(read_only.exit_code, 1);
    EXPECT_EQ(read_only.err, "error: cannot write " + c.place.string() +
                                 ": Read-only file system; nothing was sent, as the renewed "
                                 "login could not be stored: " +
                                 c.advice + "\n");
    EXPECT_EQ(refreshes(), before);

    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      // The token cache has expired again, wherever it is.
      if (c.place == token_file()) {
        write_file(outside, expired_token);
      } else {
        cache_token(access_token_, -10);
      }
      RunResult r = run_mounted(bind, {"auth", "whoami"});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(refreshes(), before + round);
      if (c.place == token_file()) {
        const json cached = json::parse(read_file(outside));
        EXPECT_GT(cached["expires_at"].get<std::int64_t>(), now_seconds() + 600);
      } else {
        EXPECT_THAT(read_file(outside), HasSubstr(stored_refresh_token_line()));
      }
    }
    EXPECT_EQ(file_mode(outside), 0600u);
    // What the mount covered is as it was: the save went to the host's file.
    EXPECT_EQ(read_file(c.place), beneath);
  }
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
}

// The token cache's disk fills up after the check: every command that
// obtained a token goes on with it and says it could not be cached, and a
// rotated refresh token is stored all the same.
TEST_F(MountedStoreTest, ACacheThatCannotTakeTheTokenCostsTheCommandNothing) {
  REQUIRE_MOUNT_NAMESPACE();
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump()));
  // A small cache folder of its own, filled to the last byte.
  const std::string full_cache =
      "mount -t tmpfs -o size=16k,mode=0700 none " + quoted(home_.cache_dir()) + " && { dd " +
      "if=/dev/zero of=" + quoted(home_.cache_dir() / "filler") + " bs=1k 2>/dev/null; true; }";
  const std::string warning =
      "warning: the token could not be cached, this command goes on with "
      "it: cannot write " +
      token_file().string() + ": No space left on device\n";
  struct Case {
    const char* name;
    std::function<void()> sign_in;
    std::vector<std::string> args;
    bool rotates;
  } cases[] = {
      {"an API key's grant", [&] { sign_in_api_key(); }, {"auth", "whoami"}, false},
      {"a renewal", [&] { sign_in_oauth(); }, {"auth", "whoami"}, true},
      {"a switch, after its renewal", [&] { sign_in_oauth(); }, {"org", "switch", "org-2"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.sign_in();
    if (c.rotates) identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600);
    RunResult r = run_mounted(full_cache, c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr(warning));
    EXPECT_THAT(r.out, Not(::testing::IsEmpty()));
    if (!c.rotates) continue;
    EXPECT_THAT(read_file(credentials_file()), HasSubstr(stored_refresh_token_line()));
    cache_token(access_token_, -10);
    RunResult next = run({"auth", "whoami"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
  }
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
}

// A home that cannot be written at all: each refusal names the file, says
// nothing was sent and what helps, and what it advises works.
TEST_F(MountedStoreTest, AReadOnlyHomeIsRefusedWithWhatHelps) {
  REQUIRE_MOUNT_NAMESPACE();
  const fs::path root = home_.root();
  const fs::path other = root / "other-cache";
  fs::create_directories(other);
  const std::string read_only = "mount --bind " + quoted(root) + " " + quoted(root) +
                                " && mount -o remount,ro,bind " + quoted(root) +
                                " && mount -t tmpfs -o mode=0700 none " + quoted(other);
  const std::map<std::string, std::string> other_cache = {{"XDG_CACHE_HOME", other.string()}};
  cache_token(access_token_, -10);
  identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600);
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump()));
  const std::string nothing_sent = "; nothing was sent, as the renewed login could not be stored: ";
  // Where the configuration cannot be written, the session lock is in the cache folder.
  const fs::path lock = home_.cache_dir() / ".prod.session.lock";

  RunResult r = run_mounted(read_only, {"auth", "whoami"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: cannot write " + lock.string() + ": " + home_.cache_dir().string() +
                       ": Read-only file system" + nothing_sent +
                       "make it writable, or point XDG_CACHE_HOME at a writable folder\n");

  RunResult elsewhere = run_mounted(read_only, {"auth", "whoami"}, other_cache);
  EXPECT_EQ(elsewhere.exit_code, 1);
  EXPECT_EQ(elsewhere.err, "error: cannot write " + credentials_file().string() + ": " +
                               home_.config_dir().string() + ": Read-only file system" +
                               nothing_sent +
                               "make it writable, or use an API key (`quorvanta auth login "
                               "--with-token`) for a read-only setup\n");
  EXPECT_EQ(refreshes(), 0u);

  sign_in_api_key();
  RunResult key = run_mounted(read_only, {"auth", "whoami"}, other_cache);
  EXPECT_EQ(key.exit_code, 0) << key.err;
}

// A file mounted on its own is written where it stands, and every state it
// passes through reads as its old text or its new one, for texts that shrink
// and grow: the command is killed before each of its calls on the file in
// turn, or that call fails (both injected by strace). A save that failed
// leaves the old text, one that finished the new; the other profiles'
// entries stay whole.
TEST_F(MountedStoreTest, AFileWrittenWhereItStandsNeverReadsHalfWritten) {
  REQUIRE_MOUNT_NAMESPACE();
  REQUIRE_STRACE();
  const fs::path host = home_.root() / "host";
  fs::create_directories(host);
  const fs::path trace = home_.root() / "trace";
  const auto config = [](const std::string& project) {
    return "[profiles.other]\nproject = \"kept\"\n\n[profiles.prod]\nproject = \"" + project +
           "\"\n";
  };
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump()));
  const std::string long_secret = "s3cr3t-" + std::string(300, 'k');
  add_secret(long_secret);
  struct Case {
    const char* name;
    fs::path place;
    std::string old_text;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"config.toml shrinks",
       config_file(),
       config(std::string(200, 'p')),
       {"project", "use", "p"},
       {}},
      {"config.toml grows",
       config_file(),
       config("p"),
       {"project", "use", std::string(200, 'p')},
       {}},
      {"credentials.toml shrinks",
       credentials_file(),
       OTHER_LOGIN + "\n" + oauth_login(),
       {"auth", "logout"},
       {}},
      {"credentials.toml grows",
       credentials_file(),
       OTHER_LOGIN,
       {"--profile", "third", "auth", "login", "--with-token"},
       {{"QUORVANTA_API_KEY", "key-3:" + long_secret}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = host / c.place.filename();
    const std::string bind = "mount --bind " + quoted(outside) + " " + quoted(c.place);
    const auto reset = [&] {
      write_file(outside, c.old_text);
      ::chmod(outside.c_str(), 0600);
    };
    reset();
    if (!fs::exists(c.place)) write_file(c.place, "");  // where the file is mounted
    RunResult plain = run_mounted(bind, c.args, c.env);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    const std::string new_text = read_file(outside);
    ASSERT_NE(as_read(new_text), as_read(c.old_text));

    auto env = c.env;
    env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under a tracer
    for (const std::string call : {"write", "fsync", "ftruncate"}) {
      for (const std::string injected : {"signal=KILL", "error=ENOSPC"}) {
        for (int nth = 1;; ++nth) {
          SCOPED_TRACE(call + " " + std::to_string(nth) + ": " + injected);
          ASSERT_LT(nth, 10) << "more calls on the file than a save makes";
          reset();
          RunResult r = run_mounted(
              bind, c.args, env,
              {"strace", "-f", "-qq", "-o", trace.string(), "-P", c.place.string(), "-e",
               "inject=" + call + ":" + injected + ":when=" + std::to_string(nth)});
          const std::string now = read_file(outside);
          if (r.exit_code == 128 + SIGKILL) {
            EXPECT_TRUE(as_read(now) == as_read(c.old_text) || as_read(now) == as_read(new_text))
                << now;
          } else if (r.exit_code == 0) {
            // A cut that failed leaves blank lines after the new text.
            EXPECT_EQ(as_read(now), as_read(new_text));
          } else {
            EXPECT_EQ(now, c.old_text) << r.err;
            EXPECT_THAT(r.err, HasSubstr(": No space left on device"));
          }
          if (read_file(trace).find("(INJECTED)") == std::string::npos) break;
        }
      }
    }
  }
}

// Where no room can be taken ahead (ext2 has no fallocate), a disk that fills
// up fails a save that grows the file past its blocks with the old text
// whole, and the commands after it read it.
TEST_F(MountedStoreTest, AFullDiskWithoutRoomAheadLeavesTheOldText) {
  REQUIRE_MOUNT_NAMESPACE();
  // The disk's image and what is copied off it hold the logins: kept out of
  // the home, where every file but the stores is searched for secrets.
  const TempHome elsewhere;
  const fs::path image = elsewhere.root() / "ext2.img";
  const fs::path disk = home_.root() / "disk";
  const fs::path copy = elsewhere.root() / "left";
  fs::create_directories(disk);
  write_file(image, "");
  fs::resize_file(image, 1024 * 1024);
  RunOptions mkfs;
  mkfs.argv = {"mkfs.ext2", "-q", "-F", "-m", "0", image.string()};
  ASSERT_EQ(run_process(mkfs).exit_code, 0);
  const std::string mount = "mount -o loop " + quoted(image) + " " + quoted(disk);
  RunOptions probe;
  probe.argv = {"unshare", "-m", "/bin/sh", "-c", mount};
  if (RunResult r = run_process(probe); r.exit_code != 0) {
    GTEST_SKIP() << "no loop device can be made here: " << r.err;
  }
  // Past a page: the first page of the new text lands on the file's own
  // blocks, and the disk runs out after it.
  const std::string big_secret = "s3cr3t-" + std::string(4000, 'b');
  add_secret(big_secret);
  const std::string old_text =
      OTHER_LOGIN + "\n" + api_key_login("big", "big-id", big_secret) + "\n" + oauth_login();
  write_file(credentials_file(), old_text);
  const fs::path on_disk = disk / "credentials.toml";
  const std::string fill =
      " && { dd if=/dev/zero of=" + quoted(disk / "filler") + " bs=1k 2>/dev/null; true; }";
  const std::string bind = " && mount --bind " + quoted(on_disk) + " " + quoted(credentials_file());
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump()));
  const std::string long_secret = "s3cr3t-" + std::string(3000, 'k');
  add_secret(long_secret);

  RunResult grow = run_mounted(
      mount + " && cp " + quoted(credentials_file()) + " " + quoted(on_disk) + fill + bind,
      {"--profile", "third", "auth", "login", "--with-token"},
      {{"QUORVANTA_API_KEY", "key-3:" + long_secret}});
  EXPECT_EQ(grow.exit_code, 1);
  EXPECT_THAT(grow.err, HasSubstr("cannot write " + credentials_file().string() +
                                  ": No space left on device"));

  RunResult next = run_mounted(mount + " && cp " + quoted(on_disk) + " " + quoted(copy) + bind,
                               {"auth", "status"});
  EXPECT_EQ(read_file(copy), old_text);
  EXPECT_EQ(next.exit_code, 0) << next.err;
}

// Commands that read a mounted config.toml while another writes it where it
// stands (each of its calls on the file slowed by strace) never read it half
// written: they wait for the write, and none fails.
TEST_F(MountedStoreTest, ReadersOfAFileWrittenWhereItStandsNeverFail) {
  REQUIRE_MOUNT_NAMESPACE();
  REQUIRE_STRACE();
  const fs::path outside = home_.root() / "config.toml";
  const fs::path failures = home_.root() / "failures";
  const fs::path errors = home_.root() / "errors";
  const fs::path done = home_.root() / "written";
  for (const bool shrinks : {true, false}) {
    SCOPED_TRACE(shrinks ? "shrinks" : "grows");
    const std::string next(shrinks ? 1 : 600, 'p');
    for (const fs::path& file : {failures, errors, done}) fs::remove(file);
    write_file(config_file(), "");  // where the file is mounted
    write_file(outside,
               "[profiles.prod]\nproject = \"" + std::string(shrinks ? 600 : 1, 'q') + "\"\n");
    // The writer's calls on the file are slowed; the readers run until it is done.
    const std::string script =
        "mount --bind " + quoted(outside) + " " + quoted(config_file()) +
        " || exit 1; { ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -P " +
        quoted(config_file()) + " -e inject=write,fsync,ftruncate:delay_enter=700000 \"$0\" " +
        "project use " + next + " > /dev/null; echo $? > " + quoted(done) +
        "; } & i=0; while [ ! -e " + quoted(done) + " ] && [ $i -lt 400 ]; do i=$((i+1)); " +
        "\"$0\" config show > /dev/null 2>> " + quoted(errors) + " || echo $? >> " +
        quoted(failures) + "; done; wait";
    RunOptions options;
    options.argv = {"unshare", "-m", "/bin/sh", "-c", script, cli_binary()};
    options.env = env();
    RunResult r = run_process(options);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(done), "0\n");
    // Some reader met the write, and waited for it.
    EXPECT_THAT(read_file(errors),
                HasSubstr("waiting for another quorvanta command to finish with " +
                          config_file().string()));
    EXPECT_FALSE(fs::exists(failures)) << read_file(errors);
    EXPECT_THAT(read_file(outside), HasSubstr("project = \"" + next + "\"\n"));
  }
}

// Two containers, each with a home and a token cache of its own, mount one
// host file: the locks that guard it reach both. Renewals at once against an
// identity that rotates strictly and answers after a second follow each
// other, and neither sends the refresh token the other spent; two changes of
// one config.toml at once are both kept, also when one is slowed between its
// read and its write.
TEST_F(MountedStoreTest, OneFileMountedInTwoHomesIsLockedInBoth) {
  REQUIRE_MOUNT_NAMESPACE();
  REQUIRE_STRACE();
  const TempHome second;
  auto second_env = second.env();
  second_env.erase("PATH");
  const fs::path host = home_.root() / "host";
  fs::create_directories(host);
  // Where each home mounts the host's file.
  const auto bind_in_both = [&](const std::string& name) {
    fs::create_directories(second.root() / "config" / "quorvanta");
    for (const fs::path& dir : {home_.config_dir(), second.root() / "config" / "quorvanta"}) {
      if (!fs::exists(dir / name)) write_file(dir / name, "");
    }
    const std::string from = quoted(host / name);
    return std::pair{
        "mount --bind " + from + " " + quoted(home_.config_dir() / name),
        "mount --bind " + from + " " + quoted(second.root() / "config" / "quorvanta" / name)};
  };
  // The two commands at once; the second after `later`.
  const auto together =
      [&](const std::pair<std::string, std::string>& binds,
          const std::vector<std::string>& first_args, const std::vector<std::string>& second_args,
          std::chrono::milliseconds later = {}, const std::vector<std::string>& tracer = {}) {
        std::pair<RunResult, RunResult> results;
        std::map<std::string, std::string> traced;
        if (!tracer.empty()) traced["ASAN_OPTIONS"] = "detect_leaks=0";
        std::thread first(
            [&] { results.first = run_mounted(binds.first, first_args, traced, tracer); });
        std::this_thread::sleep_for(later);
        results.second = run_mounted(binds.second, second_args, second_env);
        first.join();
        return results;
      };

  {
    SCOPED_TRACE("renewals");
    write_file(host / "credentials.toml", oauth_login());
    ::chmod((host / "credentials.toml").c_str(), 0600);
    cache_token(access_token_, -10);
    identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600, 1000);
    const auto [a, b] =
        together(bind_in_both("credentials.toml"), {"auth", "whoami"}, {"auth", "whoami"});
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(b.exit_code, 0) << b.err;
    EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
    EXPECT_EQ(refreshes(), 2u);
    EXPECT_THAT(read_file(host / "credentials.toml"), HasSubstr(stored_refresh_token_line()));
  }

  const auto binds = bind_in_both("config.toml");
  const std::vector<std::string> use = {"project", "use", "kept-project"};
  const std::vector<std::string> set_url = {"config", "profile",  "set-url",
                                            "prod",   "registry", "http://kept.invalid/"};
  // The one slowed takes each lock of config.toml's own a second late: the
  // other comes after its read, before its write.
  const std::vector<std::string> slowed = {"strace",
                                           "-f",
                                           "-qq",
                                           "-o",
                                           "/dev/null",
                                           "-P",
                                           config_file().string(),
                                           "-e",
                                           "inject=flock:delay_enter=1000000"};
  for (const bool slow : {false, true}) {
    for (int round = 0; round < (slow ? 1 : 10); ++round) {
      SCOPED_TRACE((slow ? "slowed, round " : "round ") + std::to_string(round));
      write_file(host / "config.toml", "[profiles.prod]\nproject = \"old\"\n");
      const auto [a, b] =
          slow ? together(binds, use, set_url, std::chrono::milliseconds(2600), slowed)
               : together(binds, use, set_url);
      EXPECT_EQ(a.exit_code, 0) << a.err;
      EXPECT_EQ(b.exit_code, 0) << b.err;
      const std::string kept = read_file(host / "config.toml");
      EXPECT_THAT(kept, HasSubstr("project = \"kept-project\"\n"));
      EXPECT_THAT(kept, HasSubstr("http://kept.invalid/"));
    }
  }
}

// A container's mount of a credentials.toml the host then replaced by a
// rename (as quorvanta saves an ordinary file) holds a refresh token that may
// be spent and takes writes that reach no one: a renewal sends nothing and a
// save writes nothing, each naming the file, the cause and the remedy; a
// command that needs neither goes on.
TEST_F(MountedStoreTest, AMountWhoseFileWasReplacedIsNeitherRenewedFromNorWritten) {
  REQUIRE_MOUNT_NAMESPACE();
  const fs::path host = home_.root() / "host";
  fs::create_directories(host);
  const fs::path outside = host / "credentials.toml";
  const fs::path replacement = host / ".credentials.toml.new";
  const std::string replaced_later = "mount --bind " + quoted(outside) + " " +
                                     quoted(credentials_file()) + " && mv " + quoted(replacement) +
                                     " " + quoted(outside);
  cache_token(access_token_, -10);
  identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600);
  const auto reset = [&] {
    for (const fs::path& file : {outside, replacement}) {
      write_file(file, oauth_login());
      ::chmod(file.c_str(), 0600);
    }
  };
  const std::string remedy =
      "start the container again, or mount the folder that holds it rather than the file";

  reset();
  RunResult renewal = run_mounted(replaced_later, {"auth", "whoami"});
  EXPECT_EQ(renewal.exit_code, 1);
  EXPECT_EQ(renewal.err, "error: " + credentials_file().string() +
                             " was replaced or removed where it is mounted from, and its refresh "
                             "token may have been spent there; nothing was sent: " +
                             remedy + "\n");
  EXPECT_EQ(refreshes(), 0u);

  reset();
  RunResult save = run_mounted(replaced_later, {"auth", "logout"});
  EXPECT_EQ(save.exit_code, 1);
  EXPECT_EQ(save.err, "error: cannot write " + credentials_file().string() +
                          ": it was replaced or removed where it is mounted from, and what is "
                          "written here reaches no one; " +
                          remedy + "\n");
  EXPECT_EQ(read_file(outside), oauth_login());

  reset();
  cache_token(access_token_, 3600);
  RunResult reader = run_mounted(replaced_later, {"auth", "whoami"});
  EXPECT_EQ(reader.exit_code, 0) << reader.err;
  EXPECT_EQ(refreshes(), 0u);
}

}  // namespace
}  // namespace quorvanta::test
