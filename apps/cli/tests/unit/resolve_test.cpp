/*
 * Tests how the command line reads its environment and settles its settings: plain, non-empty and
 * flag readings of a variable, a test time limit that may only shorten, the profile name, service
 * URLs, project and tenant, and the table of services with its lookup by name. Each case sets
 * variables through set_env or setenv and checks what the resolver returns. The fixture clears
 * every listed variable first, so the shell that runs the tests cannot change any outcome.
 */
#include <cctype>
#include <chrono>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "config_files.hpp"
#include "platform/env.hpp"
#include "resolve.hpp"
#include "user_files_fixture.hpp"

namespace quorvanta {
namespace {

using test::set_env;
using O = std::optional<std::string>;

// SetUp unsets each name in kVars before a test runs, so every test starts with none of them set.
class ResolveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVars) ::unsetenv(name);
  }
  // Any variable a test sets must appear here; otherwise a value from one test, or from the shell,
  // would still be set in the next.
  static constexpr const char* kVars[] = {
      "QUORVANTA_PROFILE",      "QUORVANTA_PROJECT",      "QUORVANTA_TENANT_ID",
      "QUORVANTA_IDENTITY_URL", "QUORVANTA_REGISTRY_URL", "QUORVANTA_BUILD_URL",
      "QUORVANTA_STORAGE_URL",  "QUORVANTA_BILLING_URL",  "QUORVANTA_MONITOR_URL",
      "QUORVANTA_AUDIT_URL",    "QUORVANTA_LOBBY_URL",    "QUORVANTA_GIT_URL",
      "QUORVANTA_NO_INPUT",     "QUORVANTA_QUIET",        "QUORVANTA_TEST_VAR",
  };
  test::ScopedEnv env_{kVars};
};

// env_var returns the value even when it is empty, while env_nonempty drops an empty one. env_flag
// is true only for exactly "1", "on", "yes" or "true", so case and blanks both count. A value that
// is not valid UTF-8 reads as unset for all three.
TEST_F(ResolveTest, EnvironmentReading) {
  struct Case {
    O value;
    O var, nonempty;
    bool flag;
  };
  const Case cases[] = {
      {{}, {}, {}, false},
      {"", "", {}, false},
      {"1", "1", "1", true},
      {"on", "on", "on", true},
      {"yes", "yes", "yes", true},
      {"true", "true", "true", true},
      {"TRUE", "TRUE", "TRUE", false},
      {"Yes", "Yes", "Yes", false},
      {"0", "0", "0", false},
      {"no", "no", "no", false},
      {" 1", " 1", " 1", false},
      {"true ", "true ", "true ", false},
      {"\xff", {}, {}, false},  // not valid UTF-8: unset
  };
  for (const auto& c : cases) {
    set_env("QUORVANTA_TEST_VAR", c.value);
    std::string label = c.value.value_or("<unset>");
    EXPECT_EQ(env_var("QUORVANTA_TEST_VAR"), c.var) << label;
    EXPECT_EQ(env_nonempty("QUORVANTA_TEST_VAR"), c.nonempty) << label;
    EXPECT_EQ(env_flag("QUORVANTA_TEST_VAR"), c.flag) << label;
  }
}

