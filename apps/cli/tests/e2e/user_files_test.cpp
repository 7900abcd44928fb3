// The per-user files under attack, end to end: special files in their place,
// folders that others can write, parallel commands on one home, names that
// cannot be file names, secrets in a broken credentials file, failed writes.

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/handler_kit.hpp"
#include "support/pty.hpp"

namespace quorvanta::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// A browser login of `profile` holding `refresh_token`.
std::string oauth_login_with(const std::string& profile, const std::string& refresh_token) {
  return "[credentials." + profile +
         "]\nkind = \"oauth\"\nclient_id = \"fim_cpqpffudz\"\nrefresh_token = \"" + refresh_token +
         "\"\n";
}

// Runs every command at once, each in its own process, and waits for all.
std::vector<RunResult> run_cli_together(const TempHome& home,
                                        const std::vector<std::vector<std::string>>& commands,
                                        const std::map<std::string, std::string>& env) {
  std::vector<RunResult> results(commands.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = run_cli(home, commands[i], env); });
  }
  for (auto& t : threads) t.join();
  return results;
}

class UserFilesTest : public HandlerTest {
 protected:
  UserFilesTest() : HandlerTest(Start::SignedOut) {
    identity_.answer_client_credentials(
        FakeResponse::json(200, R"({"access_token":"at-s3cr3t","expires_in":3600})"));
    add_secret("at-s3cr3t");
    add_secret("s3cret-key");
  }
  fs::path credentials() const { return credentials_file(); }
  fs::path config() const { return config_file(); }
  void make_dirs() const {
    fs::create_directories(home_.config_dir());
    fs::create_directories(home_.cache_dir());
  }
  // The command was refused with `err` before anything was sent: the
  // identity service has the `sent` requests it had before it.
  void expect_refused_before_sending(const RunResult& r, const std::string& err,
                                     std::size_t sent) const {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(identity_.http().request_count(), sent);
  }
  // A fresh start for the next round of parallel commands.
  void empty_home() const {
    fs::remove_all(home_.config_dir());
    fs::remove_all(home_.cache_dir());
  }
};

// ---- special files -------------------------------------------------------------------

