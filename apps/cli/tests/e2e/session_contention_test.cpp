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
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ending_hold.hpp"
#include "support/immutable_path.hpp"
#include "support/session_fixture.hpp"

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

// Another command's save holds the lock of credentials.toml (its lock file
// and its byte on the file, as a save takes them) all along: an API key's
// command with no token cached still gets its token, caches it and goes on
// without waiting, and says nothing of it. The login the token is cached for
// is read under the profile's session lock, under which every login changes.
TEST_F(SessionContentionTest, AKeysTokenIsCachedWithoutWaitingForAnotherCommandsSave) {
  write_file(credentials_file(), OTHER_LOGIN + "\n" + api_key_login());
  fs::remove(token_file());
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump()));
  registry_.on("GET", "/api/deployments", FakeResponse::json(200, "[]"));
  const fs::path lock = home_.config_dir() / ".credentials.toml.lock";
  const int lock_file = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_file, 0);
  ASSERT_EQ(::flock(lock_file, LOCK_EX), 0);
  const int file = ::open(credentials_file().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(file, 0);
  ASSERT_TRUE(take_byte(file, off_t{1} << 40, F_WRLCK));

  RunResult r = run({"app", "list"});
  // The control: a save meets the lock held, and gives up after its wait.
  RunResult saving = run({"--profile", "other", "auth", "logout"});
  ::close(file);
  ::close(lock_file);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.err, Not(HasSubstr("waiting for")));
  EXPECT_THAT(r.err, Not(HasSubstr("warning")));
  EXPECT_THAT(read_file(token_file()), HasSubstr(access_token_));
  EXPECT_EQ(saving.exit_code, 1);
  EXPECT_THAT(saving.err, HasSubstr("waiting for another quorvanta command to finish with " +
                                    credentials_file().string()));
  EXPECT_THAT(saving.err, HasSubstr(lock.string() + " is locked by another quorvanta process"));
}

// The temporary files of saves in `dir` (".{file}.quorvanta-tmp-XXXXXX"),
// which hold secrets.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    for (std::string_view prefix :
         {".credentials.toml.quorvanta-tmp-", ".prod.token.quorvanta-tmp-"}) {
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
// file, that cannot be written, or to another user's file, neither stops the
// renewal nor fails it once sent, and what it led to stays as it was.
TEST_F(SessionContentionTest, ATokenFileLinkedToWhatCannotBeWrittenIsReplaced) {
  const fs::path elsewhere = home_.root() / "elsewhere";
  fs::create_directories(elsewhere);
  const fs::path target = elsewhere / "prod.token";
  struct Case {
    const char* name;
    fs::path frozen;  // empty: nothing frozen
    bool rotates;
    uid_t owner = 0;  // of the file linked to; 0: the current user's
  } cases[] = {
      // Those without a rotation first: the identity service rotates for good once told to.
      {"into a read-only folder, answered without a new refresh token", elsewhere, false},
      {"to a read-only file, answered without a new refresh token", target, false},
      {"to another user's file, answered without a new refresh token", {}, false, 12345},
      {"into a read-only folder, answered with a new refresh token", elsewhere, true},
      {"to a read-only file, answered with a new refresh token", target, true},
      {"to another user's file, answered with a new refresh token", {}, true, 12345},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != 0 && ::geteuid() != 0) continue;  // giving a file away needs root
    sign_in_oauth();
    cache_token(access_token_, -10);
    fs::rename(token_file(), target);
    fs::create_symlink(target, token_file());
    if (c.owner != 0) {
      ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
    }
    const std::string linked = read_file(target);
    if (c.rotates) {
      identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600);
    } else {
      answer_refresh_with_new_token();
    }
    const std::size_t before = refreshes();
    {
      std::optional<ImmutablePath> frozen;
      if (!c.frozen.empty()) frozen.emplace(c.frozen);
      if (frozen && !frozen->error().empty()) {
        GTEST_SKIP() << "cannot make a path immutable here (chattr +i): " << frozen->error();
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
// lock past the hold's bound, and when the process is stopped past the bound
// while the answer comes: the bound, like the request's timeout, does not
// count the stop. The held signal is told once, even when quiet: the user
// sees why the command has not ended yet. An answer that does not come
// within the bound is not stored, and the user hears so, once.
TEST_F(SessionContentionTest, ASignalDuringARenewalEndsTheCommandOnceItsAnswerIsStored) {
  using std::chrono::milliseconds;
  struct Case {
    std::vector<std::string> args;
    int sig;
    milliseconds answer_after{1000};
    milliseconds lock_held_for{0};  // the credentials' lock, by another process, after the signal
    milliseconds stopped_for{0};    // the process, by SIGSTOP 50 ms after the signal
  } cases[] = {
      {{"auth", "whoami"}, SIGTERM},
      {{"auth", "whoami"}, SIGINT},
      {{"auth", "whoami"}, SIGHUP},
      {{"-q", "auth", "whoami"}, SIGTERM},
      {{"org", "switch", "org-2"}, SIGTERM},
      {{"auth", "whoami"}, SIGTERM, milliseconds(4000), milliseconds(6500)},
      {{"auth", "whoami"}, SIGINT, milliseconds(1000), milliseconds(0), milliseconds(10000)},
      // Last: the login it leaves behind was spent.
      {{"-q", "auth", "whoami"}, SIGTERM, milliseconds(12000)},
  };
  for (const auto& c : cases) {
    const bool switching = c.args[0] == "org";
    const bool answered_in_time = c.answer_after < platform::ENDING_HOLD;
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + ", signal " + std::to_string(c.sig) +
                 ", answer after " + std::to_string(c.answer_after.count()) + " ms, lock held " +
                 std::to_string(c.lock_held_for.count()) + " ms, stopped " +
                 std::to_string(c.stopped_for.count()) + " ms");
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
    if (c.stopped_for.count() > 0) {
      std::this_thread::sleep_for(milliseconds(50));
      child->signal(SIGSTOP);
      std::this_thread::sleep_for(c.stopped_for);
      child->signal(SIGCONT);
    }
    std::thread holder([&] {
      std::this_thread::sleep_for(c.lock_held_for);
      ::close(lock);
    });
    RunResult r = child->wait();
    holder.join();
    EXPECT_GE(std::chrono::steady_clock::now() - signalled, c.lock_held_for);
    expect_no_leak(r.out + r.err);
    EXPECT_EQ(r.exit_code, 128 + c.sig) << r.err;
    for (const std::string_view line :
         {platform::ENDING_HOLD_NOTICE,
          std::string_view("quorvanta: the new login of profile 'prod' was not stored")}) {
      const auto told = r.err.find(line);
      const bool expected = line == platform::ENDING_HOLD_NOTICE || !answered_in_time;
      EXPECT_EQ(told != std::string::npos, expected) << r.err;
      EXPECT_EQ(told, r.err.rfind(line)) << r.err;
    }
    if (!answered_in_time) {
      EXPECT_THAT(read_file(credentials_file()), Not(HasSubstr(stored_refresh_token_line())));
      continue;
    }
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
  EXPECT_THAT(login.err + whoami.err, Not(HasSubstr("waiting for another")));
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
// secret behind: the next save of that file, or a logout, removes it. Files
// a user named by hand beside it stay, six letters after the name or not.
TEST_F(SessionContentionTest, LeftoverTemporaryFilesOfTheProfileAreRemoved) {
  const fs::path credentials_tmp = home_.config_dir() / ".credentials.toml.quorvanta-tmp-Ab12Cd";
  const fs::path config_tmp = home_.config_dir() / ".config.toml.quorvanta-tmp-Ef78Gh";
  const fs::path token_tmp = home_.cache_dir() / ".prod.token.quorvanta-tmp-Xy34Zw";
  const fs::path other_tmp = home_.cache_dir() / ".other.token.quorvanta-tmp-Qr56St";
  write_file(credentials_tmp, oauth_login());
  write_file(config_tmp, "[profiles]\n");
  write_file(token_tmp, cached_token_text(access_token_, 1, std::nullopt, std::nullopt));
  write_file(other_tmp, "not ours to remove");
  const std::vector<fs::path> by_hand = {
      home_.config_dir() / ".credentials.toml.backup",
      home_.config_dir() / ".config.toml.before",
      home_.cache_dir() / ".prod.token.backup",
  };
  for (const fs::path& file : by_hand) write_file(file, "kept by hand: " + file.string());

  RunResult r = run({"auth", "logout"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  RunResult used = run({"config", "profile", "use", "dev"});
  ASSERT_EQ(used.exit_code, 0) << used.err;
  EXPECT_FALSE(fs::exists(credentials_tmp));
  EXPECT_FALSE(fs::exists(config_tmp));
  EXPECT_FALSE(fs::exists(token_tmp));
  EXPECT_TRUE(fs::exists(other_tmp));
  for (const fs::path& file : by_hand) {
    EXPECT_EQ(read_file(file), "kept by hand: " + file.string());
  }
}

// Every file name made from a profile name must fit: the longest is the
// temporary file of a token save, ".{name}.token.quorvanta-tmp-XXXXXX".
TEST_F(SessionContentionTest, ProfileNamesFitEveryFileMadeFromThem) {
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump()));
  const std::map<std::string, std::string> key = {
      {"QUORVANTA_API_KEY", "key-id:" + std::string(CLIENT_SECRET)}};
  struct Case {
    std::size_t length;
    bool accepted;
  } cases[] = {{227, true}, {228, false}, {250, false}};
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

}  // namespace
}  // namespace quorvanta::test