// The end-to-end tests' time limits shorten a limit, never lengthen it: the
// release build reads them too, and a huge value must not make it wait on a
// silent server for ever.
TEST_F(ResolveTest, ATestTimeLimitOnlyShortens) {
  using std::chrono::milliseconds;
  constexpr milliseconds LIMIT{60000};
  // A value counts only as a plain positive decimal below LIMIT. For example, "2000" gives 2000
  // ms, "60000" and "60001" give LIMIT, and zero, a sign, a unit, a leading blank or a number too
  // large for any integer also fall back to LIMIT.
  const std::pair<O, milliseconds> cases[] = {
      {{}, LIMIT},
      {"", LIMIT},
      {"2000", milliseconds(2000)},
      {"1", milliseconds(1)},
      {"59999", milliseconds(59999)},
      {"60000", LIMIT},
      {"60001", LIMIT},
      {"99999999999", LIMIT},
      {"99999999999999999999999", LIMIT},  // past any integer
      {"0", LIMIT},
      {"-5", LIMIT},
      {"2000ms", LIMIT},
      {" 2000", LIMIT},
  };
  for (const auto& [value, limit] : cases) {
    set_env("QUORVANTA_TEST_VAR", value);
    EXPECT_EQ(platform::test_time_limit("QUORVANTA_TEST_VAR", LIMIT), limit)
        << value.value_or("<unset>");
  }
}

TEST_F(ResolveTest, ProfileName) {
  struct Case {
    O flag, env, default_profile;
    std::string expected;
  };
  // The flag wins whenever it is given, even as "". Otherwise a non-empty QUORVANTA_PROFILE is
  // used, then the config's default profile if it is set at all (an empty one gives ""). Only then
  // does "prod" apply. An invalid-UTF-8 variable counts as unset.
  const Case cases[] = {
      {"", "env", "def", ""},    {"cli", "env", "def", "cli"},
      {{}, "env", "def", "env"}, {{}, "", "def", "def"},
      {{}, "", "", ""},          {{}, {}, {}, "prod"},
      {{}, "\xff", {}, "prod"},
  };
  for (const auto& c : cases) {
    set_env("QUORVANTA_PROFILE", c.env);
    Config config{c.default_profile, {}};
    EXPECT_EQ(resolve_profile_name(config, c.flag), c.expected)
        << c.flag.value_or("-") << " " << c.env.value_or("-") << " "
        << c.default_profile.value_or("-");
  }
}

TEST_F(ResolveTest, Url) {
  struct Case {
    O env, profile;
    std::string expected;
  };
  // The choice is made first (non-empty variable, then non-empty profile value, then the built-in)
  // and only then are trailing slashes trimmed. So "/" ends as "" with no fall-back, and blanks
  // are never touched.
  const Case cases[] = {
      {"https://env.example//", "https://p.example", "https://env.example"},
      {"/", "https://p.example", ""},  // no fall-back after trimming
      {"", "https://p.example/", "https://p.example"},
      {{}, "", "https://default.example"},
      {{}, {}, "https://default.example"},
      {{}, "///", ""},
      {" https://x ", {}, " https://x "},  // never trimmed of blanks
  };
  for (const auto& c : cases) {
    set_env("QUORVANTA_REGISTRY_URL", c.env);
    EXPECT_EQ(resolve_url(c.profile, "QUORVANTA_REGISTRY_URL", "https://default.example/"),
              c.expected)
        << c.env.value_or("-") << " " << c.profile.value_or("-");
  }
}