// A FIFO used to block every command in open(), a device to be read until
// memory ran out; a save replaced whatever the path pointed at. The devices
// are private nodes in the test's home: a fault must not reach the system's.
TEST_F(UserFilesTest, SpecialFilesAreRefusedWithoutWaitingOnThem) {
  make_dirs();
  const fs::path fifo = home_.root() / "fifo";
  const fs::path zero = home_.root() / "zero";
  const fs::path urandom = home_.root() / "urandom";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const bool devices = ::mknod(zero.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0 &&
                       ::mknod(urandom.c_str(), S_IFCHR | 0600, ::makedev(1, 9)) == 0;
  if (!devices && in_ci()) FAIL() << "cannot make device nodes";
  struct Case {
    const char* what;
    fs::path place;
    fs::path target;
    std::vector<std::string> args;
    std::map<std::string, std::string> extra;
    std::optional<std::string> input{};  // none: standard input is /dev/null, else a pipe
  };
  const Case cases[] = {
      {"config.toml to a FIFO", config(), fifo, {"config", "profile", "use", "dev"}, {}},
      // A link whose text names no file, but that the kernel follows to the
      // pipe of the command's standard input.
      {"config.toml to a descriptor of a pipe",
       config(),
       "/proc/self/fd/0",
       {"auth", "status"},
       {},
       ""},
      {"config.toml to a zero device", config(), zero, {"auth", "status"}, {}},
      {"credentials.toml to a FIFO on login",
       credentials(),
       fifo,
       {"auth", "login", "--with-token"},
       {{"QUORVANTA_API_KEY", "id:s3cret-key"}}},
      {"credentials.toml to a FIFO on logout", credentials(), fifo, {"auth", "logout"}, {}},
      {"token file to a random device", token_file(), urandom, {"auth", "whoami"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!fs::exists(c.target)) continue;  // no device nodes outside CI without root
    fs::create_symlink(c.target, c.place);
    RunResult r = run(c.args, c.extra, c.input);
    EXPECT_FALSE(r.timed_out);  // a read of the FIFO would wait for a writer forever
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: cannot read " + c.place.string() + ": not a regular file\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(fs::is_symlink(c.place));
    EXPECT_FALSE(fs::is_regular_file(c.target));
    fs::remove(c.place);
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// The user's name, or the uid where the user database has none.
std::string user_name_or_uid(uid_t uid) {
  const struct passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// What root is told of a file or folder of the user `uid`'s.
std::string whose_for_root(uid_t uid, const std::string& variable) {
  const struct passwd* entry = ::getpwuid(uid);
  const std::string whose = entry != nullptr
                                ? std::string(entry->pw_name) + " (uid " + std::to_string(uid) + ")"
                                : "uid " + std::to_string(uid);
  return "it belongs to " + whose +
         ", and root trusts only its own files: run the command as that user, or with a home of "
         "root's own (`sudo -H`, or " +
         variable + " set to a folder of root's)\n";
}

// Whether the process `pid` is stopped on its way into an open of
// "config.toml" for reading (not a walk's O_PATH look): what strace holds back.
bool held_opening_config(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream call(read_file(proc + "/syscall"));
  long number = -1;
  unsigned long dir = 0;
  unsigned long name = 0;
  unsigned long flags = 0;
  call >> number >> std::hex >> dir >> name >> flags;
  if (!call || number != 257 || (flags & O_PATH) != 0) return false;
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) return false;
  char text[12] = {};
  const bool read = ::pread(mem, text, sizeof text, static_cast<off_t>(name)) == sizeof text;
  ::close(mem);
  return read && std::string(text, sizeof text) == std::string("config.toml", sizeof text);
}

// The process whose HOME is `home` and that strace holds back on its open of
// config.toml; none while there is none.
std::optional<pid_t> held_in_open(const fs::path& home) {
  const std::string wanted = "HOME=" + home.string() + std::string(1, '\0');
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended meanwhile reads as empty.
    if (read_file(entry.path() / "environ").find(wanted) == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (held_opening_config(pid)) return pid;
  }
  return std::nullopt;
}

// config.toml swapped for a FIFO after it was looked at and before it was
// opened: the open (O_NONBLOCK) takes the FIFO, whose read would be an empty
// configuration; the file is looked at again once open, and refused. The
// open is held back by strace until the swap is made, and the run made again
// where the swap came too late.
TEST_F(UserFilesTest, AFileSwappedForAFifoWhileItIsOpenedIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading a process's memory needs root";
  make_dirs();
  const fs::path fifo = home_.root() / "fifo";
  RunOptions options;
  options.argv = {"strace",
                  "-f",
                  "-qq",
                  "-o",
                  "/dev/null",
                  "-P",
                  home_.config_dir().string(),
                  "-e",
                  "trace=openat",
                  "-e",
                  "inject=openat:delay_enter=3000000:when=2",
                  cli_binary(),
                  "config",
                  "show"};
  options.env = env();
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under a tracer
  bool in_time = false;
  while (!in_time) {
    fs::remove(fifo);
    write_file(config(), "[profiles.prod]\nproject = \"p-1\"\n");
    std::atomic<bool> ended = false;
    RunResult r;
    std::thread command([&] {
      r = run_process(options);
      ended = true;
    });
    std::optional<pid_t> held;
    EXPECT_TRUE(eventually([&] {
      held = held_in_open(home_.root());
      return held || ended;
    }));
    if (held) {
      ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      fs::rename(fifo, config());
      in_time = held_opening_config(*held);
    }
    command.join();
    if (!in_time) continue;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "error: cannot read " + config().string() + ": not a regular file\n");
    EXPECT_EQ(r.out, "");
  }
}

// ---- folders others can write ------------------------------------------------------------

// Another user who could write the cache folder plants the token file as a
// link to a file of the victim's; the next token save overwrote it.
TEST_F(UserFilesTest, CacheFolderOthersCanWriteIsRefusedBeforeAnythingIsTouched) {
  make_dirs();
  sign_in_api_key();
  const fs::path victim = home_.root() / "victim";
  write_file(victim, "precious\n");
  fs::create_symlink(victim, token_file());
  ASSERT_EQ(::chmod(home_.cache_dir().c_str(), 0777), 0);
  const std::string dir = home_.cache_dir().string();

  for (const auto& args :
       {std::vector<std::string>{"auth", "whoami"}, std::vector<std::string>{"auth", "refresh"},
        std::vector<std::string>{"auth", "status"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 1) << args[1];
    EXPECT_EQ(r.err, "error: unsafe permissions on " + dir +
                         ": writable by group or others (mode 0777); run `chmod go-w " + dir +
                         "`\n")
        << args[1];
  }
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_TRUE(fs::is_symlink(token_file()));
  EXPECT_EQ(identity_.http().request_count(), 0u);

  // The fix the message names makes the folder usable again; the link is the
  // user's own now and leads to the user's own file.
  ASSERT_EQ(::chmod(home_.cache_dir().c_str(), 0700), 0);
  fs::remove(token_file());
  identity_.http().on("GET", "/users/me", FakeResponse::json(200, R"({"id":"u-1"})"));
  RunResult fixed = run({"-o", "json", "auth", "whoami"});
  EXPECT_EQ(fixed.exit_code, 0) << fixed.err;
}

TEST_F(UserFilesTest, FolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  make_dirs();
  write_file(config(), "default_profile = \"dev\"\n");
  ASSERT_EQ(::chown(home_.config_dir().c_str(), 65534, 65534), 0);
  const std::string dir = home_.config_dir().string();
  RunResult r = run({"config", "profile", "use", "prod"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: unsafe permissions on " + dir +
                       ": owned by uid 65534, not by the current user (uid 0); " +
                       whose_for_root(65534, "XDG_CONFIG_HOME"));
  EXPECT_EQ(read_file(config()), "default_profile = \"dev\"\n");
}

// ---- links to files others can write ---------------------------------------------------------

// The private group of the user running the test where the system's own
// entries show it without the program's rule: root's group 0, "root", which
// lists no one. (APrivateGroupIsKnownByItsName shows the rule itself.)
std::optional<gid_t> own_private_group() {
  if (::geteuid() != 0) return std::nullopt;
  // No other account may have it as its primary group.
  bool alone = true;
  ::setpwent();
  while (const struct passwd* entry = ::getpwent()) {
    if (entry->pw_gid == 0 && entry->pw_uid != 0) alone = false;
  }
  ::endpwent();
  if (!alone) return std::nullopt;
  return 0;
}

// A group that may write a file or folder of the user's without being the
// user: one only root can give it. None where the test does not run as root.
std::optional<gid_t> shared_group() {
  if (::geteuid() == 0) return 65534;
  return std::nullopt;
}

// The tags of an ACL's entries that name a user or a group.
constexpr std::uint16_t ACL_USER = 0x02;
constexpr std::uint16_t ACL_GROUP = 0x08;

// Gives `path` an access ACL that names the user or group `id` (`tag`)
// beside its owner, group and others, with `perm` (rwx bits) for it, as
// `setfacl -m u:ID:PERM` (or g:) would: the group bits of the mode become the
// ACL's mask. With "system.posix_acl_default", a folder's default ACL alike
// (`setfacl -d -m`), which every file made in it inherits. False where the
// filesystem keeps no ACLs.
bool add_acl_entry(const fs::path& path, std::uint16_t tag, std::uint32_t id, unsigned perm,
                   const char* attribute = "system.posix_acl_access") {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const unsigned owner = (st.st_mode >> 6) & 7;
  const unsigned group = (st.st_mode >> 3) & 7;
  const unsigned other = st.st_mode & 7;
  std::string acl;
  const auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) acl += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const auto entry = [&](std::uint16_t tag, std::uint16_t bits, std::uint32_t id) {
    acl += static_cast<char>(tag & 0xff);
    acl += static_cast<char>(tag >> 8);
    acl += static_cast<char>(bits & 0xff);
    acl += static_cast<char>(bits >> 8);
    put32(id);
  };
  put32(2);  // the version
  entry(0x01, owner, 0xffffffff);
  if (tag == ACL_USER) entry(tag, perm, id);
  entry(0x04, group, 0xffffffff);
  if (tag == ACL_GROUP) entry(tag, perm, id);
  entry(0x10, group | perm, 0xffffffff);
  entry(0x20, other, 0xffffffff);
  return ::setxattr(path.c_str(), attribute, acl.data(), acl.size(), 0) == 0;
}

// A folder whose default ACL names another user gives every file made in it
// an access ACL of its own, made from the mode the file is made with (a
// save's temporary file: 0600, so the mask shuts that user out), whose mask
// the save's chmod to the file's kept mode then opens. The folder is 0775 in
// the user's private group and config.toml 0664, as umask 002 leaves them. A
// file saved carries its mode alone: no one else may write it, and the next
// command reads it.
TEST_F(UserFilesTest, AFileSavedInAFolderWithADefaultAclCarriesNoAclOfItsOwn) {
  const std::optional<gid_t> group = own_private_group();
  if (!group) GTEST_SKIP() << "the user's private group is known here only to root";
  make_dirs();
  write_file(config(), "[profiles.p0]\n\n[profiles.p1]\n");
  const std::pair<fs::path, mode_t> modes[] = {{home_.config_dir(), 0775}, {config(), 0664}};
  for (const auto& [path, mode] : modes) {
    ASSERT_EQ(::chown(path.c_str(), -1, *group), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  if (!add_acl_entry(home_.config_dir(), ACL_USER, 2002, 7, "system.posix_acl_default")) {
    GTEST_SKIP() << "the filesystem keeps no ACLs";
  }
  RunResult used = run({"config", "profile", "use", "p1"});
  ASSERT_EQ(used.exit_code, 0) << used.err;
  char acl[256];
  EXPECT_EQ(::getxattr(config().c_str(), "system.posix_acl_access", acl, sizeof acl), -1);
  EXPECT_EQ(errno, ENODATA);
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  RunResult shown = run({"config", "show"});
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_THAT(shown.out, HasSubstr("p1"));
}

// config.toml may be a link to a file elsewhere (a team's shared
// configuration, a dotfiles checkout, a package manager's per-user files).
// Whoever else could write that file, or any folder on its way, named the
// identity URL that `app list` sent the client secret to. Here the file names
// the fake identity service, which stands for theirs: a refusal sends it
// nothing. A group that may write is one the current user does not have to
// themselves (65534), unless the row is about the user's private group.
TEST_F(UserFilesTest, ALinkToAFileOthersCouldChangeIsRefusedBeforeAnythingIsSent) {
  make_dirs();
  sign_in_api_key();
  registry_.on("GET", "/api/deployments", FakeResponse::json(200, "[]"));
  const fs::path shared = home_.root() / "shared";
  const fs::path file = shared / "config.toml";
  const fs::path hops = home_.root() / "hops";
  const std::string me = std::to_string(::geteuid());
  const std::string text = "[profiles.prod]\nidentity_url = \"" + identity_.url() + "\"\n";
  const std::string link = " (linked from " + config().string() + "): ";
  const std::string or_replace = ", or replace the link by a file of your own\n";
  const auto roots_fix = [](uid_t uid) { return whose_for_root(uid, "XDG_CONFIG_HOME"); };
  // "unsafe permissions on DIR (the folder of DIR/ENTRY, linked from PATH): "
  const auto folder_of = [&](const fs::path& dir, const std::string& entry) {
    return "error: unsafe permissions on " + dir.string() + " (the folder of " +
           (dir / entry).string() + ", linked from " + config().string() + "): ";
  };
  const auto writable = [&](const fs::path& dir, const std::string& entry, const char* mode) {
    return folder_of(dir, entry) + "writable by group or others (mode " + mode +
           "); run `chmod go-w " + dir.string() + "`" + or_replace;
  };
  // A folder made with `mode`, given to `uid` and `gid` where they are not -1.
  const auto folder = [](const fs::path& dir, mode_t mode, uid_t uid = -1, gid_t gid = -1) {
    fs::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
  };
  const auto config_file = [&](const fs::path& at, mode_t mode, uid_t uid = -1, gid_t gid = -1) {
    write_file(at, text);
    ASSERT_EQ(::chown(at.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(at.c_str(), mode), 0);
  };
  const auto link_to = [&](const fs::path& target) { fs::create_symlink(target, config()); };
  // config.toml, private, in a private folder in `outer`, which is `owner`'s and made `mode`.
  const auto private_within = [&](const fs::path& outer, mode_t mode, uid_t owner) {
    config_file(outer / "private" / "config.toml", 0600);
    folder(outer / "private", 0700);
    folder(outer, mode, owner, owner);
    link_to(outer / "private" / "config.toml");
  };
  const gid_t own_group = own_private_group().value_or(-1);
  // What a row needs of the user running the test.
  enum class Needs : std::uint8_t { Nothing, Root, SharedGroup, PrivateGroup, Acl };
  const bool root = ::geteuid() == 0;
  const bool private_group = own_private_group().has_value();
  const gid_t group = shared_group().value_or(-1);
  // The configuration home (XDG_CONFIG_HOME) a row moves to, where it is not
  // the kit's: the login and config.toml go along.
  fs::path moved_to;
  fs::path home_at;  // HOME, where it is not the kit's
  const auto config_home_at = [&](const fs::path& real) {
    fs::create_directories(real / "quorvanta");
    ::chmod((real / "quorvanta").c_str(), 0700);
    fs::copy_file(credentials(), real / "quorvanta" / "credentials.toml");
    config_file(real / "quorvanta" / "config.toml", 0600);
  };
  // An ACL that names another user: refused where it may write.
  bool acls = true;
  const auto named_in_acl = [&](const fs::path& path, std::uint16_t tag = ACL_USER,
                                unsigned perm = 7) {
    acls = add_acl_entry(path, tag, 12345, perm);
  };
  const fs::path open = shared / "open";
  const fs::path kit_config = home_.config_dir();
  struct Case {
    const char* what;
    Needs needs;
    std::function<void()> lay_out;
    std::string err;  // empty: it works
  };
  const Case cases[] = {
      {"another user's file", Needs::Root,
       [&] {
         config_file(file, 0644, 12345, 12345);
         link_to(file);
       },
       "error: unsafe permissions on " + file.string() + link +
           "owned by uid 12345, not by the current user (uid " + me + "); " + roots_fix(12345)},
      {"a file its group can write", Needs::SharedGroup,
       [&] {
         config_file(file, 0664, -1, group);
         link_to(file);
       },
       "error: unsafe permissions on " + file.string() + link +
           "writable by group or others (mode 0664); run `chmod go-w " + file.string() + "`" +
           or_replace},
      {"a world-writable file in a world-writable folder", Needs::Nothing,
       [&] {
         folder(shared, 0777);
         config_file(file, 0666);
         link_to(file);
       },
       writable(shared, "config.toml", "0777")},
      {"a folder its group can write holding a private file", Needs::SharedGroup,
       [&] {
         folder(shared, 0775, -1, group);
         config_file(file, 0600);
         link_to(file);
       },
       writable(shared, "config.toml", "0775")},
      {"a private file through a link in a world-writable folder", Needs::Nothing,
       [&] {
         config_file(file, 0600);
         folder(hops, 0777);
         fs::create_symlink(file, hops / "link");
         link_to(hops / "link");
       },
       writable(hops, "link", "0777")},
      // A link in the middle of the way, to a private folder.
      {"a link in a world-writable folder on the way", Needs::Nothing,
       [&] {
         config_file(home_.root() / "private" / "config.toml", 0600);
         folder(home_.root() / "private", 0700);
         folder(shared / "ww", 0777);
         fs::create_symlink(home_.root() / "private", shared / "ww" / "lnk");
         link_to(shared / "ww" / "lnk" / "config.toml");
       },
       writable(shared / "ww", "lnk", "0777")},
      {"a private folder in a world-writable folder", Needs::Nothing,
       [&] { private_within(shared / "open", 0777, -1); },
       writable(shared / "open", "private", "0777")},
      {"a private folder in another user's folder", Needs::Root,
       [&] { private_within(shared / "theirs", 0755, 65534); },
       folder_of(shared / "theirs", "private") +
           "owned by uid 65534, not by the current user (uid " + me + "); " + roots_fix(65534)},
      {"the user's own private file", Needs::Nothing,
       [&] {
         config_file(file, 0600);
         link_to(file);
       },
       ""},
      // A package manager's per-user files: root's read-only file in root's
      // store, which its build group may write but only root may rename in.
      {"root's file in root's sticky store, through links in read-only folders", Needs::Root,
       [&] {
         const fs::path store = shared / "store";
         config_file(store / "pkg" / "config.toml", 0444, 0, 0);
         folder(store / "pkg", 0555, 0, 0);
         folder(store / "env", 0755, 0, 0);
         fs::create_symlink("../pkg/config.toml", store / "env" / "config.toml");
         folder(store / "env", 0555, 0, 0);
         folder(store, 01775, 0, 65534);
         link_to(store / "env" / "config.toml");
       },
       ""},
      {"a volume anyone may write, of sticky entries", Needs::Nothing,
       [&] {
         config_file(shared / "volume" / "config.toml", 0644);
         folder(shared / "volume", 01777);
         link_to(shared / "volume" / "config.toml");
       },
       ""},
      // A dotfiles checkout made under umask 002, in the user's private group.
      {"a checkout the user's private group can write", Needs::PrivateGroup,
       [&] {
         config_file(shared / "dotfiles" / "config.toml", 0664, -1, own_group);
         folder(shared / "dotfiles", 0775, -1, own_group);
         link_to(shared / "dotfiles" / "config.toml");
       },
       ""},
      // Nothing there yet: what comes is made in a folder anyone may swap it in.
      {"a missing file in a world-writable folder", Needs::Nothing,
       [&] {
         folder(open, 0777);
         link_to(open / "config.toml");
       },
       writable(open, "config.toml", "0777")},
      // ...but whoever may write the private group's file or folder through
      // an ACL is someone else.
      {"a private group's file whose ACL names another user", Needs::Acl,
       [&] {
         config_file(file, 0664, -1, own_group);
         named_in_acl(file);
         link_to(file);
       },
       "error: unsafe permissions on " + file.string() + link +
           "writable by the users or groups its ACL names (mode 0674); run `chmod go-w " +
           file.string() + "`" + or_replace},
      {"a private group's folder whose ACL names another user", Needs::Acl,
       [&] {
         folder(shared / "dotfiles", 0775, -1, own_group);
         config_file(shared / "dotfiles" / "config.toml", 0600);
         named_in_acl(shared / "dotfiles");
         link_to(shared / "dotfiles" / "config.toml");
       },
       folder_of(shared / "dotfiles", "config.toml") +
           "writable by the users or groups its ACL names (mode 0775); run `chmod go-w " +
           (shared / "dotfiles").string() + "`" + or_replace},
      {"a private group's folder whose ACL names another group", Needs::Acl,
       [&] {
         folder(shared / "dotfiles", 0775, -1, own_group);
         config_file(shared / "dotfiles" / "config.toml", 0600);
         named_in_acl(shared / "dotfiles", ACL_GROUP);
         link_to(shared / "dotfiles" / "config.toml");
       },
       folder_of(shared / "dotfiles", "config.toml") +
           "writable by the users or groups its ACL names (mode 0775); run `chmod go-w " +
           (shared / "dotfiles").string() + "`" + or_replace},
      // An entry that may only read lets no one else write.
      {"a private group's file whose ACL lets another user read", Needs::Acl,
       [&] {
         config_file(file, 0664, -1, own_group);
         named_in_acl(file, ACL_USER, 4);
         link_to(file);
       },
       ""},
      // The way to a file of no link is judged alike, from the top: the
      // configuration home (XDG_CONFIG_HOME) and every folder above it.
      {"the configuration home in a world-writable folder", Needs::Nothing,
       [&] {
         folder(open, 0777);
         config_home_at(open / "cfg");
         moved_to = open / "cfg";
       },
       "error: unsafe permissions on " + open.string() +
           ": writable by group or others (mode 0777); run `chmod go-w " + open.string() + "`\n"},
      // Above the home only the steps into its way are the system's.
      {"the configuration home beside the home in a world-writable folder", Needs::Nothing,
       [&] {
         folder(open, 0777);
         folder(open / "home", 0700);
         config_home_at(open / "cfg");
         moved_to = open / "cfg";
         home_at = open / "home";
       },
       "error: unsafe permissions on " + open.string() +
           ": writable by group or others (mode 0777); run `chmod go-w " + open.string() + "`\n"},
      // A HOME that is not a folder is no home: its folder is judged as any other.
      {"the configuration home beside a HOME that is a file in a world-writable folder",
       Needs::Nothing,
       [&] {
         folder(open, 0777);
         write_file(open / "home", "");
         config_home_at(open / "cfg");
         moved_to = open / "cfg";
         home_at = open / "home";
       },
       "error: unsafe permissions on " + open.string() +
           ": writable by group or others (mode 0777); run `chmod go-w " + open.string() + "`\n"},
      {"the configuration home world-writable", Needs::Nothing,
       [&] {
         config_home_at(shared / "cfg");
         folder(shared / "cfg", 0777);
         moved_to = shared / "cfg";
       },
       "error: unsafe permissions on " + (shared / "cfg").string() +
           ": writable by group or others (mode 0777); run `chmod go-w " +
           (shared / "cfg").string() + "`\n"},
      {"the configuration home a link into a world-writable folder", Needs::Nothing,
       [&] {
         folder(open, 0777);
         config_home_at(open / "cfg");
         fs::create_symlink(open / "cfg", shared / "lnk");
         moved_to = shared / "lnk";
       },
       "error: unsafe permissions on " + open.string() + " (the folder of " +
           (open / "cfg").string() + ", linked from " +
           (shared / "lnk" / "quorvanta" / "config.toml").string() +
           "): writable by group or others (mode 0777); run `chmod go-w " + open.string() +
           "`, or replace the link " + (shared / "lnk").string() + " by a folder of your own\n"},
      {"the configuration home a link to a private folder", Needs::Nothing,
       [&] {
         config_home_at(shared / "mine");
         folder(shared / "mine", 0700);
         fs::create_symlink(shared / "mine", shared / "lnk");
         moved_to = shared / "lnk";
       },
       ""},
      {"the configuration home in a sticky folder", Needs::Nothing,
       [&] {
         folder(open, 01777);
         config_home_at(open / "cfg");
         folder(open / "cfg", 0700);
         moved_to = open / "cfg";
       },
       ""},
      // The home folder is the system's to give, and not judged; whatever is
      // swapped in it is judged where the walk meets it.
      {"a home anyone may write", Needs::Nothing,
       [&] {
         config_file(config(), 0600);
         ASSERT_EQ(::chmod(home_.root().c_str(), 0777), 0);
       },
       ""},
      // GNU stow's folded link of a whole folder, from a private group's checkout.
      {"the configuration folder a link to a private group's folder", Needs::PrivateGroup,
       [&] {
         const fs::path dotfiles = shared / "dotfiles" / "quorvanta";
         fs::create_directories(dotfiles);
         fs::copy_file(credentials(), dotfiles / "credentials.toml");
         config_file(dotfiles / "config.toml", 0664, -1, own_group);
         folder(dotfiles, 0775, -1, own_group);
         folder(shared / "dotfiles", 0775, -1, own_group);
         fs::rename(kit_config, shared / "kept");
         fs::create_symlink(dotfiles, kit_config);
       },
       ""},
      // A volume of root's mounted as the configuration folder (a container's
      // secret): sticky, anyone may write, its entries root's or the user's.
      {"the configuration folder a sticky volume anyone may write", Needs::Root,
       [&] {
         config_file(config(), 0644, 0, 0);
         folder(kit_config, 01777, 0, 0);
       },
       ""},
  };
  bool skipped = false;
  const std::string login = read_file(credentials());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.needs == Needs::Root && !root) || (c.needs == Needs::SharedGroup && !shared_group()) ||
        ((c.needs == Needs::PrivateGroup || c.needs == Needs::Acl) && !private_group)) {
      skipped = true;
      continue;
    }
    ASSERT_EQ(::chmod(home_.root().c_str(), 0700), 0);
    for (const fs::path& made : {shared, hops, home_.root() / "private"}) fs::remove_all(made);
    fs::remove(config());
    fs::remove(token_file());
    if (fs::is_symlink(kit_config)) fs::remove(kit_config);
    fs::create_directories(kit_config);
    ASSERT_EQ(::chmod(kit_config.c_str(), 0700), 0);
    if (!fs::exists(credentials())) write_file(credentials(), login);
    moved_to.clear();
    home_at.clear();
    acls = true;
    folder(shared, 0755);
    c.lay_out();
    if (!acls) {
      skipped = true;
      continue;
    }
    const std::size_t sent = identity_.http().request_count();
    const std::size_t listed = registry_.request_count();
    // The kit's identity URL gives way to the one the file names.
    std::map<std::string, std::string> extra = {{"QUORVANTA_IDENTITY_URL", ""}};
    if (!moved_to.empty()) extra["XDG_CONFIG_HOME"] = moved_to.string();
    if (!home_at.empty()) extra["HOME"] = home_at.string();
    RunResult r = run({"app", "list"}, extra);
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(identity_.http().request_count(), sent + 1);
      EXPECT_EQ(registry_.request_count(), listed + 1);
    } else {
      expect_refused_before_sending(r, c.err, sent);
      EXPECT_EQ(registry_.request_count(), listed);
    }
  }
  ASSERT_EQ(::chmod(home_.root().c_str(), 0700), 0);
  if (skipped) {
    GTEST_SKIP() << "rows left out: giving files to others needs root, a group that may write "
                    "needs one that is not the user's alone, or the user's private group, and "
                    "an ACL a filesystem that keeps them";
  }
}

// A save through such a link would write the secrets where others could
// change or swap them: it is refused with the same message, and the file and
// its folder stay as they were.
TEST_F(UserFilesTest, ASaveThroughALinkToAFileOthersCouldChangeIsRefused) {
  const std::optional<gid_t> group = shared_group();
  if (!group) GTEST_SKIP() << "the user has no group to share a file with but a private one";
  make_dirs();
  const fs::path shared = home_.root() / "shared";
  struct Case {
    const char* what;
    fs::path place;
    std::vector<std::string> args;
    std::map<std::string, std::string> extra;
    std::size_t sent;  // requests to the identity service named by the environment
  };
  const Case cases[] = {
      {"config profile use", config(), {"config", "profile", "use", "dev"}, {}, 0},
      // The key given is checked with the identity service before it is stored.
      {"an API key's login",
       credentials(),
       {"auth", "login", "--with-token"},
       {{"QUORVANTA_API_KEY", "id:s3cret-key"}},
       1},
      {"a logout", credentials(), {"auth", "logout"}, {}, 0},
  };
  for (const auto& c : cases) {
    for (bool writable_file : {true, false}) {
      SCOPED_TRACE(std::string(c.what) +
                   (writable_file ? ", group-writable file" : ", group-writable folder"));
      const fs::path target = shared / c.place.filename();
      fs::remove_all(shared);
      fs::remove(config());
      fs::remove(credentials());
      const std::string text = "# shared\n";
      write_file(target, text);
      ASSERT_EQ(::chmod(target.c_str(), writable_file ? 0664 : 0600), 0);
      ASSERT_EQ(::chmod(shared.c_str(), writable_file ? 0755 : 0775), 0);
      const fs::path exposed = writable_file ? target : shared;
      ASSERT_EQ(::chown(exposed.c_str(), -1, *group), 0);
      fs::create_symlink(target, c.place);
      const std::string about = writable_file ? " (" : " (the folder of " + target.string() + ", ";
      const std::size_t before = identity_.http().request_count();
      RunResult r = run(c.args, c.extra);
      EXPECT_EQ(identity_.http().request_count(), before + c.sent);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, "error: unsafe permissions on " + exposed.string() + about + "linked from " +
                           c.place.string() + "): writable by group or others (mode " +
                           (writable_file ? "0664" : "0775") + "); run `chmod go-w " +
                           exposed.string() + "`, or replace the link by a file of your own\n");
      EXPECT_EQ(read_file(target), text);
      EXPECT_EQ(std::distance(fs::directory_iterator(shared), fs::directory_iterator()), 1);
      EXPECT_TRUE(fs::is_symlink(c.place));
    }
  }
}

// A private group's file whose ACL cannot be read may name anyone: it is
// refused as such, not taken for a file of no ACL. The read fails where the
// kernel is made to fail it.
TEST_F(UserFilesTest, AnAclThatCannotBeReadIsRefused) {
  const std::optional<gid_t> group = own_private_group();
  if (!group) GTEST_SKIP() << "needs the user's private group";
  make_dirs();
  sign_in_api_key();
  write_file(config(), "[profiles.prod]\n");
  ASSERT_EQ(::chown(config().c_str(), -1, *group), 0);
  ASSERT_EQ(::chmod(config().c_str(), 0664), 0);
  RunOptions options;
  options.argv = {"strace",
                  "-f",
                  "-qq",
                  "-o",
                  "/dev/null",
                  "-e",
                  "trace=getxattr,fgetxattr",
                  "-e",
                  "inject=getxattr,fgetxattr:error=EIO",
                  cli_binary(),
                  "config",
                  "show"};
  options.env = env();
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under a tracer
  RunResult r = run_process(options);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "error: unsafe permissions on " + config().string() +
                       ": writable by its group, and its ACL cannot be read (mode 0664); run "
                       "`chmod go-w " +
                       config().string() + "`\n");
  EXPECT_EQ(r.out, "");
}

// ---- a credentials.toml of root's ------------------------------------------------------------

// Whether every folder above `path` lets others through, and the file run.
bool others_may_run(const fs::path& path) {
  for (fs::path p = path; p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

// A user (uid 12345) whose files and folders are their own, with the
// program where they may run it: `args` run as that user, and what came out.
class AsAUser {
 public:
  static constexpr uid_t USER = 12345;
  explicit AsAUser(const fs::path& home) : home_(home) {
    program_ = cli_binary();
    if (!others_may_run(program_)) {
      program_ = home / "quorvanta";
      fs::copy_file(cli_binary(), program_, fs::copy_options::overwrite_existing);
    }
  }
  // Gives the home and everything in it to the user.
  void own_home() const {
    ASSERT_EQ(::chown(home_.c_str(), USER, USER), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home_)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), USER, USER), 0) << entry.path();
    }
  }
  RunOptions options(const std::vector<std::string>& args,
                     std::map<std::string, std::string> env) const {
    RunOptions options;
    options.argv = {"setpriv", "--reuid=" + std::to_string(USER), "--regid=" + std::to_string(USER),
                    "--clear-groups", program_.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = std::move(env);
    return options;
  }

 private:
  fs::path home_;
  fs::path program_;
};

// A renewal whose answer could not be stored is refused before its refresh
// token is sent, saying what to do; the login stays. Another command has a
// request out on credentials.toml, so that a save would write it where it
// stands, as the user, who may read it:
// - of root's in the user's folder (left by a command run with sudo);
// - of root's, read-only, linked from a store of root's (provisioned logins);
// - the user's own, read-only, behind a link: the check looks where the link
//   leads, as the save would.
TEST_F(UserFilesTest, ACredentialsFileTheUserCannotWriteIsRefusedBeforeARenewalIsSent) {
  if (::geteuid() != 0) GTEST_SKIP() << "the file is root's, the user another: needs root";
  // Where the renewal of another command marks its request out.
  constexpr off_t REQUEST_MARK = (off_t{1} << 40) - 2;
  make_dirs();
  const AsAUser user(home_.root());
  const fs::path store = home_.root() / "store";
  const std::string uid = std::to_string(AsAUser::USER);
  const std::string nothing_sent = "; nothing was sent, as the renewed login could not be stored: ";
  const std::string use_a_key =
      "use an API key (`quorvanta auth login --with-token`) for a read-only setup\n";
  // credentials.toml moved to `target`, made `mode` and given to `owner`,
  // and linked from its place.
  const auto linked = [&](const fs::path& target, mode_t mode, uid_t owner) {
    fs::create_directories(target.parent_path());
    fs::rename(credentials(), target);
    fs::create_symlink(target, credentials());
    ASSERT_EQ(::chown(target.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    ASSERT_EQ(::chown(target.parent_path().c_str(), owner, owner), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    std::string err;
  };
  const Case cases[] = {
      {"root's, in the user's folder", [&] { ASSERT_EQ(::chown(credentials().c_str(), 0, 0), 0); },
       "error: cannot write " + credentials().string() +
           ": it belongs to root, not to the current user (uid " + uid + ")" + nothing_sent +
           "make it yours (`sudo chown $USER '" + credentials().string() + "'`)\n"},
      // Others may write it: refused as it is read.
      {"root's, in the user's folder, writable by anyone",
       [&] {
         ASSERT_EQ(::chown(credentials().c_str(), 0, 0), 0);
         ASSERT_EQ(::chmod(credentials().c_str(), 0666), 0);
       },
       "error: unsafe permissions on " + credentials().string() +
           ": writable by group or others (mode 0666); replace it by a file of your own\n"},
      {"root's, read-only, linked from root's store",
       [&] {
         linked(store / "credentials.toml", 0444, 0);
         ASSERT_EQ(::chmod(store.c_str(), 0555), 0);
       },
       "error: cannot write " + credentials().string() + ": it links to " +
           (store / "credentials.toml").string() +
           ", which is root's and read-only to the current user (uid " + uid + ")" + nothing_sent +
           "copy " + (store / "credentials.toml").string() +
           " into a file of your own in place of the link, or " + use_a_key},
      {"the user's own, read-only, behind a link",
       [&] {
         linked(store / "credentials.toml", 0400, AsAUser::USER);
         ASSERT_EQ(::chmod(store.c_str(), 0700), 0);
       },
       "error: cannot write " + credentials().string() + ": Permission denied" + nothing_sent +
           "make it writable, or " + use_a_key},
  };
  answer_refresh_with_new_token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(store);
    fs::remove(credentials());
    sign_in_oauth();
    cache_token("expired", -10);
    user.own_home();
    c.lay_out();
    const std::string before = read_file(credentials());
    const int marked = ::open(credentials().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(marked, 0);
    ASSERT_TRUE(take_byte(marked, REQUEST_MARK, F_RDLCK));
    const std::size_t sent = identity_.http().request_count();
    RunResult r = run_process(user.options({"auth", "whoami"}, env()));
    ::close(marked);
    expect_no_leak(r.out + r.err);
    expect_refused_before_sending(r, c.err, sent);
    EXPECT_EQ(read_file(credentials()), before);
  }
}

// Run as a user who cannot change root's folders: a refusal says what that
// user can do, and never to adopt what another user controls (their URLs,
// their login): a link to it is to be removed; root's file, reached through
// nothing of another user's, may be copied; a folder of root's on the way of
// no link is left for one of the user's own. Root, who could remove anything,
// is told whose a file or folder is, and never to chmod a sticky folder.
TEST_F(UserFilesTest, ARefusalAdvisesOnlyWhatTheUserCanDoAndAdoptsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "folders of root's and another user's: needs root";
  make_dirs();
  sign_in_api_key();
  registry_.on("GET", "/api/deployments", FakeResponse::json(200, "[]"));
  const AsAUser user(home_.root());
  const fs::path shared = home_.root() / "shared";
  const fs::path open = shared / "open";
  const std::string uid = std::to_string(AsAUser::USER);
  const std::string text = "[profiles.prod]\nidentity_url = \"" + identity_.url() + "\"\n";
  const std::string linked_from = ", linked from " + config().string() + "): ";
  const auto made = [](const fs::path& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  };
  const auto config_at = [&](const fs::path& at, mode_t mode, uid_t owner) {
    fs::create_directories(at.parent_path());
    write_file(at, text);
    made(at, mode, owner);
  };
  fs::path moved_to;
  bool home_is_root = false;  // HOME=/, as a container's uid without a home has
  // The home given back to root, for root's rows.
  const auto roots_home = [&] {
    ASSERT_EQ(::chown(home_.root().c_str(), 0, 0), 0);
    for (const auto& entry : fs::recursive_directory_iterator(home_.root())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), 0, 0), 0) << entry.path();
    }
  };
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    std::string err;  // empty: it works
    bool as_root = false;
  };
  const Case cases[] = {
      {"another user's file in root's sticky folder",
       [&] {
         config_at(open / "config.toml", 0644, 65534);
         made(open, 01777, 0);
         fs::create_symlink(open / "config.toml", config());
       },
       "error: unsafe permissions on " + open.string() + " (the folder of " +
           (open / "config.toml").string() + linked_from +
           "writable by group or others (mode 1777), and " + (open / "config.toml").string() +
           " is owned by uid 65534, who can replace it; remove the link\n"},
      {"root's file in another user's folder in root's world-writable folder",
       [&] {
         config_at(open / "theirs" / "config.toml", 0644, 0);
         made(open / "theirs", 0755, 65534);
         made(open, 0777, 0);
         fs::create_symlink(open / "theirs" / "config.toml", config());
       },
       "error: unsafe permissions on " + open.string() + " (the folder of " +
           (open / "theirs").string() + linked_from +
           "writable by group or others (mode 0777); remove the link\n"},
      // Whose the folder is says more than the system's refusal to enter it.
      {"a file in another user's folder the user cannot enter",
       [&] {
         config_at(shared / "theirs" / "config.toml", 0644, 65534);
         made(shared / "theirs", 0700, 65534);
         fs::create_symlink(shared / "theirs" / "config.toml", config());
       },
       "error: unsafe permissions on " + (shared / "theirs").string() + " (the folder of " +
           (shared / "theirs" / "config.toml").string() + linked_from + "owned by uid 65534, " +
           "not by the current user (uid " + uid + "); remove the link\n"},
      {"root's file in root's world-writable folder",
       [&] {
         config_at(open / "config.toml", 0644, 0);
         made(open, 0777, 0);
         fs::create_symlink(open / "config.toml", config());
       },
       "error: unsafe permissions on " + open.string() + " (the folder of " +
           (open / "config.toml").string() + linked_from +
           "writable by group or others (mode 0777); copy " + (open / "config.toml").string() +
           " into a file of your own in place of the link\n"},
      // A team's folder of root's (root:wheel 0775), no chmod the user could run.
      {"the configuration home in a folder of root's its group may write",
       [&] {
         const fs::path team = shared / "team";
         config_at(team / "cfg" / "quorvanta" / "config.toml", 0600, AsAUser::USER);
         fs::copy_file(credentials(), team / "cfg" / "quorvanta" / "credentials.toml");
         for (const fs::path& folder : {team / "cfg" / "quorvanta", team / "cfg"}) {
           made(folder, 0700, AsAUser::USER);
         }
         made(team / "cfg" / "quorvanta" / "credentials.toml", 0600, AsAUser::USER);
         made(team, 0775, 0);
         ASSERT_EQ(::chown(team.c_str(), 0, 65534), 0);
         moved_to = team / "cfg";
       },
       "error: unsafe permissions on " + (shared / "team").string() +
           ": writable by group or others (mode 0775); set XDG_CONFIG_HOME to a folder of your "
           "own\n"},
      // Root run with the user's HOME (`sudo -E`) could remove what is not its own.
      {"root on the user's configuration folder", [] {},
       "error: unsafe permissions on " + home_.config_dir().parent_path().string() +
           ": owned by uid " + uid + ", not by the current user (uid 0); " +
           whose_for_root(AsAUser::USER, "XDG_CONFIG_HOME"),
       true},
      // A chmod of a sticky folder would end its sharing.
      {"root on another user's link in root's sticky folder",
       [&] {
         roots_home();
         config_at(shared / "real.toml", 0644, 0);
         fs::create_directories(open);
         made(open, 01777, 0);
         fs::create_symlink(shared / "real.toml", open / "link");
         ASSERT_EQ(::lchown((open / "link").c_str(), 65534, 65534), 0);
         fs::create_symlink(open / "link", config());
       },
       "error: unsafe permissions on " + open.string() + " (the folder of " +
           (open / "link").string() + linked_from +
           "writable by group or others (mode 1777), and " + (open / "link").string() +
           " is owned by uid 65534, who can replace it; remove the link " +
           (open / "link").string() + "\n",
       true},
      // A command once run as root in the user's home left its folder there.
      {"the configuration folder root's and closed to the user",
       [&] { made(home_.config_dir(), 0700, 0); },
       "error: cannot enter " + home_.config_dir().string() + ": it is root's (mode 0700), as a " +
           "command run as root leaves its folders; give it back with `sudo chown -R " +
           user_name_or_uid(AsAUser::USER) + " '" + home_.config_dir().string() + "'`\n"},
      {"a home of `/` where no folder can be made", [&] { home_is_root = true; },
       "error: cannot make /.config: Permission denied; set HOME or XDG_CONFIG_HOME to a folder "
       "you can write\n"},
      // A container's secret volume: root's, sticky, anyone may write.
      {"the configuration folder a sticky volume of root's",
       [&] {
         config_at(config(), 0644, 0);
         made(home_.config_dir(), 01777, 0);
       },
       ""},
  };
  const std::string login = read_file(credentials());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(shared);
    fs::remove(config());
    fs::remove(token_file());
    moved_to.clear();
    home_is_root = false;
    user.own_home();
    c.lay_out();
    std::map<std::string, std::string> extra = env();
    extra["QUORVANTA_IDENTITY_URL"] = "";
    if (!moved_to.empty()) extra["XDG_CONFIG_HOME"] = moved_to.string();
    std::vector<std::string> args = {"app", "list"};
    if (home_is_root) {
      if (fs::exists("/.config")) continue;  // a system that has one
      extra["HOME"] = "/";
      extra.erase("XDG_CONFIG_HOME");
      extra.erase("XDG_CACHE_HOME");
      args = {"config", "profile", "use", "dev"};
    }
    RunOptions options = user.options(args, extra);
    if (c.as_root) options.argv.erase(options.argv.begin(), options.argv.begin() + 4);
    const std::size_t sent = identity_.http().request_count();
    RunResult r = run_process(options);
    expect_no_leak(r.out + r.err);
    if (c.err.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      expect_refused_before_sending(r, c.err, sent);
    }
    ASSERT_EQ(::chmod(home_.config_dir().c_str(), 0700), 0);
    EXPECT_EQ(read_file(credentials()), login);
  }
}

