/*
 * Tests the per-profile token cache at two levels. First, the exact JSON that render_cached_token
 * writes and that parse_cached_token reads back or refuses with a precise message. Second, the
 * files that save_cached_token, load_cached_token, remove_cached_token and token_path handle under
 * the cache directory of the temporary HOME from UserFilesTest. The text tables check round trips
 * in both directions, while the file tests check modes, what is left in the directory, and the
 * exact CliError for each refusal.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "token_cache.hpp"
#include "user_files_fixture.hpp"

namespace quorvanta {
namespace {

using testing::UserFilesTest;
namespace fs = std::filesystem;

// ---- the text ------------------------------------------------------------------------------

TEST(TokenTextTest, WritesTheExactTextAndReadsItBack) {
  struct Case {
    CachedToken token;
    std::string text;
  };
  const Case cases[] = {
      {{"at", 0, std::nullopt, std::nullopt},
       "{\n  \"access_token\": \"at\",\n  \"expires_at\": 0,\n  \"org_id\": null,\n"
       "  \"scope\": null\n}"},
      {{"a\"b\\c\nd", -42, "", "read write"},
       "{\n  \"access_token\": \"a\\\"b\\\\c\\nd\",\n  \"expires_at\": -42,\n  \"org_id\": \"\",\n"
       "  \"scope\": \"read write\"\n}"},
      {{"\b\t\f\r\x01\x1f\x7f é/", std::numeric_limits<std::int64_t>::max(), "org-1", {}},
       "{\n  \"access_token\": \"\\b\\t\\f\\r\\u0001\\u001f\x7f é/\",\n"
       "  \"expires_at\": 9223372036854775807,\n  \"org_id\": \"org-1\",\n  \"scope\": null\n}"},
      {{"x", std::numeric_limits<std::int64_t>::min(), {}, "s"},
       "{\n  \"access_token\": \"x\",\n  \"expires_at\": -9223372036854775808,\n"
       "  \"org_id\": null,\n  \"scope\": \"s\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_cached_token(c.token), c.text);
    auto back = parse_cached_token(c.text);
    ASSERT_TRUE(back.has_value()) << c.text << "\n" << back.error();
    EXPECT_EQ(*back, c.token);
  }
}

TEST(TokenTextTest, AcceptedForms) {
  struct Case {
    std::string text;
    CachedToken token;
  };
  const Case cases[] = {
      {R"({"access_token":"t","expires_at":5})", {"t", 5, {}, {}}},
      {" \t\r\n{\"expires_at\": -1, \"access_token\": \"t\"} \n\r\t\n", {"t", -1, {}, {}}},
      {R"({"access_token":"t","expires_at":5,"org_id":null,"scope":null})", {"t", 5, {}, {}}},
      {R"({"access_token":"t","expires_at":5,"org_id":"o","scope":"s"})", {"t", 5, "o", "s"}},
      {R"({"extra":{"a":[1,{"b":null}]},"access_token":"t","x":1.5,"expires_at":5,"y":"z"})",
       {"t", 5, {}, {}}},
      {R"(["t", 5])", {"t", 5, {}, {}}},
      {R"(["t", 5, "o"])", {"t", 5, "o", {}}},
      {R"(["t", 5, null, "s"])", {"t", 5, {}, "s"}},
      {R"({"access_token":"\u00e9\n","expires_at":9223372036854775807})",
       {"é\n", std::numeric_limits<std::int64_t>::max(), {}, {}}},
  };
  for (const auto& c : cases) {
    auto r = parse_cached_token(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << "\n" << r.error();
    EXPECT_EQ(*r, c.token) << c.text;
  }
}

TEST(TokenTextTest, RefusedFormsAndTheirMessages) {
  struct Case {
    std::string text;
    std::string message;  // a prefix when it ends with "..."
  };
  // Integral-looking floats such as 1.0 and 1e3, integers beyond int64, quoted numbers, duplicates
  // even of optional keys, arrays of 0, 1 or 5 elements, and a leading byte-order mark are all
  // refused.
  const Case cases[] = {
      {R"({"access_token":"t"})", "missing field `expires_at` at line 1 column 20"},
      {R"({"expires_at":1})", "missing field `access_token` at line 1 column 16"},
      {"{\n  \"access_token\": \"t\",\n  \"expires_at\": 1.5\n}",
       "invalid type: float `1.5`, expected i64 at line 3 column 19"},
      {R"({"access_token":"t","expires_at":1.0})",
       "invalid type: float `1.0`, expected i64 at line 1 column 36"},
      {R"({"access_token":"t","expires_at":1e3})",
       "invalid type: float `1e3`, expected i64 at line 1 column 36"},
      {R"({"access_token":"t","expires_at":"5"})",
       "invalid type: string \"5\", expected i64 at line 1 column 36"},
      {R"({"access_token":"t","expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 52"},
      {R"({"access_token":"t","expires_at":123456789012345678901234567890})",
       "invalid value: integer `123456789012345678901234567890`, expected i64 at line 1 column 63"},
      {R"({"access_token":"t","expires_at":null})",
       "invalid type: null, expected i64 at line 1 column 37"},
      {R"({"access_token":null,"expires_at":1})",
       "invalid type: null, expected a string at line 1 column 20"},
      {R"({"access_token":7,"expires_at":1})",
       "invalid type: integer `7`, expected a string at line 1 column 17"},
      {R"({"access_token":{},"expires_at":1})",
       "invalid type: map, expected a string at line 1 column 17"},
      {R"({"access_token":"t","expires_at":1,"scope":[]})",
       "invalid type: sequence, expected a string at line 1 column 44"},
      {R"({"access_token":"t","expires_at":1,"org_id":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 48"},
      {R"({"access_token":"t","expires_at":1,"access_token":"u"})",
       "duplicate field `access_token` at line 1 column 49"},
      {R"({"org_id":null,"access_token":"t","expires_at":1,"org_id":"o"})",
       "duplicate field `org_id` at line 1 column 57"},
      {"5", "invalid type: integer `5`, expected struct CachedToken at line 1 column 1"},
      {"\"t\"", "invalid type: string \"t\", expected struct CachedToken at line 1 column 3"},
      {"null", "invalid type: null, expected struct CachedToken at line 1 column 4"},
      {"[]", "invalid length 0, expected struct CachedToken with 4 elements at line 1 column 2"},
      {R"(["t"])",
       "invalid length 1, expected struct CachedToken with 4 elements at line 1 column 5"},
      {R"(["t",1,null,null,"x"])",
       "invalid length 5, expected struct CachedToken with 4 elements at line 1 column 21"},
      {R"([5, 1])", "invalid type: integer `5`, expected a string at line 1 column 2"},
      {"", "parse error at line 1, column 1: ..."},
      {" \n\t", "parse error at line 2, column 2: ..."},
      {R"({"access_token":"t","expires_at":1}x)", "parse error at line 1, column 36: ..."},
      {R"({"access_token":"t","expires_at":1}})", "parse error at line 1, column 36: ..."},
      {R"({"access_token":"t","expires_at":1)", "parse error at line 1, column 35: ..."},
      {R"({'access_token':"t","expires_at":1})", "parse error at line 1, column 2: ..."},
      {"\xEF\xBB\xBF{\"access_token\":\"t\",\"expires_at\":1}",
       "expected value, found a byte-order mark at line 1 column 1"},
  };
  // The message limit is restored before any check, so a failure is reported with descriptors to
  // spare.
  for (const auto& c : cases) {
    auto r = parse_cached_token(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    if (c.message.ends_with("...")) {
      EXPECT_TRUE(r.error().starts_with(c.message.substr(0, c.message.size() - 3)))
          << c.text << "\n"
          << r.error();
    } else {
      EXPECT_EQ(r.error(), c.message) << c.text;
    }
  }
}

// ---- the files -------------------------------------------------------------------------------

class TokenFileTest : public UserFilesTest {
 protected:
  // Mirrors the layout token_path must produce: cache_home()/"<profile>.token".
  fs::path token_file(const std::string& profile) const {
    return cache_home() / (profile + ".token");
  }
};

// Without a cache directory, loading gives no token and removing succeeds, and neither call
// creates ~/.cache.
TEST_F(TokenFileTest, NoCacheDirectory) {
  EXPECT_EQ(load_cached_token("prod").value(), std::nullopt);
  EXPECT_TRUE(remove_cached_token("prod").has_value());
  EXPECT_FALSE(fs::exists(home_ / ".cache"));
}

// A save creates both directories with mode 0700 and the file with 0600.
TEST_F(TokenFileTest, SaveWritesPrivateFileAtomically) {
  CachedToken token{"at", 1700000000, "org", std::nullopt};
  ASSERT_TRUE(save_cached_token("prod", token).has_value());
  EXPECT_EQ(read(token_file("prod")), render_cached_token(token));
  EXPECT_EQ(mode_of(token_file("prod")), 0600u);
  EXPECT_EQ(mode_of(cache_home()), 0700u);
  EXPECT_EQ(mode_of(home_ / ".cache"), 0700u);
  EXPECT_EQ(load_cached_token("prod").value(), token);

  ::chmod(token_file("prod").c_str(), 0644);
  token.scope = "s";
  ASSERT_TRUE(save_cached_token("prod", token).has_value());
  EXPECT_EQ(mode_of(token_file("prod")), 0600u);
  EXPECT_EQ(load_cached_token("prod").value(), token);
  // Only the token file remains, so the save leaves no temporary file behind. Lock files are not
  // listed by entries().
  EXPECT_EQ(entries(cache_home()), std::set<std::string>{"prod.token"});

  ASSERT_TRUE(remove_cached_token("prod").has_value());
  EXPECT_TRUE(entries(cache_home()).empty());
}

// Out of descriptors, a removal fails and says so: it never passes for done
// while the token file is still there. Each round leaves the process one
// descriptor more, so that every open and copy on the way runs out in turn.
TEST_F(TokenFileTest, ARemovalOutOfDescriptorsNeverPassesForDone) {
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  const int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  for (rlim_t spare = 0;; ++spare) {
    SCOPED_TRACE("descriptors to spare: " + std::to_string(spare));
    // The file is saved again each round, before the limit is tightened, since a failed removal
    // must have left it in place.
    ASSERT_TRUE(save_cached_token("prod", CachedToken{"at", 1, {}, {}}).has_value());
    struct rlimit tight = was;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free) + spare;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto removed = remove_cached_token("prod");
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    if (removed) {
      EXPECT_FALSE(fs::exists(token_file("prod")));
      break;
    }
    EXPECT_TRUE(fs::exists(token_file("prod")));
    ASSERT_LT(spare, 64u) << removed.error().message();
  }
}

// XDG_CACHE_HOME replaces ~/.cache, and the empty profile name yields the hidden file ".token".
// The fixture's ScopedEnv restores the variable afterwards.
TEST_F(TokenFileTest, XdgCacheHomeAndTheEmptyProfileName) {
  ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
  ASSERT_TRUE(save_cached_token("", CachedToken{"t", 1, {}, {}}).has_value());
  EXPECT_TRUE(fs::exists(root_ / "cache" / "quorvanta" / ".token"));
  EXPECT_EQ(load_cached_token("").value()->access_token, "t");
}

// Text that does not parse counts as no cached token rather than an error, and the file is left
// byte for byte as it was.
TEST_F(TokenFileTest, UnparseableFileIsNoTokenAndStays) {
  for (std::string_view text : {"", "  \n", "{\"access_token\":\"t\"}", "[1,2]", "{} x",
                                "{\"access_token\":\"t\",\"expires_at\":1.5}"}) {
    write(token_file("p"), std::string(text));
    EXPECT_EQ(load_cached_token("p").value(), std::nullopt) << text;
    EXPECT_EQ(read(token_file("p")), text);
  }
  // A lone 0xff byte is not valid UTF-8, so this file is a read error instead of an absent token.
  write(token_file("p"), "{\"access_token\":\"\xff\",\"expires_at\":1}");
  EXPECT_EQ(load_cached_token("p").error(),
            CliError::other("cannot read " + token_file("p").string() +
                            ": stream did not contain valid UTF-8"));
}

// Load and save refuse a directory with their own message. Remove reports the system's message
// instead. The directory is left in place.
TEST_F(TokenFileTest, DirectoryInPlaceOfTheFile) {
  fs::create_directories(token_file("p"));
  EXPECT_EQ(load_cached_token("p").error(),
            CliError::other("cannot read " + token_file("p").string() + ": not a regular file"));
  EXPECT_EQ(save_cached_token("p", CachedToken{"t", 1, {}, {}}).error(),
            CliError::other("cannot write " + token_file("p").string() + ": not a regular file"));
  EXPECT_EQ(remove_cached_token("p").error(),
            CliError::other("cannot remove " + token_file("p").string() + ": Is a directory"));
  EXPECT_EQ(entries(cache_home()), std::set<std::string>{"p.token"});

  // The cache directory's place is taken by a file.
  fs::remove_all(cache_home());
  write(cache_home(), "");
  EXPECT_EQ(save_cached_token("p", CachedToken{"t", 1, {}, {}}).error(),
            CliError::other("cannot write " + token_file("p").string() + ": Not a directory"));
}

// Each name is refused identically by all four functions, before any file is touched.
TEST_F(TokenFileTest, ProfileNamesThatLeaveTheDirectoryAreRefused) {
  fs::create_directories(cache_home());
  // This file sits one level up, where "../x" would lead, and must survive every refusal.
  write(home_ / ".cache" / "x.token", "{\"access_token\":\"t\",\"expires_at\":1}");
  for (const std::string& name :
       {std::string("../x"), std::string("/etc/x"), std::string("a/b"), std::string("a\\b"),
        std::string("."), std::string(".."), std::string("x\0y", 3), std::string(250, 'x')}) {
    CliError expected = CliError::other("invalid profile name '" + name + "'");
    EXPECT_EQ(token_path(name).error(), expected);
    EXPECT_EQ(load_cached_token(name).error(), expected);
    EXPECT_EQ(save_cached_token(name, CachedToken{"t", 1, {}, {}}).error(), expected);
    EXPECT_EQ(remove_cached_token(name).error(), expected);
  }
  EXPECT_TRUE(fs::exists(home_ / ".cache" / "x.token"));
  EXPECT_TRUE(entries(cache_home()).empty());
  // Dots inside a name are fine, and so is the longest name whose every file
  // (the temporary file of a save, ".{name}.token.quorvanta-tmp-XXXXXX", is the
  // longest) fits.
  EXPECT_EQ(token_path("..a.b").value(), cache_home() / "..a.b.token");
  // The longest file is the temporary one, which adds 28 bytes to the name. So 227 gives 255 bytes
  // and is accepted, while 228 gives 256 bytes and is refused.
  EXPECT_EQ(token_path(std::string(227, 'x')).value(),
            cache_home() / (std::string(227, 'x') + ".token"));
  EXPECT_FALSE(token_path(std::string(228, 'x')).has_value());
}

}  // namespace
}  // namespace quorvanta
