// A profile's stores mounted in a namespace of their own, end to end against
// an identity service that rotates refresh tokens strictly: files mounted on
// their own, as a container mounts the host's, shared by several homes or
// replaced where they come from; homes that cannot be written; disks that
// fill up; and locks where flock is a byte-range lock, as on NFS and SMB.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/hang_guard.hpp"
#include "support/session_fixture.hpp"

namespace quorvanta::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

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
    RunResult r = run_process(mounted(setup, args, extra, tracer));
    expect_no_leak("stdout:\n" + r.out + "\nstderr:\n" + r.err);
    return r;
  }

  // The same in the background: once the setup has run, the child's process
  // is quorvanta's, or the tracer's where one is given (unshare and the shell
  // exec it), and the leader of its process group. Pass what it printed to
  // expect_no_leak once it has ended.
  std::unique_ptr<ChildProcess> start_mounted(const std::string& setup,
                                              const std::vector<std::string>& args,
                                              const std::map<std::string, std::string>& extra = {},
                                              const std::vector<std::string>& tracer = {}) {
    return std::make_unique<ChildProcess>(mounted(setup, args, extra, tracer));
  }

  // The identity service answers the renewal `stop` holds with a fresh
  // access token and a rotated refresh token, once let; both are secrets no
  // output may show.
  struct Rotation {
    std::string fresh;
    std::string rotated;
  };
  Rotation answer_rotated(const StopWithRequestOut& stop) {
    Rotation answer{fake_jwt(R"({"org":"org-1","n":"fresh"})"), "rt-rotated-s3cr3t"};
    add_secret(answer.fresh);
    add_secret(answer.rotated);
    identity_.http().on(
        "POST", "/oauth/token",
        stop.then_answer(FakeResponse::json(200, json{{"access_token", answer.fresh},
                                                      {"refresh_token", answer.rotated},
                                                      {"expires_in", 900}}
                                                     .dump())));
    return answer;
  }

  // What came of a user's `cp` of `from` over `to` while a save was held
  // stopped by its tracer (strace's `signal=STOP`, traced into `trace`): the
  // copy is made once the save is seen stopped (or ended), then the save goes
  // on; what it printed is checked for leaks. `before_copy` runs just before
  // the copy.
  struct CopyDuringSave {
    bool stopped = false;
    RunResult copied;
    RunResult saved;
  };
  CopyDuringSave copy_during_save(ChildProcess& saving, const fs::path& trace, const fs::path& from,
                                  const fs::path& to,
                                  const std::function<void()>& before_copy = {}) {
    CopyDuringSave result;
    result.stopped = eventually([&] {
      return saving.ended() ||
             read_file(trace).find("--- stopped by SIGSTOP ---") != std::string::npos;
    });
    if (before_copy) before_copy();
    RunOptions copy;
    copy.argv = {"cp", from.string(), to.string()};
    result.copied = run_process(copy);
    ::kill(-saving.pid(), SIGCONT);
    result.saved = saving.wait();
    expect_no_leak(result.saved.out + result.saved.err);
    return result;
  }

 private:
  RunOptions mounted(const std::string& setup, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& extra,
                     const std::vector<std::string>& tracer) {
    RunOptions options;
    options.argv = {"unshare", "-m", "/bin/sh", "-c", setup + " && exec \"$@\"", "sh"};
    options.argv.insert(options.argv.end(), tracer.begin(), tracer.end());
    options.argv.push_back(cli_binary());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env();
    for (const auto& [key, value] : extra) options.env[key] = value;
    return options;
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

// A container stopped (paused, or Ctrl-Z) while its renewal's request is
// out, past the request's timeout, with the answer already come: once it goes
// on, it reads that answer and stores the refresh token it rotated to, the
// only one that still works, where the mounted file stands.
TEST_F(MountedStoreTest, ARenewalStoppedPastItsTimeoutStoresItsAnswerInTheMountedFile) {
  REQUIRE_MOUNT_NAMESPACE();
  const fs::path outside = home_.root() / "host" / "credentials.toml";
  fs::create_directories(outside.parent_path());
  write_file(outside, read_file(credentials_file()));
  ::chmod(outside.c_str(), 0600);
  const std::string beneath = read_file(credentials_file());
  const StopWithRequestOut stop;
  const auto [fresh, rotated] = answer_rotated(stop);
  auto child = start_mounted("mount --bind " + quoted(outside) + " " + quoted(credentials_file()),
                             {"auth", "refresh"}, {{REQUEST_TIMEOUT_VAR, "2000"}});
  ASSERT_TRUE(stop.stopped(*child)) << child->err();
  // Three times the timeout, from the moment the answer could be read.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  child->signal(SIGCONT);

  const RunResult r = child->wait();
  expect_no_leak(r.out + r.err);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(read_file(outside), HasSubstr("refresh_token = \"" + rotated + "\"\n"));
  // What the mount covered is as it was: the save went to the host's file.
  EXPECT_EQ(read_file(credentials_file()), beneath);
  EXPECT_THAT(read_file(token_file()), HasSubstr(fresh));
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
        quoted(config_file()) + " -e inject=write,fsync,ftruncate:delay_enter=1500000 \"$0\" " +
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
                HasSubstr("waiting for another process to finish with " + config_file().string()));
    EXPECT_FALSE(fs::exists(failures)) << read_file(errors);
    EXPECT_THAT(read_file(outside), HasSubstr("project = \"" + next + "\"\n"));
  }
}