// A user's private group is the group of the user's primary gid named as
// the user, that no entry of its gid lists anyone else in and that is no
// other account's primary group (Debian's, Ubuntu's, Fedora's convention): a
// file it may write is the user's alone. Any other group may hold others,
// listed or not (a directory's users are not listed anywhere a program can
// walk). The user database is the row's own, mounted over the system's in a
// mount namespace of the command's alone.
TEST_F(UserFilesTest, APrivateGroupIsKnownByItsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "a user database of the test's own needs root";
  make_dirs();
  sign_in_api_key();
  registry_.on("GET", "/api/deployments", FakeResponse::json(200, "[]"));
  const AsAUser user(home_.root());
  const std::string text = "[profiles.prod]\nidentity_url = \"" + identity_.url() + "\"\n";
  const std::string refused = "error: unsafe permissions on " + config().string() +
                              ": writable by group or others (mode 0664); run `chmod go-w " +
                              config().string() + "`\n";
  struct Case {
    const char* what;
    gid_t primary;           // the user's primary gid
    gid_t group;             // the group of config.toml
    std::string group_file;  // the user database's groups
    bool trusted;
    gid_t bobs_primary = 12346;  // another account's primary gid
  };
  const Case cases[] = {
      {"the user's private group", 12345, 12345, "alice:x:12345:\n", true},
      {"the user's private group listing the user", 12345, 12345, "alice:x:12345:alice\n", true},
      {"a group of the user's primary gid named otherwise, the user its only member", 100, 100,
       "users:x:100:\nalice:x:12345:\n", false},
      {"a group named as the user listing another member", 12345, 12345, "alice:x:12345:bob\n",
       false},
      {"a group named as the user that is not the user's primary group", 100, 12345,
       "users:x:100:\nalice:x:12345:\n", false},
      // Another account shares the gid without being listed in the group.
      {"the user's private group, another account's primary group", 12345, 12345,
       "alice:x:12345:\n", false, 12345},
      {"the user's private group, a second entry of its gid listing another account", 12345, 12345,
       "alice:x:12345:\nproj:x:12345:bob\n", false},
  };
  const fs::path database = home_.root() / "db";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(database);
    write_file(database / "passwd",
               "root:x:0:0:root:/root:/bin/sh\nalice:x:12345:" + std::to_string(c.primary) +
                   "::" + home_.root().string() +
                   ":/bin/sh\nbob:x:12346:" + std::to_string(c.bobs_primary) + "::/:/bin/sh\n");
    write_file(database / "group", "root:x:0:\nbob:x:12346:\n" + c.group_file);
    write_file(config(), text);
    user.own_home();
    ASSERT_EQ(::chown(config().c_str(), AsAUser::USER, c.group), 0);
    ASSERT_EQ(::chmod(config().c_str(), 0664), 0);
    RunOptions options = user.options({"app", "list"}, env());
    options.argv[2] = "--regid=" + std::to_string(c.primary);
    options.env["QUORVANTA_IDENTITY_URL"] = "";
    options.argv.insert(
        options.argv.begin(),
        {"unshare", "-m", "/bin/sh", "-c",
         "mount --bind " + (database / "passwd").string() + " /etc/passwd && mount --bind " +
             (database / "group").string() + " /etc/group && exec \"$@\"",
         "sh"});
    const std::size_t sent = identity_.http().request_count();
    RunResult r = run_process(options);
    if (r.err.find("mount") != std::string::npos && !in_ci()) {
      GTEST_SKIP() << "cannot mount in a namespace of our own: " << r.err;
    }
    expect_no_leak(r.out + r.err);
    if (c.trusted) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
    } else {
      expect_refused_before_sending(r, refused, sent);
    }
  }
}