TEST_F(ResolveTest, ServiceUrlsProjectAndTenant) {
  Profile dev;
  dev.identity_url = "https://id.dev/";
  dev.build_url = "";
  dev.git_url = "https://git.dev";
  dev.project = "";
  dev.tenant_id = "tenant-dev";
  Config config{{}, {{"dev", dev}}};

  ::setenv("QUORVANTA_LOBBY_URL", "ws://127.0.0.1:9/", 1);
  // The profile's empty build URL falls back to the built-in. The lobby URL comes from the
  // variable whatever the profile says.
  ServiceUrls urls = resolve_service_urls(config, "dev");
  EXPECT_EQ(urls.identity, "https://id.dev");
  EXPECT_EQ(urls.registry, "https://registry.quorvanta.dev");
  EXPECT_EQ(urls.build, "https://build.quorvanta.dev");  // empty profile value is ignored
  EXPECT_EQ(urls.storage, "https://storage.quorvanta.dev");
  EXPECT_EQ(urls.billing, "https://billing.quorvanta.dev");
  EXPECT_EQ(urls.monitor, "https://monitor.quorvanta.dev");
  EXPECT_EQ(urls.audit, "https://audit.quorvanta.dev");
  EXPECT_EQ(urls.lobby, "ws://127.0.0.1:9");
  EXPECT_EQ(urls.git, "https://git.dev");

  // Profile names match exactly.
  ServiceUrls other = resolve_service_urls(config, "Dev");
  EXPECT_EQ(other.identity, "https://identity.quorvanta.dev");
  EXPECT_EQ(other.git, "https://git.quorvanta.dev");
  EXPECT_EQ(other.lobby, "ws://127.0.0.1:9");

  // A profile's project counts even when empty, and an unknown profile has none.
  EXPECT_EQ(resolve_project(config, "dev"), O(""));
  EXPECT_EQ(resolve_project(config, "Dev"), std::nullopt);
  EXPECT_EQ(resolve_tenant_id(config, "dev"), O("tenant-dev"));
  EXPECT_EQ(resolve_tenant_id(config, "missing"), std::nullopt);

  ::setenv("QUORVANTA_PROJECT", "", 1);
  ::setenv("QUORVANTA_TENANT_ID", "", 1);
  // Empty variables are ignored, so the profile's values stand.
  EXPECT_EQ(resolve_project(config, "dev"), O(""));
  EXPECT_EQ(resolve_tenant_id(config, "dev"), O("tenant-dev"));
  ::setenv("QUORVANTA_PROJECT", "p-env", 1);
  ::setenv("QUORVANTA_TENANT_ID", "t-env", 1);
  // A non-empty variable overrides the profile and applies even when the profile is unknown.
  EXPECT_EQ(resolve_project(config, "missing"), O("p-env"));
  EXPECT_EQ(resolve_tenant_id(config, "dev"), O("t-env"));
}

TEST_F(ResolveTest, ServiceTableIsConsistent) {
  // The table is the one list of services: each row's variable, profile key
  // and built-in URL follow from its name, and ServiceUrls reaches each member.
  ServiceUrls urls;
  std::set<std::string> members;
  for (const auto& service : SERVICES) {
    std::string name(service.name);
    std::string upper = name;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(std::string(service.env), "QUORVANTA_" + upper + "_URL");
    EXPECT_EQ(service.profile_key, name + "_url");
    EXPECT_EQ(service.default_url, "https://" + name + ".quorvanta.dev");
    // Writes each row's own name into the member it points to. Two rows sharing a member would
    // leave fewer names in the set than rows in SERVICES, which the size check catches.
    urls.*service.member = name;
    EXPECT_EQ(urls.by_name(name), name);
    members.insert(urls.*service.member);
  }
  EXPECT_EQ(members.size(), SERVICES.size());
  // "auth" is an alias that reads the identity member, which holds "identity" after the loop.
  EXPECT_EQ(urls.by_name("auth"), "identity");
  EXPECT_EQ(urls.by_name("Identity"), std::nullopt);
  EXPECT_EQ(urls.by_name(""), std::nullopt);
}

TEST_F(ResolveTest, ByName) {
  // Members are given in the order identity, registry, build, storage, billing, monitor, audit,
  // lobby, git. The cases show by_name matches only exact names: no case folding, trimming or
  // prefixes.
  ServiceUrls urls{"i", "r", "b", "s", "bi", "m", "a", "l", "g"};
  struct Case {
    std::string name;
    O expected;
  };
  const Case cases[] = {
      {"identity", "i"}, {"auth", "i"},    {"registry", "r"}, {"build", "b"}, {"storage", "s"},
      {"billing", "bi"}, {"monitor", "m"}, {"audit", "a"},    {"lobby", "l"}, {"git", "g"},
      {"Identity", {}},  {"lobby ", {}},   {"", {}},          {"AUTH", {}},   {"gitx", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(urls.by_name(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvanta
