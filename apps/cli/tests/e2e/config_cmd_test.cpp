// `config` end to end: what it shows, what it writes, and how a broken
// configuration file stops every command.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;

// The nine service URL keys and the values `config show` reports when neither the profile nor the
// environment sets them. With `profile` and `default_project` added, the shown object has 11 keys,
// which the size check in the first test depends on.
const char* const kDefaultUrls[][2] = {
    {"identity_url", "https://identity.quorvanta.dev"},
    {"registry_url", "https://registry.quorvanta.dev"},
    {"build_url", "https://build.quorvanta.dev"},
    {"storage_url", "https://storage.quorvanta.dev"},
    {"billing_url", "https://billing.quorvanta.dev"},
    {"monitor_url", "https://monitor.quorvanta.dev"},
    {"audit_url", "https://audit.quorvanta.dev"},
    {"lobby_url", "https://lobby.quorvanta.dev"},
    {"git_url", "https://git.quorvanta.dev"},
};

// Puts the global `-o json` and `config show` ahead of the caller's arguments, so options such as
// `--profile dev` come after the subcommand. The run must exit 0 with nothing on standard error. A
// non-JSON standard output makes `json::parse` throw out of the test.
json show_json(const TempHome& home, std::vector<std::string> args,
               const std::map<std::string, std::string>& env = {}) {
  args.insert(args.begin(), {"-o", "json", "config", "show"});
  auto r = run_cli(home, args, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return json::parse(r.out);
}

TEST(ConfigShowTest, DefaultsInEveryFormat) {
  TempHome home;
  json shown = show_json(home, {});
  EXPECT_EQ(shown["profile"], "prod");
  // With no profile setting it, the project is JSON null rather than absent or empty. Compare the
  // dev profile below, where an empty `project` shows as "".
  EXPECT_EQ(shown["default_project"], nullptr);
  for (const auto& [key, url] : kDefaultUrls) EXPECT_EQ(shown[key], url) << key;
  // 9 URLs plus `profile` and `default_project`, so any added field fails here.
  EXPECT_EQ(shown.size(), 11u);

  // The human table keeps a fixed row order, unlike the sorted YAML keys, and shows a null project
  // as "-".
  auto human = run_cli(home, {"config", "show"});
  EXPECT_EQ(human.exit_code, 0);
  // Each column is as wide as its longest entry plus one space on either side: IDENTITY on the
  // left, the identity URL on the right.
  EXPECT_EQ(human.out,
            "┌──────────┬────────────────────────────────┐\n"
            "│ FIELD    ┆ VALUE                          │\n"
            "╞══════════╪════════════════════════════════╡\n"
            "│ PROFILE  ┆ prod                           │\n"
            "│ PROJECT  ┆ -                              │\n"
            "│ IDENTITY ┆ https://identity.quorvanta.dev │\n"
            "│ REGISTRY ┆ https://registry.quorvanta.dev │\n"
            "│ BUILD    ┆ https://build.quorvanta.dev    │\n"
            "│ STORAGE  ┆ https://storage.quorvanta.dev  │\n"
            "│ BILLING  ┆ https://billing.quorvanta.dev  │\n"
            "│ MONITOR  ┆ https://monitor.quorvanta.dev  │\n"
            "│ AUDIT    ┆ https://audit.quorvanta.dev    │\n"
            "│ LOBBY    ┆ https://lobby.quorvanta.dev    │\n"
            "│ GIT      ┆ https://git.quorvanta.dev      │\n"
            "└──────────┴────────────────────────────────┘\n");

  // Here `-o` comes after the subcommand, while `show_json` puts it first; both placements give
  // the chosen format.
  auto yaml = run_cli(home, {"config", "show", "-o", "yaml"});
  EXPECT_EQ(yaml.exit_code, 0);
  EXPECT_NE(yaml.out.find("default_project: null\n"), std::string::npos) << yaml.out;
  EXPECT_NE(yaml.out.find("profile: prod\n"), std::string::npos) << yaml.out;
  // Keys come sorted: audit_url first, registry_url last.
  EXPECT_EQ(yaml.out.rfind("audit_url:", 0), 0u) << yaml.out;
}

TEST(ConfigShowTest, ResolvesProfileProjectAndUrls) {
  TempHome home;
  // Staging is the default profile. It gives a registry URL with a trailing slash and an empty
  // `build_url`. Dev has an empty `project` and a loopback identity URL.
  write_file(home.config_dir() / "config.toml",
             "default_profile = \"staging\"\n\n"
             "[profiles.staging]\nregistry_url = \"https://reg.staging/\"\nbuild_url = \"\"\n"
             "project = \"p-stage\"\n\n"
             "[profiles.dev]\nproject = \"\"\nidentity_url = \"http://127.0.0.1:9\"\n");

  json staging = show_json(home, {});
  EXPECT_EQ(staging["profile"], "staging");
  EXPECT_EQ(staging["registry_url"], "https://reg.staging");
  EXPECT_EQ(staging["build_url"], "https://build.quorvanta.dev");  // empty field ignored
  EXPECT_EQ(staging["default_project"], "p-stage");

  // `--profile` overrides `default_profile`. URLs that dev leaves unset fall back to the built-in
  // values.
  json dev = show_json(home, {"--profile", "dev"});
  EXPECT_EQ(dev["profile"], "dev");
  EXPECT_EQ(dev["identity_url"], "http://127.0.0.1:9");
  EXPECT_EQ(dev["default_project"], "");  // present and empty

  // The environment beats the profile; empty variables count as unset.
  json env = show_json(home, {},
                       {{"QUORVANTA_PROFILE", "dev"},
                        {"QUORVANTA_REGISTRY_URL", "http://r.example//"},
                        {"QUORVANTA_PROJECT", "from-env"},
                        {"QUORVANTA_BUILD_URL", ""}});
  // `QUORVANTA_PROFILE` picks dev over the file's staging. The empty `QUORVANTA_BUILD_URL` counts
  // as unset, and dev has no `build_url`, so the built-in URL remains.
  EXPECT_EQ(env["profile"], "dev");
  EXPECT_EQ(env["registry_url"], "http://r.example");
  EXPECT_EQ(env["default_project"], "from-env");
  EXPECT_EQ(env["build_url"], "https://build.quorvanta.dev");

  // An empty `QUORVANTA_PROFILE` is unset, so the file's `default_profile`, staging, applies.
  EXPECT_EQ(show_json(home, {}, {{"QUORVANTA_PROFILE", ""}})["profile"], "staging");
  // An empty `--profile` is not treated as unset. It beats the environment, the profile shown is
  // "", and the command still exits 0.
  EXPECT_EQ(show_json(home, {"--profile", ""}, {{"QUORVANTA_PROFILE", "dev"}})["profile"], "");
  // "/" is not empty, so it counts as set. Trimming its slash leaves "", which is shown as is
  // instead of the built-in URL.
  EXPECT_EQ(show_json(home, {}, {{"QUORVANTA_GIT_URL", "/"}})["git_url"], "");
}

TEST(ConfigProfileTest, UseAndSetUrlWriteTheExactFile) {
  TempHome home;
  auto listed = run_cli(home, {"config", "profile", "list", "-o", "json"});
  EXPECT_EQ(listed.exit_code, 0);
  // With no config.toml, `list` reports a null default and no profiles, and does not create the
  // file.
  EXPECT_EQ(json::parse(listed.out),
            json({{"default_profile", nullptr}, {"profiles", json::array()}}));
  EXPECT_FALSE(std::filesystem::exists(home.config_dir() / "config.toml"));

  // `use` writes `default_profile` and an empty table for the named profile.
  auto use = run_cli(home, {"config", "profile", "use", "staging"});
  EXPECT_EQ(use.exit_code, 0) << use.err;
  // In human format the confirmation line comes first, then the result as indented JSON.
  EXPECT_EQ(use.out,
            "Default profile set to 'staging'.\n{\n  \"default_profile\": \"staging\"\n}\n");
  EXPECT_EQ(read_file(home.config_dir() / "config.toml"),
            "default_profile = \"staging\"\n\n[profiles.staging]\n");

  // Service `auth` is stored under `identity_url`. A name with a space is quoted in the table
  // header. The URL is written as given, trailing slash included, since trimming happens only when
  // resolving. The new table lands ahead of staging's.
  auto set = run_cli(home, {"config", "profile", "set-url", "my prod", "auth", "http://id/"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out,
            "Set auth URL for profile 'my prod' to http://id/.\n{\n  \"profile\": \"my prod\",\n"
            "  \"service\": \"auth\",\n  \"url\": \"http://id/\"\n}\n");
  EXPECT_EQ(read_file(home.config_dir() / "config.toml"),
            "default_profile = \"staging\"\n\n[profiles.\"my prod\"]\n"
            "identity_url = \"http://id/\"\n\n[profiles.staging]\n");

  // JSON and YAML carry the object alone; quiet never hides the confirmation line.
  auto quiet = run_cli(home, {"-q", "config", "profile", "set-url", "staging", "lobby", "x"});
  // Under `-q` the confirmation line still starts standard output. The URL "x" is accepted as
  // written.
  EXPECT_EQ(quiet.out.rfind("Set lobby URL for profile 'staging' to x.\n", 0), 0u);
  // With `-o json` only the object is printed, without the confirmation line.
  auto as_json = run_cli(home, {"-o", "json", "config", "profile", "use", "dev"});
  EXPECT_EQ(as_json.out, "{\n  \"default_profile\": \"dev\"\n}\n");

  auto list = run_cli(home, {"config", "profile", "list", "-o", "json"});
  // `use dev` also created a dev table, and the listed profiles come out in sorted order.
  EXPECT_EQ(json::parse(list.out),
            json({{"default_profile", "dev"}, {"profiles", {"dev", "my prod", "staging"}}}));
}

TEST(ConfigProfileTest, RefusedServiceLeavesTheFileUntouched) {
  TempHome home;
  const std::string original = "# my notes\ndefault_profile = 'a'\n";
  write_file(home.config_dir() / "config.toml", original);
  // The service `Registry` is refused with usage exit code 2. The file, with its comment and
  // single-quoted string, stays byte for byte as written.
  auto r = run_cli(home, {"config", "profile", "set-url", "new", "Registry", "http://x"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(read_file(home.config_dir() / "config.toml"), original);
}

// A profile that every later command would refuse is never written: each
// writer of config.toml states the rule and leaves the file as it was.
TEST(ConfigProfileTest, WritersRefuseANameNoCommandCanUse) {
  TempHome home;
  const std::string original = "default_profile = \"staging\"\n\n[profiles.staging]\n";
  write_file(home.config_dir() / "config.toml", original);
  // Three commands that write config.toml: `profile use`, `set-url`, and `project use` under a
  // global `--profile`.
  auto writers = [](const std::string& name) {
    return std::vector<std::vector<std::string>>{
        {"config", "profile", "use", name},
        {"config", "profile", "set-url", name, "git", "http://g"},
        {"--profile", name, "project", "use", "p1"},
    };
  };
  // Each name breaks one rule. The last is 228 bytes, one past the 227-byte limit. NUL cannot be
  // tried this way, since an argument string ends at its first NUL.
  for (const std::string& name :
       std::vector<std::string>{"a/b", "a\\b", ".", "..", "/", std::string(228, 'p')}) {
    for (const auto& args : writers(name)) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2] + " " + name);
      auto r = run_cli(home, args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.out, "");
      // Only the first line of standard error is compared; any lines after it are not checked.
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
                "error: invalid profile name '" + name +
                    "': a profile name must not contain '/', '\\' or NUL, must not be '.' or "
                    "'..', and must be at most 227 bytes long");
      // Each refusal leaves the original file, so every later attempt starts from the same
      // content.
      EXPECT_EQ(read_file(home.config_dir() / "config.toml"), original);
    }
  }
  // Dots inside a name are fine (only "." and ".." reach another directory),
  // and so is the longest name.
  for (const std::string& name : std::vector<std::string>{"a..b", std::string(227, 'p')}) {
    for (const auto& args : writers(name)) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2] + " " + name);
      auto r = run_cli(home, args);
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  }
}