// A user copies a text of their own over a mounted credentials.toml (`cp`:
// O_TRUNC, then write, with no lock) while a save where it stands is stopped
// right after one of its syncs (strace stops it with SIGSTOP there, until the
// test goes on): the sync after the file grew by blank lines (a save that
// grows the file), the sync after its text went over the old one, or the
// sync after the blank lines were cut off (a save that shrinks the file). The
// save never writes over nor cuts what the user wrote, longer or shorter than
// what the file held: it makes its change again on the user's text, so that
// the file parses and holds both. A save whose sync failed, stopped as it put
// the old text back, leaves the user's text as it is.
TEST_F(MountedStoreTest, AUsersCopyDuringASaveWhereItStandsIsKeptWithTheChange) {
  REQUIRE_MOUNT_NAMESPACE();
  REQUIRE_STRACE();
  const fs::path host = home_.root() / "host";
  const fs::path backup = home_.root() / "backup";
  fs::create_directories(host);
  fs::create_directories(backup);
  const fs::path outside = host / "credentials.toml";
  const fs::path users = backup / "credentials.toml";
  const fs::path trace = home_.root() / "trace";
  const std::string bind = "mount --bind " + quoted(outside) + " " + quoted(credentials_file());
  write_file(credentials_file(), "");  // where the file is mounted
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump()));
  const std::string big_secret = "big-s3cr3t-" + std::string(300, 'b');
  const std::string third_secret = "s3cr3t-" + std::string(300, 'k');
  const std::string ci_secret = "ci-s3cr3t-" + std::string(700, 'c');
  // As long as OTHER_SECRET: a login of "other" in its place keeps the length.
  const std::string other_secret = "other-n3wkey";
  for (const std::string& secret : {big_secret, third_secret, ci_secret, other_secret}) {
    add_secret(secret);
  }
  // As quorvanta writes it: tables in order of their names, a blank line between.
  const std::string old_text =
      api_key_login("big", "big-id", big_secret) + "\n" + OTHER_LOGIN + "\n" + oauth_login();
  // The user's texts: one longer than any the saves write, one shorter than
  // any, both with the logins the saves change.
  const std::string longer = old_text + "\n" + api_key_login("ci", "ci-id", ci_secret);
  const std::string shorter =
      OTHER_LOGIN + "\n" + oauth_login() + "\n" + api_key_login("ci", "ci-id", "ci-key");
  enum Sync : std::uint8_t { Grown, Written, Cut };
  const char* const sync_names[] = {"the growth's sync", "the write's sync", "the cut's sync"};
  struct Saving {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::map<Sync, int> syncs;  // the save's syncs on the file, counted from 1
    std::function<void(const std::string&)> changed;  // the change is in the text
  } const savings[] = {
      {"a save that grows the file",
       {"--profile", "third", "auth", "login", "--with-token"},
       {{"QUORVANTA_API_KEY", "key-3:" + third_secret}},
       {{Grown, 1}, {Written, 2}},
       [&](const std::string& text) { EXPECT_THAT(text, HasSubstr(third_secret)); }},
      {"a save that shrinks the file",
       {"auth", "logout"},
       {},
       {{Written, 1}, {Cut, 2}},
       [&](const std::string& text) { EXPECT_THAT(text, Not(HasSubstr(REFRESH_TOKEN))); }},
      {"a save that keeps the file's length",
       {"--profile", "other", "auth", "login", "--with-token"},
       {{"QUORVANTA_API_KEY", "other-id:" + other_secret}},
       {{Written, 1}},
       [&](const std::string& text) {
         EXPECT_THAT(text, HasSubstr(other_secret));
         EXPECT_THAT(text, Not(HasSubstr(OTHER_SECRET)));
       }},
  };
  std::map<std::string, std::string> new_texts;
  for (const auto& saving : savings) {
    write_file(outside, old_text);
    ::chmod(outside.c_str(), 0600);
    RunResult plain = run_mounted(bind, saving.args, saving.env);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    new_texts[saving.name] = read_file(outside);
    ASSERT_LT(shorter.size(), std::min(old_text.size(), new_texts[saving.name].size()));
    ASSERT_GT(longer.size(), new_texts[saving.name].size());
  }
  ASSERT_GT(new_texts[savings[0].name].size(), old_text.size());
  ASSERT_LT(new_texts[savings[1].name].size(), old_text.size());
  ASSERT_EQ(new_texts[savings[2].name].size(), old_text.size());

  struct Case {
    std::string name;
    const Saving& saving;
    std::vector<std::string> injected;
    const std::string& users_text;
    std::string before_copy;  // what the file reads as when the user copies
    bool saved;
  };
  std::vector<Case> cases;
  for (const auto& saving : savings) {
    for (const auto& [sync, nth] : saving.syncs) {
      for (const std::string* copy : {&longer, &shorter}) {
        cases.push_back({std::string(saving.name) + ", " +
                             (copy == &longer ? "a longer" : "a shorter") + " text copied after " +
                             sync_names[sync],
                         saving,
                         {"inject=fsync:signal=STOP:when=" + std::to_string(nth)},
                         *copy,
                         sync == Grown ? old_text : new_texts[saving.name],
                         true});
      }
    }
  }
  cases.push_back({"a save whose sync failed, stopped as it put the old text back",
                   savings[1],
                   {"inject=fsync:error=EIO:when=1", "inject=write:signal=STOP:when=2"},
                   longer,
                   old_text,
                   false});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(outside, old_text);
    ::chmod(outside.c_str(), 0600);
    write_file(users, c.users_text);

    auto env = c.saving.env;
    env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under a tracer
    std::vector<std::string> tracer = {
        "strace", "-f", "-qq", "-s", "0", "-o", trace.string(), "-P", credentials_file().string()};
    for (const std::string& inject : c.injected) {
      tracer.push_back("-e");
      tracer.push_back(inject);
    }
    fs::remove(trace);
    auto saving = start_mounted(bind, c.saving.args, env, tracer);
    const auto [stopped, copied, r] = copy_during_save(*saving, trace, users, outside, [&] {
      EXPECT_EQ(as_read(read_file(outside)), as_read(c.before_copy));
    });
    ASSERT_TRUE(stopped) << read_file(trace);
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    const std::string now = read_file(outside);
    if (c.saved) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_THAT(now, HasSubstr("client_id = \"ci-id\""));
      c.saving.changed(now);
    } else {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_THAT(
          r.err, HasSubstr("cannot write " + credentials_file().string() + ": Input/output error"));
      EXPECT_EQ(now, c.users_text);
    }
    RunResult status = run_mounted(bind, {"--profile", "ci", "auth", "status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
  }
}

// A user's copy that the save's change cannot be made on is kept as the user
// wrote it, and the command says which login was not stored: a copy that
// does not parse fails a login; a copy that holds another login of the
// profile than the one a renewal started from keeps the renewal's answer out,
// and the renewal goes on with its token, saying so once. A change of
// config.toml is not made again on a copy: it fails, and the copy stays.
TEST_F(MountedStoreTest, AUsersCopyTheChangeCannotBeMadeOnIsKeptAndTold) {
  REQUIRE_MOUNT_NAMESPACE();
  REQUIRE_STRACE();
  const fs::path host = home_.root() / "host";
  const fs::path backup = home_.root() / "backup";
  fs::create_directories(host);
  fs::create_directories(backup);
  const fs::path trace = home_.root() / "trace";
  identity_.answer_client_credentials(
      FakeResponse::json(200, json{{"access_token", access_token_}, {"expires_in", 3600}}.dump()));
  const std::string third_secret = "s3cr3t-" + std::string(300, 'k');
  add_secret(third_secret);
  const auto kept = [](const fs::path& place) {
    return "cannot write " + place.string() +
           ": another program wrote it during this save, and what it wrote was kept: ";
  };
  const std::string credentials = OTHER_LOGIN + "\n" + oauth_login();
  struct Case {
    const char* name;
    fs::path place;
    std::string old_text;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string users_text;
    int exit_code;
    std::string err;
  } const cases[] = {
      {"a login, over a copy that does not parse",
       credentials_file(),
       credentials,
       {"--profile", "third", "auth", "login", "--with-token"},
       {{"QUORVANTA_API_KEY", "key-3:" + third_secret}},
       OTHER_LOGIN + "[credentials.prod\n",
       1,
       "error: " + kept(credentials_file()) +
           "the login of profile 'third' was not stored, as that text does not parse\n"},
      {"a renewal, over a copy with another login of the profile",
       credentials_file(),
       credentials,
       {"auth", "whoami"},
       {},
       OTHER_LOGIN + "\n" + api_key_login(),
       0,
       "warning: could not store the rotated refresh token: " + kept(credentials_file()) +
           "the login of profile 'prod' was not stored, as that text holds another login of "
           "that profile\n"},
      {"a change of config.toml",
       config_file(),
       "[profiles.prod]\nproject = \"p\"\n",
       {"project", "use", std::string(200, 'p')},
       {},
       "[profiles.prod]\nproject = \"the user's\"\n",
       1,
       "error: " + kept(config_file()) + "this command's change was not made on it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path outside = host / c.place.filename();
    const fs::path users = backup / c.place.filename();
    const std::string bind = "mount --bind " + quoted(outside) + " " + quoted(c.place);
    if (!fs::exists(c.place)) write_file(c.place, "");  // where the file is mounted
    write_file(outside, c.old_text);
    ::chmod(outside.c_str(), 0600);
    write_file(users, c.users_text);
    cache_token(access_token_, -10);
    identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600);
    auto env = c.env;
    env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under a tracer
    fs::remove(trace);
    // Every save here grows the file: stopped after the sync of the write of its text.
    auto saving = start_mounted(bind, c.args, env,
                                {"strace", "-f", "-qq", "-s", "0", "-o", trace.string(), "-P",
                                 c.place.string(), "-e", "inject=fsync:signal=STOP:when=2"});
    const auto [stopped, copied, r] = copy_during_save(*saving, trace, users, outside);
    ASSERT_TRUE(stopped) << read_file(trace);
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(outside), c.users_text);
  }
}

// In a home: a renewal has its request out (stopped with it, as Ctrl-Z does),
// so a logout of another profile meanwhile writes credentials.toml where it
// stands, and the user copies a longer text over it right after that save's
// sync. The logout is made on the user's text, and the renewal, going on,
// stores its answer there: the file parses and holds the user's login, the
// rotated one, and not the one logged out.
TEST_F(MountedStoreTest, AUsersCopyBesideARenewalInAHomeKeepsEveryChange) {
  REQUIRE_STRACE();
  const fs::path users = home_.root() / "backup" / "credentials.toml";
  const fs::path trace = home_.root() / "trace";
  fs::create_directories(users.parent_path());
  const std::string old_text = OTHER_LOGIN + "\n" + oauth_login();
  write_file(credentials_file(), old_text);
  ::chmod(credentials_file().c_str(), 0600);
  write_file(users, old_text + "\n" + api_key_login("ci", "ci-id", "ci-key"));
  cache_token(access_token_, -10);
  const StopWithRequestOut stop;
  const auto [fresh, rotated] = answer_rotated(stop);
  auto renewing = start({"auth", "whoami"});
  ASSERT_TRUE(stop.stopped(*renewing)) << renewing->err();

  // The logout shrinks the file: its first sync is the one after its write.
  auto logging_out = start_mounted(
      "true", {"--profile", "other", "auth", "logout"}, {{"ASAN_OPTIONS", "detect_leaks=0"}},
      {"strace", "-f", "-qq", "-s", "0", "-o", trace.string(), "-P", credentials_file().string(),
       "-e", "inject=fsync:signal=STOP:when=1"});
  const auto [stopped, copied, out] =
      copy_during_save(*logging_out, trace, users, credentials_file());
  renewing->signal(SIGCONT);
  const RunResult renewed = renewing->wait();
  expect_no_leak(renewed.out + renewed.err);
  ASSERT_TRUE(stopped) << read_file(trace);
  ASSERT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(renewed.exit_code, 0) << renewed.err;
  EXPECT_EQ(renewed.err, "");
  const std::string now = read_file(credentials_file());
  EXPECT_THAT(now, HasSubstr("client_id = \"ci-id\""));
  EXPECT_THAT(now, HasSubstr("refresh_token = \"" + rotated + "\"\n"));
  EXPECT_THAT(now, Not(HasSubstr(OTHER_SECRET)));
  RunResult status = run({"--profile", "ci", "auth", "status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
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
  // The one slowed takes each lock on config.toml itself a second late, a
  // flock or a byte-range lock (fcntl) alike: its first read, the range that
  // reaches every mount, its read under that and its write each wait a
  // second, and the other comes after that read, before that write.
  const std::vector<std::string> slowed = {"strace",
                                           "-f",
                                           "-qq",
                                           "-o",
                                           "/dev/null",
                                           "-P",
                                           config_file().string(),
                                           "-e",
                                           "inject=flock,fcntl:delay_enter=1000000"};
  for (const bool slow : {false, true}) {
    for (int round = 0; round < (slow ? 1 : 10); ++round) {
      SCOPED_TRACE((slow ? "slowed, round " : "round ") + std::to_string(round));
      write_file(host / "config.toml", "[profiles.prod]\nproject = \"old\"\n");
      const auto [a, b] =
          slow ? together(binds, use, set_url, std::chrono::milliseconds(3600), slowed)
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

// The words that run quorvanta under run_mounted with flock as the Linux NFS
// and SMB clients make it: a byte-range lock over the whole file, owned by
// the open file description (flock_as_ranges.c, preloaded). The preload
// comes before the sanitizers' runtime, which is told not to mind.
std::vector<std::string> with_flock_as_ranges(const std::map<std::string, std::string>& env) {
  const auto asan = env.find("ASAN_OPTIONS");
  const std::string options = asan == env.end() || asan->second.empty() ? "" : asan->second + ":";
  return {"env", std::string("LD_PRELOAD=") + QUORVANTA_FLOCK_AS_RANGES,
          "ASAN_OPTIONS=" + options + "verify_asan_link_order=0"};
}

// Where flock is a byte-range lock (NFS, SMB), it meets every byte-range
// lock on the file, the command's own on another open file description
// included. The main commands still never wait for themselves: on
// config.toml and credentials.toml mounted on their own, as a container
// mounts the host's, and in a plain home alike, each finishes at once and
// leaves its files as it should.
TEST_F(MountedStoreTest, LocksWorkWhereFlockIsAByteRangeLock) {
  REQUIRE_MOUNT_NAMESPACE();
  const std::vector<std::string> preloaded = with_flock_as_ranges(env());
  {
    // The preload is in force: under it, a shared flock meets a byte-range
    // lock far past the file's text.
    const fs::path probe = home_.root() / "probe.lock";
    write_file(probe, "");
    const int fd = ::open(probe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(take_byte(fd, off_t{1} << 40, F_WRLCK));
    RunOptions shared;
    shared.argv = {"flock", "-s", "-n", probe.string(), "true"};
    shared.env = {{"LD_PRELOAD", QUORVANTA_FLOCK_AS_RANGES}};
    const RunResult r = run_process(shared);
    ::close(fd);
    ASSERT_EQ(r.exit_code, 1) << "the preload is not in force (flock exited with " << r.exit_code
                              << "): " << r.err;
  }

  const fs::path host = home_.root() / "host";
  fs::create_directories(host);
  const std::string bind = "mount --bind " + quoted(host / "config.toml") + " " +
                           quoted(config_file()) + " && mount --bind " +
                           quoted(host / "credentials.toml") + " " + quoted(credentials_file());
  const std::string old_config = "[profiles.prod]\nproject = \"old\"\n";
  const std::string old_credentials = OTHER_LOGIN + "\n" + oauth_login();
  const auto kept = [&] { return old_credentials; };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool renews;  // the cached token has expired
    std::string shown;
    // config.toml and credentials.toml after the command, as read; the
    // refresh token a renewal stored is known only then.
    std::string config;
    std::function<std::string()> credentials;
    bool token_cached;
  } cases[] = {
      {"a change of config.toml",
       {"-o", "json", "project", "use", "p"},
       false,
       "\"project\": \"p\"",
       "[profiles.prod]\nproject = \"p\"\n",
       kept,
       true},
      {"a renewal",
       {"-o", "json", "auth", "whoami"},
       true,
       "\"id\": \"u-1\"",
       old_config,
       [&] {
         return OTHER_LOGIN +
                "\n[credentials.prod]\nkind = \"oauth\"\nclient_id = \"fim_cpqpffudz\"\n" +
                stored_refresh_token_line() + "org_id = \"org-1\"\n";
       },
       true},
      {"a logout",
       {"-o", "json", "auth", "logout"},
       false,
       "\"logged_out\": true",
       old_config,
       [&] { return OTHER_LOGIN; },
       false},
      {"a read of config.toml",
       {"-o", "json", "config", "show"},
       false,
       "\"default_project\": \"old\"",
       old_config,
       kept,
       true},
      {"a read of credentials.toml",
       {"-o", "json", "auth", "status"},
       false,
       "\"logged_in\": true",
       old_config,
       kept,
       true},
  };
  for (const bool mounted : {false, true}) {
    const fs::path config = mounted ? host / "config.toml" : config_file();
    const fs::path credentials = mounted ? host / "credentials.toml" : credentials_file();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mounted ? ", mounted" : ", in a plain home"));
      if (mounted) {
        // Where the host's files are mounted.
        write_file(config_file(), "");
        write_file(credentials_file(), "");
      }
      write_file(config, old_config);
      write_file(credentials, old_credentials);
      ::chmod(credentials.c_str(), 0600);
      cache_token(access_token_, c.renews ? -10 : 3600);
      identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600);
      const std::size_t before = refreshes();

      // A namespace with nothing mounted in it is a plain home.
      RunResult r = run_mounted(mounted ? bind : "true", c.args, {}, preloaded);
      // A command that waits for its own lock fails after the wait, as
      // "locked by another process".
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_THAT(r.out, HasSubstr(c.shown));
      EXPECT_EQ(as_read(read_file(config)), as_read(c.config));
      EXPECT_EQ(as_read(read_file(credentials)), as_read(c.credentials()));
      EXPECT_EQ(refreshes(), before + (c.renews ? 1 : 0));
      if (c.token_cached) {
        const json cached = json::parse(read_file(token_file()), nullptr, false);
        EXPECT_GT(cached.is_object() ? cached.value("expires_at", std::int64_t{0}) : 0,
                  now_seconds() + 600)
            << "no good token is cached: " << read_file(token_file());
      } else {
        EXPECT_FALSE(fs::exists(token_file()));
      }
    }
  }
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
}

// A host that runs quorvanta saves its own credentials.toml by a rename, and
// a container mounts that file alone. A save of the host's while the
// container's renewal has its request out writes the file where it stands:
// the container's rotated login reaches the file the host names, and the
// host's change is kept too. A container that starts while the host's rename
// is under way waits for it, then finds its file replaced and sends nothing.
// With no delay of anyone's making, no login is lost and no spent refresh
// token is sent.
TEST_F(MountedStoreTest, AHostSavingBesideItsContainersLosesNoLogin) {
  REQUIRE_MOUNT_NAMESPACE();
  REQUIRE_STRACE();
  const TempHome host;
  auto host_env = host.env();
  host_env.erase("PATH");
  fs::create_directories(host.config_dir());
  const fs::path shared = host.config_dir() / "credentials.toml";
  const std::string bind = "mount --bind " + quoted(shared) + " " + quoted(credentials_file());
  const std::vector<std::string> host_logout = {"--profile", "k0", "auth", "logout", "-q"};
  const std::string replaced = credentials_file().string() +
                               " was replaced or removed where it is mounted from, and its refresh "
                               "token may have been spent there; nothing was sent: start the "
                               "container again, or mount the folder that holds it rather than "
                               "the file\n";
  const auto reset = [&](int delay_ms) {
    write_file(shared, oauth_login() + api_key_login("k0"));
    ::chmod(shared.c_str(), 0600);
    cache_token(access_token_, -10);
    identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600, delay_ms);
  };
  const auto host_kept_its_change = [&] {
    const std::string text = read_file(shared);
    EXPECT_THAT(text, HasSubstr(stored_refresh_token_line()));
    EXPECT_THAT(text, Not(HasSubstr("k0")));
  };

  {
    SCOPED_TRACE("a host's save while the container's request is out");
    reset(1000);
    const std::size_t before = refreshes();
    RunResult container;
    std::thread renewing([&] { container = run_mounted(bind, {"auth", "whoami"}); });
    EXPECT_TRUE(eventually([&] { return refreshes() > before; }));
    RunResult saved = run(host_logout, host_env);
    renewing.join();
    EXPECT_EQ(container.exit_code, 0) << container.err;
    EXPECT_EQ(container.err, "");
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    host_kept_its_change();
    EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
  }

  {
    SCOPED_TRACE("a container that starts while the host's rename is under way");
    reset(0);
    const std::size_t before = refreshes();
    // The host's rename comes two seconds after its temporary file.
    const std::vector<std::string> slowed = {
        "strace",
        "-f",
        "-qq",
        "-o",
        "/dev/null",
        "-e",
        "inject=rename,renameat,renameat2:delay_enter=2000000"};
    auto traced = host_env;
    traced["ASAN_OPTIONS"] = "detect_leaks=0";
    RunResult saved;
    std::thread saving([&] { saved = run_mounted("true", host_logout, traced, slowed); });
    const bool renaming = eventually([&] {
      for (const auto& entry : fs::directory_iterator(host.config_dir())) {
        if (entry.path().filename().string().starts_with(".credentials.toml.quorvanta-tmp-")) {
          return true;
        }
      }
      return false;
    });
    RunResult container = run_mounted(bind, {"auth", "whoami"});
    saving.join();
    ASSERT_TRUE(renaming);
    EXPECT_EQ(saved.exit_code, 0) << saved.err;
    EXPECT_EQ(container.exit_code, 1);
    EXPECT_THAT(container.err, EndsWith("error: " + replaced));
    EXPECT_EQ(refreshes(), before);
    EXPECT_THAT(read_file(shared), HasSubstr("refresh_token = \"" + std::string(REFRESH_TOKEN)));
  }

  {
    SCOPED_TRACE("a host that saves in a loop");
    reset(200);
    const std::size_t before = refreshes();
    std::atomic<bool> done{false};
    std::thread saving([&] {
      while (!done) {
        RunResult saved = run(host_logout, host_env);
        EXPECT_EQ(saved.exit_code, 0) << saved.err;
      }
    });
    std::size_t renewed = 0;
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(round);
      cache_token(access_token_, -10);
      RunResult container = run_mounted(bind, {"auth", "whoami"});
      if (container.exit_code == 0) {
        ++renewed;
        EXPECT_EQ(container.err, "");
      } else {
        EXPECT_EQ(container.exit_code, 1);
        EXPECT_THAT(container.err, EndsWith("error: " + replaced));
      }
    }
    done = true;
    saving.join();
    EXPECT_EQ(refreshes() - before, renewed);
    EXPECT_THAT(read_file(shared), HasSubstr(stored_refresh_token_line()));
    EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
  }
}