// A container platform runs the program as an arbitrary uid in group 0, in a
// home of the image's user (uid 1001) that group 0 may write, as `chgrp -R 0
// $HOME && chmod -R g=u $HOME` leaves it: whoever may change a folder there
// may change the home, so below it the home's owner and group count as the
// user's; no one else may write. The way to the home, links included, is
// the system's.
TEST_F(UserFilesTest, AnArbitraryUidInAHomeOfGroupZeroWorks) {
  if (::geteuid() != 0) GTEST_SKIP() << "a home of another user needs root";
  const fs::path home = home_.root() / "opt-app-root";
  const fs::path srv = home_.root() / "srv";
  ASSERT_EQ(::chmod(home_.root().c_str(), 0755), 0);
  const AsAUser user(home_.root());
  const auto made = [](const fs::path& folder, mode_t mode, uid_t uid, gid_t gid) {
    fs::create_directories(folder);
    ASSERT_EQ(::chown(folder.c_str(), uid, gid), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
  };
  fs::path home_at;  // HOME, where it is not the home itself
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    std::string err;  // empty: it works
  };
  const Case cases[] = {
      {"the program's own folders", [] {}, ""},
      {"a ~/.config the image made", [&] { made(home / ".config", 0775, 1001, 0); }, ""},
      {"a ~/.config the image made that anyone may write",
       [&] { made(home / ".config", 0777, 1001, 0); },
       "error: unsafe permissions on " + (home / ".config").string() +
           ": writable by group or others (mode 0777); remove it if you did not create it, or set "
           "XDG_CONFIG_HOME to a folder of your own\n"},
      {"a home that is a link of root's in a folder its group may write",
       [&] {
         made(srv, 0775, 0, 65534);
         fs::create_symlink(home, srv / "u2");
         home_at = srv / "u2";
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home);
    fs::remove_all(srv);
    home_at.clear();
    made(home, 0775, 1001, 0);
    c.lay_out();
    std::map<std::string, std::string> env = home_.env();
    env["HOME"] = (home_at.empty() ? home : home_at).string();
    env.erase("XDG_CONFIG_HOME");
    env.erase("XDG_CACHE_HOME");
    RunOptions options = user.options({"config", "profile", "use", "dev"}, env);
    options.argv[1] = "--reuid=1000660000";
    options.argv[2] = "--regid=0";
    RunResult r = run_process(options);
    if (!c.err.empty()) {
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err, c.err);
      EXPECT_FALSE(fs::exists(home / ".config" / "quorvanta"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(home / ".config" / "quorvanta" / "config.toml"),
              "default_profile = \"dev\"\n\n[profiles.dev]\n");
    options.argv.resize(5);
    options.argv.insert(options.argv.end(), {"config", "show", "-o", "json"});
    r = run_process(options);
    EXPECT_EQ(r.exit_code, 0) << r.err;
  }
}

// Several homes (say, containers) whose configuration folders link one
// credentials.toml log out at once: each save replaces the file the others
// wait to lock, a queue of them, which is followed as long as it moves.
TEST_F(UserFilesTest, LogoutsOfHomesThatLinkOneFileAllSucceed) {
  const fs::path shared = home_.root() / "shared";
  for (const int homes : {6, 8}) {
    SCOPED_TRACE(std::to_string(homes) + " homes");
    fs::remove_all(shared);
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
    // "keep" is logged out of nowhere: it stays.
    std::string logins =
        "[credentials.keep]\nkind = \"api_key\"\nclient_id = \"id\"\nclient_secret = "
        "\"s3cret-key\"\n";
    for (int i = 0; i < homes; ++i) {
      logins += "[credentials.p" + std::to_string(i) +
                "]\nkind = \"api_key\"\nclient_id = \"id\"\nclient_secret = \"s3cret-key\"\n";
    }
    write_file(shared / "credentials.toml", logins);
    ASSERT_EQ(::chmod((shared / "credentials.toml").c_str(), 0600), 0);
    std::vector<std::thread> threads;
    std::vector<RunResult> results(homes);
    for (int i = 0; i < homes; ++i) {
      const fs::path config_home = shared / ("home" + std::to_string(i));
      fs::create_directories(config_home / "quorvanta");
      ASSERT_EQ(::chmod((config_home / "quorvanta").c_str(), 0700), 0);
      fs::create_symlink(shared / "credentials.toml",
                         config_home / "quorvanta" / "credentials.toml");
      RunOptions options;
      // Each save's rename is slowed, so that the queue is long.
      options.argv = {"strace",
                      "-f",
                      "-qq",
                      "-o",
                      "/dev/null",
                      "-e",
                      "trace=rename,renameat,renameat2",
                      "-e",
                      "inject=rename,renameat,renameat2:delay_exit=300000",
                      cli_binary(),
                      "--profile",
                      "p" + std::to_string(i),
                      "auth",
                      "logout"};
      options.env = env();
      options.env["XDG_CONFIG_HOME"] = config_home.string();
      options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under a tracer
      threads.emplace_back([&results, i, options] { results[i] = run_process(options); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& r : results) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      expect_no_leak(r.out + r.err);
    }
    EXPECT_EQ(read_file(shared / "credentials.toml"),
              "[credentials.keep]\nkind = \"api_key\"\nclient_id = \"id\"\nclient_secret = "
              "\"s3cret-key\"\n");
  }
}

// ---- parallel commands on one home ----------------------------------------------------------

// Every command that succeeds keeps its change: the lost updates of parallel
// read-modify-write show within a few rounds.
TEST_F(UserFilesTest, ParallelConfigWritersKeepEveryProfile) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    empty_home();
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < 20; ++i) {
      commands.push_back({"config", "profile", "set-url", "p" + std::to_string(i), "registry",
                          "http://r" + std::to_string(i)});
    }
    for (int i = 0; i < 10; ++i) {
      commands.push_back(
          {"--profile", "q" + std::to_string(i), "project", "use", "prj" + std::to_string(i)});
    }
    for (const auto& r : run_cli_together(home_, commands, env())) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      expect_no_leak(r.out + r.err);
    }
    const std::string text = read_file(config());
    for (int i = 0; i < 20; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_THAT(text, HasSubstr("[profiles.p" + n + "]\nregistry_url = \"http://r" + n + "\"\n"));
    }
    for (int i = 0; i < 10; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_THAT(text, HasSubstr("[profiles.q" + n + "]\nproject = \"prj" + n + "\"\n"));
    }
  }
}

