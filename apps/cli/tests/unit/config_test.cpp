/*
 * Exercises the CLI's user files: how the config and cache folders are found from HOME and the XDG
 * variables, the exact TOML text of config.toml and how such text is read back or refused, and how
 * config, credential and token files are read and saved on disk. Saves go through update_config or
 * write_file_atomic, which these tests expect to keep existing modes, follow links only to files
 * and folders no one else can change, refuse anything that is not a regular file or is over
 * MAX_USER_FILE_SIZE, and leave no temporary files behind. The UserFilesTest fixture supplies
 * root_, home_, config_home(), cache_home() and the helpers read, write, mode_of and entries used
 * throughout. Every update takes a lock file next to the target, while reads take none.
 */
#include "config.hpp"
#include "config_files.hpp"
#include "token_cache.hpp"

#include "platform/user_files/file_way.hpp"

#include "auth/session_store.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

#include <string>

#include <gtest/gtest.h>

#include "user_files_fixture.hpp"

namespace quorvanta {
namespace {

using testing::UserFilesTest;
namespace fs = std::filesystem;

// ---- directories ---------------------------------------------------------------------

using UserDirsTest = UserFilesTest;

// A variable is used only when it holds an absolute path; otherwise its folder falls back to HOME,
// which must itself be absolute, and each folder is decided without looking at the other.
TEST_F(UserDirsTest, XdgThenHomeEachFolderOnItsOwn) {
  using O = std::optional<std::string>;
  struct Case {
    O home, xdg_config, xdg_cache;
    O config, cache;  // none: that folder cannot be found
  };
  // For example HOME=/h with XDG_CONFIG_HOME=rel/c gives /h/.config/quorvanta because the relative
  // value is ignored, while HOME unset with only XDG_CONFIG_HOME=/xc finds the config folder but
  // no cache folder.
  const Case cases[] = {
      {"/h", {}, {}, "/h/.config/quorvanta", "/h/.cache/quorvanta"},
      {"/h", "/xc", "/xk", "/xc/quorvanta", "/xk/quorvanta"},
      {"/h", "", "", "/h/.config/quorvanta", "/h/.cache/quorvanta"},
      {"/h", "rel/c", "./k", "/h/.config/quorvanta", "/h/.cache/quorvanta"},
      {{}, "/xc", "/xk", "/xc/quorvanta", "/xk/quorvanta"},
      // A folder that cannot be found takes nothing from the other.
      {{}, "/xc", {}, "/xc/quorvanta", {}},
      {"", {}, "/xk", {}, "/xk/quorvanta"},
      {"relative/home", "/xc", "k", "/xc/quorvanta", {}},
      {{}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    test::set_env("HOME", c.home);
    test::set_env("XDG_CONFIG_HOME", c.xdg_config);
    test::set_env("XDG_CACHE_HOME", c.xdg_cache);
    // The label prints <unset> for a missing variable, so each failure names the exact case.
    std::string label = c.home.value_or("<unset>") + " " + c.xdg_config.value_or("<unset>") + " " +
                        c.xdg_cache.value_or("<unset>");
    auto cfg = config_dir();
    // The token path depends only on the cache folder: a cache folder of /xk/quorvanta gives
    // /xk/quorvanta/p.token.
    auto tok = token_path("p");
    if (c.config) {
      EXPECT_EQ(cfg.value(), fs::path(*c.config)) << label;
      // With the folder found but no file in it, loading still succeeds.
      EXPECT_TRUE(load_config().has_value()) << label;
    } else {
      // When no config folder can be found, the config folder lookup, load_config and
      // load_credentials all fail with the same message.
      EXPECT_EQ(cfg.error(), CliError::other("cannot determine home/config directory")) << label;
      EXPECT_EQ(load_config().error().message(), "cannot determine home/config directory");
      EXPECT_EQ(load_credentials().error().message(), "cannot determine home/config directory");
    }
    if (c.cache) {
      EXPECT_EQ(cache_dir().value(), fs::path(*c.cache)) << label;
      EXPECT_EQ(tok.value(), fs::path(*c.cache) / "p.token") << label;
    } else {
      // Both the token path and the cached-token load fail with the cache-folder message,
      // independently of whether the config folder was found.
      EXPECT_EQ(tok.error(), CliError::other("cannot determine home/cache directory")) << label;
      EXPECT_EQ(load_cached_token("p").error().message(), "cannot determine home/cache directory");
    }
  }
}

// ---- config.toml text ------------------------------------------------------------------

Profile profile_with(std::optional<std::string> Profile::*field, std::string value) {
  // Sets one optional field through the member pointer and leaves every other field empty, so a
  // single helper builds a profile that differs from the default in any chosen field.
  Profile p;
  p.*field = std::move(value);
  return p;
}

TEST(ConfigTomlTest, WritesTheFixedLayoutAndReadsItBack) {
  // Eleven values in the Profile's field order; the expected text below lists the keys in that
  // same order.
  Profile full{"i", "r", "b", "s", "bi", "m", "a", "l", "g", "pr", "t"};
  struct Case {
    Config config;
    std::string text;
  };
  const Case cases[] = {
      {{}, "[profiles]\n"},
      {{"prod", {}}, "default_profile = \"prod\"\n\n[profiles]\n"},
      {{"", {}}, "default_profile = \"\"\n\n[profiles]\n"},
      {{{}, {{"dev", Profile{}}}}, "[profiles.dev]\n"},
      {{"dev", {{"dev", profile_with(&Profile::project, "")}}},
       "default_profile = \"dev\"\n\n[profiles.dev]\nproject = \"\"\n"},
      {{{}, {{"x", full}}},
       "[profiles.x]\nidentity_url = \"i\"\nregistry_url = \"r\"\nbuild_url = \"b\"\n"
       "storage_url = \"s\"\nbilling_url = \"bi\"\nmonitor_url = \"m\"\naudit_url = \"a\"\n"
       "lobby_url = \"l\"\ngit_url = \"g\"\nproject = \"pr\"\ntenant_id = \"t\"\n"},
      // Ascending byte order; names that cannot be bare keys are quoted.
      {{{},
        {{"a", profile_with(&Profile::tenant_id, "t")},
         {"B", Profile{}},
         {"", Profile{}},
         {"my prof.1", Profile{}},
         {"A_b-9", Profile{}},
         {"q\"\\é", Profile{}}}},
       "[profiles.\"\"]\n\n[profiles.A_b-9]\n\n[profiles.B]\n\n[profiles.a]\ntenant_id = \"t\"\n\n"
       "[profiles.\"my prof.1\"]\n\n[profiles.\"q\\\"\\\\é\"]\n"},
      {{"x\ty\n\"z\"\\\b\f\r\x01\x1f\x7f é", {}},
       "default_profile = \"x\\ty\\n\\\"z\\\"\\\\\\b\\f\\r\\u0001\\u001F\\u007F é\"\n\n"
       "[profiles]\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_config_toml(c.config), c.text);
    auto back = parse_config_toml(c.text);
    // ASSERT stops this test on a parse failure, so *back is never read from an error.
    ASSERT_TRUE(back.has_value()) << c.text << "\n" << back.error();
    EXPECT_EQ(*back, c.config) << c.text;
  }
}

// Forms other than the fixed layout (inline tables, dotted keys, literal strings) read into the
// same Config, and keys the record does not know, such as extra and colour, are dropped without
// error.
TEST(ConfigTomlTest, ReadsAnyTomlFormAndIgnoresUnknownKeys) {
  Config inline_form = parse_config_toml(
                           "# comment\n"
                           "extra = [1, {a = 2}]\n"
                           "profiles = { dev = { project = \"p\", colour = 3 }, \"x y\" = {} }\n")
                           .value();
  EXPECT_EQ(inline_form,
            (Config{{}, {{"dev", profile_with(&Profile::project, "p")}, {"x y", Profile{}}}}));

  Config dotted =
      parse_config_toml("default_profile = 'lit'\nprofiles.dev.git_url = \"g\"\n").value();
  EXPECT_EQ(dotted, (Config{"lit", {{"dev", profile_with(&Profile::git_url, "g")}}}));

  // Empty text, comment-only text and a lone empty [profiles] table all read as the default
  // Config.
  EXPECT_EQ(parse_config_toml("").value(), Config{});
  EXPECT_EQ(parse_config_toml("# only\n\n   # comments\n").value(), Config{});
  EXPECT_EQ(parse_config_toml("\xEF\xBB\xBF"
                              "default_profile = \"d\"\n")
                .value(),
            (Config{"d", {}}));
  EXPECT_EQ(parse_config_toml("[profiles]\n").value(), Config{});
}

// A profile written as an array fills its fields by position, in the same field order that full
// uses.
TEST(ConfigTomlTest, ProfileArrayIsReadByPosition) {
  Profile full{"i", "r", "b", "s", "bi", "m", "a", "l", "g", "pr", "t"};
  const std::string eleven = R"("i", "r", "b", "s", "bi", "m", "a", "l", "g", "pr", "t")";
  EXPECT_EQ(parse_config_toml("profiles.x = [" + eleven + "]\n").value().profiles.at("x"), full);
  // Elements after the eleventh are ignored, whatever they are.
  EXPECT_EQ(parse_config_toml("profiles.x = [" + eleven + ", 5, true]\n").value().profiles.at("x"),
            full);
}

// Only the start (position and echoed line) and the end (the reason) of each message are checked,
// so the middle, such as a marker line, may change freely. In the first case, column 19 is where
// the 1 stands: default_profile takes 15 columns and " = " three more.
TEST(ConfigTomlTest, RefusesValuesThatBreakTheRecordRules) {
  struct Case {
    std::string text;
    std::string head;    // the start of the message: position and line
    std::string reason;  // the end of the message
  };
  const Case cases[] = {
      {"default_profile = 1\n",
       "TOML parse error at line 1, column 19\n  |\n1 | default_profile = 1\n",
       "invalid type: integer `1`, expected a string"},
      {"profiles = \"x\"\n", "TOML parse error at line 1, column 12\n",
       "invalid type: string \"x\", expected a map"},
      {"[profiles]\ndev = 1.5\n", "TOML parse error at line 2, column 7\n  |\n2 | dev = 1.5\n",
       "invalid type: float `1.5`, expected struct Profile"},
      {"[profiles.dev]\nproject = true\n", "TOML parse error at line 2, column 11\n",
       "invalid type: boolean `true`, expected a string"},
      {"[profiles.dev]\nproject = false\n", "TOML parse error at line 2",
       "invalid type: boolean `false`, expected a string"},
      {"[profiles.dev]\ngit_url = {}\n", "TOML parse error at line 2",
       "invalid type: map, expected a string"},
      {"[profiles.dev]\ntenant_id = [\"t\"]\n", "TOML parse error at line 2",
       "invalid type: sequence, expected a string"},
      {"profiles.dev = [\"a\", \"b\"]\n", "TOML parse error at line 1",
       "invalid length 2, expected struct Profile with 11 elements"},
      {"profiles.dev = []\n", "TOML parse error at line 1",
       "invalid length 0, expected struct Profile with 11 elements"},
      {"profiles.dev = [\"a\", 7]\n", "TOML parse error at line 1",
       "invalid type: integer `7`, expected a string"},
  };
  // Every case must fail; its message must both start with the expected head and end with the
  // expected reason.
  for (const auto& c : cases) {
    auto r = parse_config_toml(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().starts_with(c.head)) << c.text << "\n" << r.error();
    EXPECT_TRUE(r.error().ends_with(c.reason)) << c.text << "\n" << r.error();
  }
}

// Each text breaks TOML itself rather than the record's rules: duplicate keys or tables, text
// after a value, a missing value, or a duplicate key in an inline table.
TEST(ConfigTomlTest, RefusesInvalidToml) {
  for (std::string_view text :
       {"a = 1\na = 2\n", "[profiles.a]\n[profiles.a]\n", "default_profile = \"x\" junk\n",
        "default_profile = \n", "profiles = { a = {}, a = {} }\n"}) {
    auto r = parse_config_toml(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(r.error().starts_with("TOML parse error at line ")) << r.error();
    // The offending line is shown, and the reason closes the message.
    EXPECT_NE(r.error().find(" | "), std::string::npos) << r.error();
    // The part after the last newline must be non-empty, so the message ends with the reason
    // rather than with a line break.
    EXPECT_FALSE(r.error().substr(r.error().rfind('\n') + 1).empty()) << r.error();
  }
  // A duplicate key is reported as a redefinition.
  EXPECT_NE(parse_config_toml("a = 1\na = 2\n").error().find("cannot redefine"), std::string::npos);
}

// ---- config.toml on disk ---------------------------------------------------------------

using ConfigFileTest = UserFilesTest;

// Makes config.toml hold `config` the only way a command writes it.
std::expected<void, CliError> replace_config(const Config& config) {
  // update_config passes in the Config read from disk; overwriting it whole makes the saved file
  // hold exactly `config`, whatever it held before.
  return update_config([&](Config& on_disk) -> std::expected<void, CliError> {
    on_disk = config;
    return {};
  });
}

// Loading when no file exists gives the empty Config and creates no folder on the way.
TEST_F(ConfigFileTest, MissingFileIsEmptyAndCreatesNothing) {
  EXPECT_EQ(load_config().value(), Config{});
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

// A new file gets 0644, and each new folder, .config included, gets 0700; entries shows that
// nothing but config.toml is left in the folder afterwards.
TEST_F(ConfigFileTest, SaveCreatesPrivateDirectoriesAndExactText) {
  Config config{"dev", {{"dev", profile_with(&Profile::project, "p1")}}};
  ASSERT_TRUE(replace_config(config).has_value());
  fs::path file = config_home() / "config.toml";
  EXPECT_EQ(read(file), "default_profile = \"dev\"\n\n[profiles.dev]\nproject = \"p1\"\n");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(mode_of(config_home()), 0700u);
  EXPECT_EQ(mode_of(home_ / ".config"), 0700u);
  EXPECT_EQ(entries(config_home()), std::set<std::string>{"config.toml"});
  EXPECT_EQ(load_config().value(), config);
}

// Modes set beforehand must survive the save, and the unknown key disappears because the file is
// rendered from the Config rather than edited in place.
TEST_F(ConfigFileTest, ExistingDirectoriesAndFileModeAreKept) {
  fs::create_directories(config_home());
  ::chmod((home_ / ".config").c_str(), 0755);
  ::chmod(config_home().c_str(), 0750);
  fs::path file = config_home() / "config.toml";
  write(file, "default_profile = \"old\"\nunknown = 1 # gone after saving\n");
  ::chmod(file.c_str(), 0640);

  Config config = load_config().value();
  EXPECT_EQ(config, (Config{"old", {}}));
  config.default_profile = "new";
  ASSERT_TRUE(replace_config(config).has_value());
  EXPECT_EQ(read(file), "default_profile = \"new\"\n\n[profiles]\n");
  EXPECT_EQ(mode_of(file), 0640u);
  EXPECT_EQ(mode_of(config_home()), 0750u);
  EXPECT_EQ(mode_of(home_ / ".config"), 0755u);
  EXPECT_EQ(entries(config_home()), std::set<std::string>{"config.toml"});
}

// With XDG_CONFIG_HOME set, the save lands under it and HOME's .config is never made.
TEST_F(ConfigFileTest, XdgConfigHomeIsUsed) {
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  ASSERT_TRUE(replace_config(Config{}).has_value());
  EXPECT_EQ(read(root_ / "xdg" / "quorvanta" / "config.toml"), "[profiles]\n");
  EXPECT_FALSE(fs::exists(home_ / ".config"));
}

// The save writes through the link: the link stays a link, the target gets the new text and keeps
// its 0600 mode, and neither folder gains a file.
TEST_F(ConfigFileTest, SymlinkedConfigIsFollowedAndKeepsItsMode) {
  fs::path real_dir = root_ / "dotfiles";
  fs::create_directories(real_dir);
  fs::path real = real_dir / "quorvanta.toml";
  write(real, "default_profile = \"a\"\n");
  ::chmod(real.c_str(), 0600);
  fs::create_directories(config_home());
  fs::path link = config_home() / "config.toml";
  fs::create_symlink("../../../dotfiles/quorvanta.toml", link);

  EXPECT_EQ(load_config().value(), (Config{"a", {}}));
  ASSERT_TRUE(replace_config(Config{"b", {}}).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read(real), "default_profile = \"b\"\n\n[profiles]\n");
  EXPECT_EQ(mode_of(real), 0600u);
  EXPECT_EQ(entries(real_dir), std::set<std::string>{"quorvanta.toml"});
  EXPECT_EQ(entries(config_home()), std::set<std::string>{"config.toml"});
}

TEST_F(ConfigFileTest, ReadFailures) {
  fs::path file = config_home() / "config.toml";
  write(file, "default_profile = \"\xff\"\n");
  // A file whose bytes are not valid UTF-8 is refused with the read message rather than parsed.
  EXPECT_EQ(load_config().error(), CliError::other("cannot read " + file.string() +
                                                   ": stream did not contain valid UTF-8"));

  write(file,
        "\xEF\xBB\xBF"
        "default_profile = \"x\"\n");
  EXPECT_EQ(load_config().value(), (Config{"x", {}}));

  // A parse failure is wrapped as invalid config <path>: followed by the TOML message, keeping its
  // position and reason.
  write(file, "[profiles.dev]\nproject = 5\n");
  auto err = load_config().error();
  EXPECT_EQ(err.kind(), CliError::Kind::Other);
  EXPECT_TRUE(err.message().starts_with("invalid config " + file.string() +
                                        ": TOML parse error at line 2, column 11\n"))
      << err.message();
  EXPECT_TRUE(err.message().ends_with("invalid type: integer `5`, expected a string"));
}

// Whatever stands in the file's place but a regular file is neither read (a
// FIFO would block, a device never end) nor replaced.
TEST_F(ConfigFileTest, OnlyARegularFileIsReadOrReplaced) {
  const fs::path file = config_home() / "config.toml";
  struct Case {
    const char* what;
    std::function<void()> make;
    fs::file_type stays;
  };
  // Private nodes only: a fault here must not replace a device of the system.
  const fs::path fifo = root_ / "fifo";
  const fs::path zero = root_ / "zero";
  // Each case puts a non-regular node at the file's path; links are followed, so stays is the type
  // seen through the link.
  std::vector<Case> cases = {
      {"directory", [&] { fs::create_directory(file); }, fs::file_type::directory},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, fs::file_type::fifo},
      {"link to a FIFO", [&] { fs::create_symlink(fifo, file); }, fs::file_type::fifo},
  };
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Making a device node may fail without the needed privilege; the case is then left out rather
  // than failing the test.
  if (::mknod(zero.c_str(), S_IFCHR | 0600, ::makedev(1, 5)) == 0) {
    cases.push_back({"link to a zero device", [&] { fs::create_symlink(zero, file); },
                     fs::file_type::character});
  }
  fs::create_directories(config_home());
  for (const auto& c : cases) {
    c.make();
    EXPECT_EQ(load_config().error(),
              CliError::other("cannot read " + file.string() + ": not a regular file"))
        << c.what;
    // replace_config reads the file before saving, so it fails with the read message, not the
    // write one.
    EXPECT_EQ(replace_config(Config{"x", {}}).error(),
              CliError::other("cannot read " + file.string() + ": not a regular file"))
        << c.what;
    // Nor replaced by a write that did not read it first.
    EXPECT_EQ(write_file_atomic(file, "default_profile = \"x\"\n", 0644, false).error(),
              CliError::other("cannot write " + file.string() + ": not a regular file"))
        << c.what;
    // The node keeps its type and the folder holds nothing but it, so no refused write left a
    // temporary file.
    EXPECT_EQ(fs::status(file).type(), c.stays) << c.what;
    EXPECT_EQ(entries(config_home()), std::set<std::string>{"config.toml"}) << c.what;
    // Only the node at the file's path is removed; root_/fifo and root_/zero stay for the link
    // cases.
    fs::remove(file);
  }
}

TEST_F(ConfigFileTest, FilesBeyondOneMebibyteAreRefused) {
  const fs::path file = config_home() / "config.toml";
  std::string text = "default_profile = \"x\"\n";
  // The text comes to exactly MAX_USER_FILE_SIZE bytes: the first line, then '#' and '\n' around a
  // filler two bytes shorter than what remains. The file written next is one byte longer and must
  // be refused.
  text += "#" + std::string(MAX_USER_FILE_SIZE - text.size() - 2, 'c') + "\n";
  write(file, text);
  EXPECT_EQ(load_config().value(), (Config{"x", {}}));
  write(file, text + "\n");
  EXPECT_EQ(load_config().error(),
            CliError::other("cannot read " + file.string() + ": larger than 1 MiB"));
}

TEST_F(ConfigFileTest, DirectoryThatIsAFileFailsNamingTheFile) {
  const fs::path file = config_home() / "config.toml";
  // config_home() is made a regular file, so saving and loading both fail with the system's error
  // while naming config.toml.
  write(config_home(), "not a directory");
  EXPECT_EQ(replace_config(Config{}).error(),
            CliError::other("cannot write " + file.string() + ": Not a directory"));
  EXPECT_EQ(load_config().error(),
            CliError::other("cannot read " + file.string() + ": Not a directory"));
}

// "nobody (uid 65534)", or "uid 65534" where the user has no name.
std::string user_text(uid_t uid) {
  // getpwuid returns null for a uid with no entry; the text then gives the number alone.
  const struct passwd* entry = ::getpwuid(uid);
  if (entry == nullptr) return "uid " + std::to_string(uid);
  return std::string(entry->pw_name) + " (uid " + std::to_string(uid) + ")";
}

// A folder that others can write lets them plant links to files of the user.
// Root, which could remove it, is told whose it is.
TEST_F(ConfigFileTest, FoldersOthersCouldChangeAreRefused) {
  const fs::path file = config_home() / "config.toml";
  write(file, "default_profile = \"a\"\n");
  ::chmod(config_home().c_str(), 0777);
  const CliError unsafe = CliError::other(
      "unsafe permissions on " + config_home().string() +
      ": writable by group or others (mode 0777); run `chmod go-w " + config_home().string() + "`");
  EXPECT_EQ(load_config().error(), unsafe);
  EXPECT_EQ(replace_config(Config{}).error(), unsafe);
  EXPECT_EQ(get_credential("p").error(), unsafe);
  EXPECT_EQ(store_credential("p", ApiKeyCredential{"k", "s"}).error(), unsafe);
  ::chmod(config_home().c_str(), 0702);
  // 0702 shows that write access for others alone is enough to refuse.
  EXPECT_EQ(load_config().error().message(),
            "unsafe permissions on " + config_home().string() +
                ": writable by group or others (mode 0702); run `chmod go-w " +
                config_home().string() + "`");
  ::chmod(config_home().c_str(), 0755);
  // 0755 lets group and others read and enter but not write, and is accepted.
  EXPECT_EQ(load_config().value(), (Config{"a", {}}));

  // Giving the folder to another uid needs root, so the rest of the test runs only as root.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  ASSERT_EQ(::chown(config_home().c_str(), 65534, 65534), 0);
  // The current user shows as uid 0 because this part only runs as root; the message tells root
  // how to run with a home of its own.
  EXPECT_EQ(load_config().error().message(),
            "unsafe permissions on " + config_home().string() +
                ": owned by uid 65534, not by the current user (uid 0); it belongs to " +
                user_text(65534) +
                ", and root trusts only its own files: run the command as that user, or with a "
                "home of root's own (`sudo -H`, or XDG_CONFIG_HOME set to a folder of root's)");
  // The refused load left the file as it was.
  EXPECT_EQ(read(file), "default_profile = \"a\"\n");
}

// A link may lead to a file elsewhere (dotfiles, a team's configuration), but
// never to one that someone else could change: every folder on the way (up to
// the home folder) and the file at the end are judged, by descriptors, and
// the file read or saved is the one judged. What is not a link is judged as
// before. (Folders and files here are writable by others rather than by a
// group: the user's own group may be a private one, which is the user.)
TEST_F(ConfigFileTest, LinksLeadOnlyToFilesNoOneElseCanChange) {
  fs::create_directories(config_home());
  const fs::path config = config_home() / "config.toml";
  const fs::path credentials = config_home() / "credentials.toml";

  // A file of no link is judged by the same rule: its folder may let others
  // through (0755), and the file itself must keep them from writing.
  write(config, "default_profile = \"a\"\n");
  ::chmod(config.c_str(), 0666);
  // The folder is acceptable here, but a file that others can write is refused on its own.
  EXPECT_EQ(load_config().error().message(),
            "unsafe permissions on " + config.string() +
                ": writable by group or others (mode 0666); run `chmod go-w " + config.string() +
                "`");
  ::chmod(config.c_str(), 0644);
  EXPECT_EQ(load_config().value(), (Config{"a", {}}));
  fs::remove(config);

  // A relative link (as GNU stow makes) is named by where the file really is.
  const fs::path dotfiles = root_ / "dotfiles";
  write(dotfiles / "quorvanta.toml", "default_profile = \"b\"\n");
  ::chmod(dotfiles.c_str(), 0777);
  fs::create_symlink("../../../dotfiles/quorvanta.toml", config);
  // Messages name the folder with links resolved, so the expected text uses the canonical path.
  const std::string real = fs::canonical(dotfiles).string();
  const CliError folder_refused =
      CliError::other("unsafe permissions on " + real + " (the folder of " + real +
                      "/quorvanta.toml, linked from " + config.string() +
                      "): writable by group or others (mode 0777); run `chmod go-w " + real +
                      "`, or replace the link by a file of your own");
  // A target folder that others can write refuses both the load and the save through the link.
  EXPECT_EQ(load_config().error(), folder_refused);
  EXPECT_EQ(replace_config(Config{"c", {}}).error(), folder_refused);
  ::chmod(dotfiles.c_str(), 0755);
  EXPECT_EQ(load_config().value(), (Config{"b", {}}));
  // A save through the link removes its own leftovers beside the file it
  // saves, and nothing named like them beside the link.
  const fs::path leftover = dotfiles / ".quorvanta.toml.quorvanta-tmp-Ab12Cd";
  const fs::path beside_link = config_home() / ".config.toml.quorvanta-tmp-Ef34Gh";
  write(leftover, "secret\n");
  write(beside_link, "kept\n");
  ASSERT_TRUE(replace_config(Config{"c", {}}).has_value());
  EXPECT_EQ(read(dotfiles / "quorvanta.toml"), "default_profile = \"c\"\n\n[profiles]\n");
  EXPECT_EQ(entries(dotfiles), std::set<std::string>{"quorvanta.toml"});
  EXPECT_EQ(read(beside_link), "kept\n");

  // credentials.toml alike, for reads and saves; the file keeps its logins.
  const fs::path logins = dotfiles / "credentials.toml";
  const std::string stored =
      "[credentials.p]\nkind = \"api_key\"\nclient_id = \"k\"\n"
      "client_secret = \"s\"\n";
  write(logins, stored);
  ::chmod(logins.c_str(), 0602);
  fs::create_symlink(logins, credentials);
  const CliError file_refused = CliError::other(
      "unsafe permissions on " + real + "/credentials.toml (linked from " + credentials.string() +
      "): writable by group or others (mode 0602); run `chmod go-w " + real +
      "/credentials.toml`, or replace the link by a file of your own");
  // Get, store and remove are all refused while the target is 0602, and the file keeps its logins.
  EXPECT_EQ(get_credential("p").error(), file_refused);
  EXPECT_EQ(store_credential("p", ApiKeyCredential{"k2", "s2"}).error(), file_refused);
  EXPECT_EQ(remove_credential("p").error(), file_refused);
  EXPECT_EQ(read(logins), stored);
  ::chmod(logins.c_str(), 0600);
  EXPECT_EQ(get_credential("p").value(), StoredCredential(ApiKeyCredential{"k", "s"}));

  // The way holds the folders it judged: a folder swapped in at the path
  // afterwards is neither what is read nor what is saved.
  auto way = platform::walk_user_file(config);
  // walk_user_file records the folders it judged; linked() confirms that the path went through a
  // link.
  ASSERT_TRUE(way.has_value() && way->linked()) << (way ? "no link" : way.error());
  const fs::path judged = root_ / "judged";
  // The judged folder is moved away and a new one put at its old path; reads and writes through
  // `way` must still reach the moved folder.
  fs::rename(dotfiles, judged);
  write(dotfiles / "quorvanta.toml", "default_profile = \"theirs\"\n");
  EXPECT_EQ(platform::read_user_file(*way).value(),
            std::optional<std::string>("default_profile = \"c\"\n\n[profiles]\n"));
  ASSERT_TRUE(platform::write_file_atomic(*way, "default_profile = \"d\"\n", 0644, false));
  EXPECT_EQ(read(judged / "quorvanta.toml"), "default_profile = \"d\"\n");
  EXPECT_EQ(read(dotfiles / "quorvanta.toml"), "default_profile = \"theirs\"\n");

  // A link that leads nowhere yet reads as no file; its save reports the
  // missing folder, as before.
  fs::remove(config);
  // A link to a missing target reads as no file, giving the empty Config, while saving fails
  // because the target's folder does not exist.
  fs::create_symlink(root_ / "missing" / "config.toml", config);
  EXPECT_EQ(load_config().value(), Config{});
  EXPECT_EQ(replace_config(Config{}).error(),
            CliError::other("cannot write " + config.string() + ": No such file or directory"));
}

// A text that is not UTF-8 would make a file that no later command can read.
TEST_F(ConfigFileTest, TextsThatAreNotUtf8AreNotWritten) {
  // Each store checks its text before touching disk, so none of the three files is created.
  EXPECT_EQ(replace_config(Config{"\xff", {}}).error(),
            CliError::other("cannot serialize config: a text is not valid UTF-8"));
  EXPECT_EQ(store_credential("p", ApiKeyCredential{"k", "\xc3"}).error(),
            CliError::other("cannot serialize credentials: a text is not valid UTF-8"));
  EXPECT_EQ(save_cached_token("p", CachedToken{"\xff", 1, {}, {}}).error(),
            CliError::other("cannot serialize token: a text is not valid UTF-8"));
  EXPECT_FALSE(fs::exists(config_home() / "config.toml"));
  EXPECT_FALSE(fs::exists(config_home() / "credentials.toml"));
  EXPECT_FALSE(fs::exists(cache_home() / "p.token"));
}

// ---- the atomic writer itself ------------------------------------------------------------

using AtomicWriteTest = UserFilesTest;

// The mode argument applies only to a new file unless the last argument forces it: an existing
// 0604 is kept on a plain write and replaced by 0600 on a forced one. An empty text is written
// too, and entries shows no temporary files.
TEST_F(AtomicWriteTest, ModesNewExistingAndForced) {
  fs::path file = root_ / "f";
  ASSERT_TRUE(write_file_atomic(file, "one", 0644, false).has_value());
  EXPECT_EQ(read(file), "one");
  EXPECT_EQ(mode_of(file), 0644u);

  ::chmod(file.c_str(), 0604);
  ASSERT_TRUE(write_file_atomic(file, "two", 0644, false).has_value());
  EXPECT_EQ(mode_of(file), 0604u);

  ASSERT_TRUE(write_file_atomic(file, "three", 0600, true).has_value());
  EXPECT_EQ(read(file), "three");
  EXPECT_EQ(mode_of(file), 0600u);

  ASSERT_TRUE(write_file_atomic(file, "", 0600, true).has_value());
  EXPECT_EQ(read(file), "");
  EXPECT_EQ(entries(root_), (std::set<std::string>{"f", "home"}));
}

// link1 leads to a/link2, which leads to b/target relative to a; the target does not exist yet, so
// the write creates it and leaves both links in place.
TEST_F(AtomicWriteTest, FollowsLinkChainsAndDanglingLinks) {
  fs::create_directories(root_ / "a" / "b");
  fs::create_symlink("b/target", root_ / "a" / "link2");
  fs::create_symlink(root_ / "a" / "link2", root_ / "link1");
  ASSERT_TRUE(write_file_atomic(root_ / "link1", "x", 0644, false).has_value());
  EXPECT_EQ(read(root_ / "a" / "b" / "target"), "x");
  EXPECT_TRUE(fs::is_symlink(root_ / "link1"));
  EXPECT_TRUE(fs::is_symlink(root_ / "a" / "link2"));
  EXPECT_EQ(entries(root_ / "a" / "b"), std::set<std::string>{"target"});
}

// A missing folder and a link to itself each fail with the system's message, prefixed by the path
// as given.
TEST_F(AtomicWriteTest, FailuresNameThePath) {
  EXPECT_EQ(write_file_atomic(root_ / "missing" / "f", "x", 0644, false).error(),
            CliError::other("cannot write " + (root_ / "missing" / "f").string() +
                            ": No such file or directory"));
  fs::create_symlink("loop", root_ / "loop");
  EXPECT_EQ(write_file_atomic(root_ / "loop", "x", 0644, false).error(),
            CliError::other("cannot write " + (root_ / "loop").string() +
                            ": Too many levels of symbolic links"));
}

// The walk follows as many links as the kernel does (40), and fails past
// them as the kernel fails.
TEST_F(AtomicWriteTest, FollowsAsManyLinksAsTheKernel) {
  write(root_ / "target", "x");
  // 40 links are compared with 41, so both sides of the limit are checked against what open()
  // itself does rather than against a fixed expectation.
  for (const int links : {40, 41}) {
    SCOPED_TRACE(links);
    const std::string prefix = "chain" + std::to_string(links) + "-";
    fs::path last = "target";
    for (int i = 1; i <= links; ++i) {
      const fs::path link = prefix + std::to_string(i);
      fs::create_symlink(last, root_ / link);
      last = link;
    }
    const fs::path chain = root_ / last;
    const int kernel = ::open(chain.c_str(), O_RDONLY | O_CLOEXEC);
    // errno is saved right after open, before close could change it.
    const int kernel_error = errno;
    if (kernel >= 0) ::close(kernel);
    auto read = read_user_file(chain);
    EXPECT_EQ(read.has_value(), kernel >= 0);
    if (kernel >= 0) {
      EXPECT_EQ(read.value(), std::optional<std::string>("x"));
    } else {
      EXPECT_EQ(kernel_error, ELOOP);
      EXPECT_EQ(read.error(), CliError::other("cannot read " + chain.string() +
                                              ": Too many levels of symbolic links"));
    }
  }
}

// Reading refuses a file over 1 MiB, so writing one would lock the user out.
TEST_F(AtomicWriteTest, TextOverOneMibIsRefusedAndTheFileKeepsItsContent) {
  const fs::path file = root_ / "f";
  const std::string largest(MAX_USER_FILE_SIZE, 'a');
  // A text of exactly MAX_USER_FILE_SIZE bytes is written and read back whole.
  ASSERT_TRUE(write_file_atomic(file, largest, 0600, true).has_value());
  EXPECT_EQ(read_user_file(file).value(), largest);

  ASSERT_TRUE(write_file_atomic(file, "old", 0600, true).has_value());
  // One byte more is refused, the old content stays, and entries shows no temporary file left.
  EXPECT_EQ(write_file_atomic(file, largest + "b", 0600, true).error(),
            CliError::other("cannot write " + file.string() + ": larger than 1 MiB"));
  EXPECT_EQ(read(file), "old");
  EXPECT_EQ(entries(root_), (std::set<std::string>{"f", "home"}));
}

// A link may lead to the user's own file elsewhere, never to someone else's.
TEST_F(AtomicWriteTest, LinkToAnotherUsersFileIsNotFollowed) {
  // Giving a file to another uid needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
  const fs::path theirs = root_ / "theirs";
  write(theirs, "their text");
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  fs::create_symlink(theirs, root_ / "link");
  // The message names both the link's target and the uid that owns it, and the target's text is
  // left unchanged.
  EXPECT_EQ(write_file_atomic(root_ / "link", "x", 0644, false).error(),
            CliError::other("cannot write " + (root_ / "link").string() + ": it links to " +
                            theirs.string() + ", which belongs to uid 65534"));
  EXPECT_EQ(read(theirs), "their text");
}

// ---- the lock around every update --------------------------------------------------------

TEST_F(ConfigFileTest, UpdatesWaitForTheLockAndGiveUpAfterAFewSeconds) {
  const fs::path file = config_home() / "config.toml";
  fs::create_directories(config_home());
  // The lock is taken directly with the same lock file name update_config uses, so the update
  // cannot get it.
  auto held = UserFileLock::acquire(config_home(), ".config.toml.lock", file);
  ASSERT_TRUE(held.has_value());
  const auto start = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  auto r = update_config([](Config& c) -> std::expected<void, CliError> {
    c.default_profile = "x";
    return {};
  });
  const std::string told = ::testing::internal::GetCapturedStderr();
  const auto waited = std::chrono::steady_clock::now() - start;
  // Once, after the first second, so a user knows what the command waits for.
  EXPECT_EQ(told,
            "waiting for another quorvanta command to finish with " + file.string() + " \u2026\n");
  // The message names the lock file, which is what the user may have to look at.
  EXPECT_EQ(r.error(), CliError::other((config_home() / ".config.toml.lock").string() +
                                       " is locked by another quorvanta process"));
  // The update gives up rather than waiting forever; the wait falls between these two bounds.
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_LT(waited, std::chrono::seconds(15));
  // The failed update wrote nothing.
  EXPECT_FALSE(fs::exists(file));
  // A read needs no lock.
  EXPECT_EQ(load_config().value(), Config{});
}

}  // namespace
}  // namespace quorvanta