// The credentials.toml entry of a browser login of profile `profile`.
std::string oauth_entry(const std::string& profile, const std::string& refresh_token) {
  return "[credentials." + profile + "]\nkind = \"oauth\"\nclient_id = \"fim_cpqpffudz\"\n" +
         "refresh_token = \"" + refresh_token + "\"\norg_id = \"org-1\"\n";
}

// A host beside containers that mount its credentials.toml alone: `prod`,
// the containers' profile, rotates with answers `container_delay_ms` late;
// `other`, the host's own, rotates at once. The host's token of `other` has
// expired.
class HostBesideContainersTest : public MountedStoreTest {
 protected:
  static constexpr const char* OTHER_FIRST = "rt-other-s3cr3t";

  void SetUp() override {
    host_env_ = host_.env();
    host_env_.erase("PATH");
    fs::create_directories(host_.config_dir());
    fs::create_directories(host_.cache_dir());
    add_secret(OTHER_FIRST);
  }

  void start(int container_delay_ms) {
    const std::string other_access = fake_jwt(R"({"org":"org-1","chain":"first"})");
    identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600, container_delay_ms);
    identity_.also_rotate_strictly(OTHER_FIRST, other_access, 3600);
    write_file(shared(), oauth_login() + "\n" + oauth_entry("other", OTHER_FIRST) + "\n" +
                             api_key_login("k0"));
    ::chmod(shared().c_str(), 0600);
    cache_token(access_token_, -10);
    expire_host_token();
  }

  void expire_host_token() {
    write_file(host_.cache_dir() / "other.token",
               cached_token_text("expired", now_seconds() - 10, ORG, "openid"));
  }

  fs::path shared() const { return host_.config_dir() / "credentials.toml"; }
  std::string bind(const fs::path& place) const {
    return "mount --bind " + quoted(shared()) + " " + quoted(place);
  }

  // A host command, which must end at once, with no wait to tell and no
  // warning: before, a host's save waited up to 65 seconds for a container's
  // answer, and then failed.
  void expect_unhindered(const std::vector<std::string>& args) {
    const auto started = std::chrono::steady_clock::now();
    RunResult r = run(args, host_env_);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("waiting for")));
    EXPECT_THAT(r.err, Not(HasSubstr("warning")));
    EXPECT_LT(took, std::chrono::seconds(30));
  }

  // The host renews prod in the background, into `renewal`: returned once
  // its request is out.
  std::thread renew_on_the_host(RunResult& renewal) {
    write_file(host_.cache_dir() / "prod.token",
               cached_token_text("expired", now_seconds() - 10, ORG, "openid"));
    std::thread renewing([this, &renewal] { renewal = run({"auth", "whoami"}, host_env_); });
    EXPECT_TRUE(eventually([&] { return refreshes() == 1; }));
    return renewing;
  }

  // Every login stored is the one the identity service takes next.
  void expect_every_login_live() {
    const std::string text = read_file(shared());
    EXPECT_THAT(text, HasSubstr(stored_refresh_token_line()));
    EXPECT_THAT(text, HasSubstr("refresh_token = \"" +
                                identity_.current_refresh_token(OTHER_FIRST) + "\"\n"));
    EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
  }

  const TempHome host_;
  std::map<std::string, std::string> host_env_;
};