TEST_F(UserFilesTest, ParallelLoginsKeepEveryLogin) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    empty_home();
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < 20; ++i) {
      const std::string p = "p" + std::to_string(i);
      commands.push_back({"--profile", p, "-o", "json", "auth", "login", "--client-id", "id-" + p,
                          "--client-secret", "secret-" + p});
    }
    for (const auto& r : run_cli_together(home_, commands, env())) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      expect_no_leak(r.out + r.err);
    }
    const std::string text = read_file(credentials());
    for (int i = 0; i < 20; ++i) {
      const std::string p = "p" + std::to_string(i);
      EXPECT_THAT(text, HasSubstr(api_key_login(p, "id-" + p, "secret-" + p)));
    }
  }
}

// Logouts next to refreshes that rotate the refresh token: each logout stays a
// logout and each rotation is kept.
TEST_F(UserFilesTest, LogoutsNextToRefreshesOfOtherProfilesStay) {
  identity_.answer_refresh(FakeResponse::json(
      200, R"({"access_token":"at-s3cr3t","refresh_token":"rt-new","expires_in":600})"));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    empty_home();
    std::string logins;
    std::vector<std::vector<std::string>> commands;
    for (int i = 0; i < 10; ++i) {
      const std::string n = std::to_string(i);
      logins += api_key_login("a" + n) + "\n" + oauth_login_with("b" + n, "rt-old-" + n) + "\n";
      commands.push_back({"--profile", "a" + n, "auth", "logout"});
      commands.push_back({"--profile", "b" + n, "auth", "refresh"});
    }
    write_file(credentials(), logins);
    auto results = run_cli_together(home_, commands, env());
    for (const auto& r : results) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      expect_no_leak(r.out + r.err);
    }
    const std::string text = read_file(credentials());
    for (int i = 0; i < 10; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_THAT(results[2 * i].out, HasSubstr("Logged out of profile 'a" + n + "'."));
      EXPECT_THAT(text, Not(HasSubstr("[credentials.a" + n + "]")));
      EXPECT_THAT(text, HasSubstr(oauth_login_with("b" + n, "rt-new")));
    }
  }
}