TEST(ConfigProfileTest, RewriteKeepsModeAndFollowsSymlink) {
  TempHome home;
  auto real = home.root() / "dotfiles" / "quorvanta.toml";
  write_file(real, "[profiles]\n");
  // A mode other than the usual default, so the check below shows that the rewrite kept it.
  chmod(real.c_str(), 0640);
  std::filesystem::create_directories(home.config_dir());
  // config.toml is a symbolic link to a file in another directory.
  std::filesystem::create_symlink(real, home.config_dir() / "config.toml");

  auto r = run_cli(home, {"config", "profile", "use", "x"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The link is still a link: the new content went to the target instead of replacing the link.
  EXPECT_TRUE(std::filesystem::is_symlink(home.config_dir() / "config.toml"));
  // The bare `[profiles]` table is not kept; the rewrite has only the default and `[profiles.x]`.
  EXPECT_EQ(read_file(real), "default_profile = \"x\"\n\n[profiles.x]\n");
  struct stat st {};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  // Masking with 0777 compares only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing but the link and the target: no temporary file left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(real.parent_path()), {}), 1);
}

TEST(ConfigFileTest, BrokenConfigurationStopsEveryCommand) {
  struct Case {
    std::string name;
    std::string content;
    std::string message;
  };
  // A syntax error, a wrong value type and a byte that is not UTF-8. Each entry holds the text its
  // error message must contain.
  const Case files[] = {
      {"not toml", "default_profile = \n", "invalid config "},
      {"wrong type", "[profiles.a]\nproject = 1\n", "invalid type: integer `1`, expected a string"},
      {"not utf-8", std::string("default_profile = \"\xff\"\n"),
       "stream did not contain valid UTF-8"},
  };
  // Besides the config commands, `completion bash` is refused too. The file is parsed before any
  // of these commands run.
  const std::vector<std::vector<std::string>> commands = {
      {"config", "show"},
      {"config", "profile", "list"},
      {"config", "profile", "use", "x"},
      {"config", "profile", "set-url", "a", "git", "u"},
      {"completion", "bash"},
  };
  for (const auto& f : files) {
    // A fresh home for each broken file, so no case sees another's file.
    TempHome home;
    write_file(home.config_dir() / "config.toml", f.content);
    for (const auto& args : commands) {
      SCOPED_TRACE(f.name + ": " + args.back());
      auto r = run_cli(home, args);
      // Exit 1, not usage exit code 2, with nothing on standard output and an error that names
      // config.toml.
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("config.toml"), std::string::npos) << r.err;
    }
    // Even the writing commands (`use`, `set-url`) left the broken file exactly as it was.
    EXPECT_EQ(read_file(home.config_dir() / "config.toml"), f.content);
  }
}

}  // namespace
}  // namespace quorvanta::test