// A container stopped while its renewal's request is out (a paused
// container, Ctrl-Z) keeps that request out as long as it is stopped. The
// host's renewal of another profile, its logout and its switch go on beside
// it without waiting, writing the file where it stands; once the container
// goes on, its answer is stored in the file the host names. Every login is
// then live, and no spent refresh token was sent.
TEST_F(HostBesideContainersTest, AStoppedContainerKeepsNoHostCommandWaiting) {
  REQUIRE_MOUNT_NAMESPACE();
  start(1000);
  auto container = start_mounted(bind(credentials_file()), {"auth", "whoami"});
  ASSERT_TRUE(eventually([&] { return refreshes() == 1; }));
  container->signal(SIGSTOP);
  const struct {
    const char* name;
    std::vector<std::string> args;
  } rows[] = {
      {"a renewal of another profile", {"--profile", "other", "auth", "whoami"}},
      {"a logout", {"--profile", "k0", "auth", "logout", "-q"}},
      {"a switch", {"--profile", "other", "org", "switch", "org-2"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    expect_unhindered(row.args);
  }
  container->signal(SIGCONT);
  const RunResult stopped = container->wait();
  expect_no_leak(stopped.out + stopped.err);
  EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
  EXPECT_EQ(stopped.err, "");
  expect_every_login_live();
  EXPECT_THAT(read_file(shared()), Not(HasSubstr("k0")));

  // Live indeed: each renews once more.
  expire_host_token();
  expect_unhindered({"--profile", "other", "auth", "whoami"});
  cache_token(access_token_, -10);
  RunResult again = run_mounted(bind(credentials_file()), {"auth", "whoami"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  expect_every_login_live();
}

// Two containers renew one profile in loops, with answers a second late, so
// that one of them nearly always has a request out, while the host renews
// its own profile again and again: no host renewal waits, and no login is
// lost. A container whose mount the host's rename replaced just before it
// looked sends nothing and says so.
TEST_F(HostBesideContainersTest, ContainersRenewingAllTheTimeNeverHoldTheHostUp) {
  REQUIRE_MOUNT_NAMESPACE();
  start(1000);
  const TempHome second;
  auto second_env = second.env();
  second_env.erase("PATH");
  const fs::path second_place = second.config_dir() / "credentials.toml";
  fs::create_directories(second.config_dir());
  fs::create_directories(second.cache_dir());
  write_file(second_place, "");
  const std::string replaced = " was replaced or removed where it is mounted from";
  std::atomic<bool> done{false};
  const auto renewing = [&](const fs::path& place, const fs::path& cache,
                            const std::map<std::string, std::string>& home) {
    while (!done) {
      write_file(cache, cached_token_text(access_token_, now_seconds() - 10, ORG, "openid"));
      RunResult r = run_mounted(bind(place), {"auth", "whoami"}, home);
      if (r.exit_code != 0) {
        EXPECT_THAT(r.err, HasSubstr(replaced));
      }
    }
  };
  std::thread first(renewing, credentials_file(), token_file(),
                    std::map<std::string, std::string>{});
  std::thread other(renewing, second_place, second.cache_dir() / "prod.token", second_env);
  ASSERT_TRUE(eventually([&] { return refreshes() >= 2; }));
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    expire_host_token();
    expect_unhindered({"--profile", "other", "auth", "whoami"});
  }
  done = true;
  first.join();
  other.join();
  expect_every_login_live();
}

// The host renews prod, its answer two seconds late; meanwhile it logs
// another profile out; then a container renews prod on a fresh mount of the
// file. The logout leaves the file where it stands while the host's request
// is out, so the container meets the host's session lock, and then finds the
// file the host renamed on storing its answer: it sends nothing, and no
// spent refresh token is sent.
TEST_F(HostBesideContainersTest, ARenewalBesideAHostsRenewalNeverSendsWhatTheHostSpends) {
  REQUIRE_MOUNT_NAMESPACE();
  start(2000);
  RunResult renewal;
  std::thread renewing = renew_on_the_host(renewal);
  expect_unhindered({"--profile", "k0", "auth", "logout", "-q"});
  RunResult container = run_mounted(bind(credentials_file()), {"auth", "whoami"});
  renewing.join();
  EXPECT_EQ(renewal.exit_code, 0) << renewal.err;
  if (container.exit_code != 0) {
    EXPECT_EQ(container.exit_code, 1);
    EXPECT_THAT(container.err,
                HasSubstr(" was replaced or removed where it is mounted from, and its refresh "
                          "token may have been spent there; nothing was sent"));
  }
  EXPECT_EQ(identity_.reused_refresh_tokens(), 0);
  EXPECT_THAT(read_file(shared()), HasSubstr(stored_refresh_token_line()));
  EXPECT_THAT(read_file(shared()), Not(HasSubstr("k0")));
}

// The host renews prod, its answer two seconds late; meanwhile it logs
// another profile out, and that save's disk takes eight seconds for each
// sync. The renewal's answer waits for the save as long as it takes and is
// stored: the login is live. Reads of the file beside the slow save go on at
// once: the save keeps readers out only while it writes, never while the
// disk syncs.
TEST_F(HostBesideContainersTest, AnAnswerIsStoredHoweverSlowAnotherCommandsSave) {
  REQUIRE_MOUNT_NAMESPACE();
  REQUIRE_STRACE();
  start(2000);
  RunResult renewal;
  std::thread renewing = renew_on_the_host(renewal);
  auto slow_env = host_env_;
  // LeakSanitizer cannot run under a tracer.
  slow_env["ASAN_OPTIONS"] = "detect_leaks=0";
  RunResult logout;
  std::thread logging_out([&] {
    logout = run_mounted("true", {"--profile", "k0", "auth", "logout", "-q"}, slow_env,
                         {"strace", "-f", "-qq", "-o", "/dev/null", "-P", shared().string(), "-e",
                          "inject=fsync:delay_enter=8000000"});
  });
  // Written, and syncing.
  ASSERT_TRUE(eventually([&] { return read_file(shared()).find("k0") == std::string::npos; }));
  RunResult read = run({"--profile", "other", "auth", "status"}, host_env_);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_THAT(read.err, Not(HasSubstr("waiting for")));
  logging_out.join();
  renewing.join();
  EXPECT_EQ(logout.exit_code, 0) << logout.err;
  EXPECT_EQ(renewal.exit_code, 0) << renewal.err;
  EXPECT_THAT(renewal.err, Not(HasSubstr("warning")));
  expect_every_login_live();
  EXPECT_THAT(read_file(shared()), Not(HasSubstr("k0")));
}

// Another program's flock of the mounted file, taken while a renewal's
// request is out and kept: the file's locks are byte-range locks of their
// own, which a flock does not meet on a local disk, so the renewal stores its
// answer at once, with nothing to say.
TEST_F(MountedStoreTest, AFlockOfTheMountedFileKeepsNoRenewalWaiting) {
  REQUIRE_MOUNT_NAMESPACE();
  const fs::path host = home_.root() / "host";
  fs::create_directories(host);
  const fs::path outside = host / "credentials.toml";
  write_file(outside, oauth_login());
  ::chmod(outside.c_str(), 0600);
  cache_token(access_token_, -10);
  identity_.rotate_strictly(REFRESH_TOKEN, access_token_, 3600, 1000);

  RunResult renewal;
  std::thread renewing([&] {
    renewal = run_mounted("mount --bind " + quoted(outside) + " " + quoted(credentials_file()),
                          {"auth", "whoami"});
  });
  const bool sent = eventually([&] { return refreshes() == 1; });
  const int user = ::open(outside.c_str(), O_RDONLY | O_CLOEXEC);
  const bool flocked = user >= 0 && ::flock(user, LOCK_EX) == 0;
  renewing.join();
  if (user >= 0) ::close(user);
  ASSERT_TRUE(sent && flocked);
  EXPECT_EQ(renewal.exit_code, 0) << renewal.err;
  EXPECT_EQ(renewal.err, "");
  EXPECT_THAT(read_file(outside), HasSubstr(stored_refresh_token_line()));
}

}  // namespace
}  // namespace quorvanta::test