// The refresh read the login, then the logout ran while the grant was on the
// wire: the rotated refresh token and the new access token must not bring the
// login back.
TEST_F(UserFilesTest, LogoutDuringARefreshOfTheSameProfileStays) {
  FakeResponse slow = FakeResponse::json(
      200, R"({"access_token":"at-s3cr3t","refresh_token":"rt-new","expires_in":600})");
  slow.delay_ms = 1500;
  identity_.answer_refresh(slow);
  write_file(credentials(), oauth_login_with("prod", "rt-old"));

  RunResult refreshed;
  std::thread refresh([&] { refreshed = run({"auth", "refresh"}); });
  while (identity_.token_requests("refresh_token").empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RunResult out = run({"auth", "logout"});
  refresh.join();

  EXPECT_EQ(out.out,
            "Logged out of profile 'prod'.\n{\n  \"logged_out\": true,\n  "
            "\"profile\": \"prod\"\n}\n");
  EXPECT_EQ(refreshed.exit_code, 0) << refreshed.err;
  EXPECT_EQ(read_file(credentials()), "[credentials]\n");
  EXPECT_FALSE(fs::exists(token_file()));
  RunResult status = run({"-o", "json", "auth", "status"});
  EXPECT_EQ(json::parse(status.out)["logged_in"], false);
}

// ---- names, secrets and failed writes ---------------------------------------------------------

// "{name}.token" longer than a file name can be: the login used to be stored,
// then every command failed and logout could not finish.
TEST_F(UserFilesTest, ProfileNameTooLongForATokenFileIsRefusedBeforeAnythingIsWritten) {
  const std::string name(250, 'n');
  for (const auto& args :
       {std::vector<std::string>{"--profile", name, "auth", "login", "--with-token"},
        std::vector<std::string>{"--profile", name, "auth", "logout"},
        std::vector<std::string>{"--profile", name, "auth", "whoami"}}) {
    RunResult r = run(args, {{"QUORVANTA_API_KEY", "id:s3cret-key"}});
    EXPECT_EQ(r.exit_code, 1) << args[2];
    EXPECT_EQ(r.err, "error: invalid profile name '" + name + "'\n") << args[2];
  }
  EXPECT_FALSE(fs::exists(home_.root() / "config"));
  EXPECT_FALSE(fs::exists(home_.root() / "cache"));
  EXPECT_EQ(identity_.http().request_count(), 0u);

  // The longest name that fits works: ".{name}.token.quorvanta-tmp-XXXXXX",
  // the temporary file of a token save, is the longest file name made from it.
  const std::string longest(227, 'n');
  RunResult ok = run({"--profile", longest, "auth", "login", "--with-token"},
                     {{"QUORVANTA_API_KEY", "id:s3cret-key"}});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
}

// ---- folders -----------------------------------------------------------------------------------

// Each folder is looked up alone: with only XDG_CONFIG_HOME, what reads the
// configuration alone works, and a command that needs a token names the
// cache folder it cannot find.
TEST_F(UserFilesTest, ACommandNeedsOnlyTheFoldersItUses) {
  sign_in_oauth();
  write_file(config(), "[profiles.prod]\nproject = \"p-1\"\n");
  auto only_config = [&](const std::vector<std::string>& args) {
    RunOptions options;
    options.argv = {cli_binary()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.env = env();
    options.env.erase("HOME");
    options.env.erase("XDG_CACHE_HOME");
    RunResult r = run_process(options);
    expect_no_leak(r.out + r.err);
    return r;
  };
  RunResult shown = only_config({"-o", "json", "config", "show"});
  ASSERT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_EQ(json::parse(shown.out)["default_project"], "p-1");
  RunResult completion = only_config({"completion", "bash"});
  EXPECT_EQ(completion.exit_code, 0) << completion.err;
  EXPECT_THAT(completion.out, HasSubstr("quorvanta"));

  RunResult whoami = only_config({"auth", "whoami"});
  EXPECT_EQ(whoami.exit_code, 1);
  EXPECT_EQ(whoami.err, "error: cannot determine home/cache directory\n");
  EXPECT_EQ(identity_.http().request_count(), 0u);
}

// A sign-in stores its login in one folder and drops the cached token in the
// other: it finds both before it asks for a key, sends anything or opens the
// browser, and names the variables that would give the one it cannot find.
TEST_F(UserFilesTest, ALoginFindsBothFoldersBeforeItAsks) {
  make_dirs();
  const fs::path browser = home_.root() / "browser.sh";
  write_file(browser, "#!/bin/sh\ntouch \"$(dirname \"$0\")/opened\"\n");
  fs::permissions(browser, fs::perms::owner_all);
  std::map<std::string, std::string> without_cache = env();
  without_cache["HOME"] = "";
  without_cache["XDG_CACHE_HOME"] = "";
  for (bool in_browser : {false, true}) {
    SCOPED_TRACE(in_browser ? "browser" : "API key");
    int exit_code = -1;
    std::string err;
    if (in_browser) {
      PtyOptions options;
      options.argv = {cli_binary(), "auth", "login"};
      options.env = without_cache;
      options.env["BROWSER"] = browser.string();
      options.separate_streams = true;
      PtyResult r = run_in_pty(options);
      exit_code = r.exit_code;
      err = r.err;
    } else {
      RunResult r =
          run({"auth", "login", "--with-token"},
              {{"HOME", ""}, {"XDG_CACHE_HOME", ""}, {"QUORVANTA_API_KEY", "id:s3cret-key"}});
      exit_code = r.exit_code;
      err = r.err;
    }
    EXPECT_EQ(exit_code, 1);
    EXPECT_EQ(err,
              "error: cannot determine home/cache directory: set HOME or XDG_CACHE_HOME to an "
              "absolute path\n");
    EXPECT_EQ(identity_.http().request_count(), 0u);
    EXPECT_FALSE(fs::exists(home_.root() / "opened"));
    EXPECT_TRUE(fs::is_empty(home_.config_dir()));
  }
}

// The reader's message quoted the offending line, secret and all, and the
// value of an unknown kind (a secret pasted into the wrong line).
TEST_F(UserFilesTest, BrokenCredentialsFileIsReportedWithoutItsSecret) {
  struct Case {
    const char* line;
    const char* position;
  };
  const Case cases[] = {
      {"client_secret = 'S3cr3tV4lue' junk", "line 4, column 31"},
      {"client_secret = S3cr3tV4lue", "line 4, column 17"},
      {"client_secret = 20250117", "line 4, column 17"},
      {"[credentials.dev]\nkind = \"S3cr3tV4lue\"", "line 5, column 8"},
  };
  add_secret("S3cr3tV4lue");
  add_secret("20250117");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    write_file(credentials(), "[credentials.prod]\nkind = \"api_key\"\nclient_id = \"id\"\n" +
                                  std::string(c.line) + "\n");
    const std::string head =
        "invalid " + credentials().string() + ": TOML parse error at " + c.position + "\n";
    RunResult human = run({"auth", "status"});
    EXPECT_EQ(human.exit_code, 1);
    EXPECT_THAT(human.err, ::testing::StartsWith("error: " + head)) << human.err;
    RunResult as_json = run({"-o", "json", "auth", "status"});
    EXPECT_EQ(as_json.exit_code, 1);
    const json error = json::parse(as_json.out)["error"];
    EXPECT_THAT(error["message"].get<std::string>(), ::testing::StartsWith(head));
  }
}

TEST_F(UserFilesTest, FailedWriteNamesTheFile) {
  make_dirs();
  // A link into a folder that does not exist: reads as no file, cannot be written.
  fs::create_symlink(home_.root() / "gone" / "credentials.toml", credentials());
  RunResult r = run({"auth", "login", "--with-token"}, {{"QUORVANTA_API_KEY", "id:s3cret-key"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "error: cannot write " + credentials().string() + ": No such file or directory\n");
}

}  // namespace
}  // namespace quorvanta::test
