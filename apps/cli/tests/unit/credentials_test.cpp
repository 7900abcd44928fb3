/*
 * Tests how logins are turned into credentials.toml text and read back, and how the store, get,
 * remove and load operations behave on disk. The first group checks the text format: exact
 * rendering with a round trip, lenient reading of table and array forms, and refusals whose errors
 * give a TOML position and reason but not the bad value. The second group runs on the temporary
 * home from UserFilesTest. It checks directory and file modes, that each login change clears only
 * its own profile's cached token, and the errors for unreadable files, directories in the way and
 * unusable profile names.
 */
#include <string>

#include <gtest/gtest.h>

#include "auth/session_store.hpp"
#include "config_files.hpp"
#include "token_cache.hpp"
#include "user_files_fixture.hpp"

namespace quorvanta {
namespace {

using testing::UserFilesTest;
namespace fs = std::filesystem;

// ---- credentials.toml text -------------------------------------------------------------

TEST(CredentialsTomlTest, WritesTheFixedLayoutAndReadsItBack) {
  // Each case gives the exact text render must produce, and that text must parse back to the same
  // file.
  struct Case {
    CredentialsFile file;
    std::string text;
  };
  // A nullopt org_id leaves out the line, while an empty one writes org_id = "", so the two
  // survive the round trip apart. The last case shows that sections come out in byte order (""
  // before "B" before "a"), that the empty name is quoted, that a blank line separates sections,
  // and that the quote and newline in the secret are escaped.
  const Case cases[] = {
      {{}, "[credentials]\n"},
      {{{{"prod", OauthCredential{"cli", "rt", std::nullopt}}}},
       "[credentials.prod]\nkind = \"oauth\"\nclient_id = \"cli\"\nrefresh_token = \"rt\"\n"},
      {{{{"prod", OauthCredential{"cli", "rt", ""}}}},
       "[credentials.prod]\nkind = \"oauth\"\nclient_id = \"cli\"\nrefresh_token = \"rt\"\n"
       "org_id = \"\"\n"},
      {{{{"a", ApiKeyCredential{"id", "sec\"ret\n"}},
         {"B", OauthCredential{"c", "r", "o"}},
         {"", ApiKeyCredential{"x", "y"}}}},
       "[credentials.\"\"]\nkind = \"api_key\"\nclient_id = \"x\"\nclient_secret = \"y\"\n\n"
       "[credentials.B]\nkind = \"oauth\"\nclient_id = \"c\"\nrefresh_token = \"r\"\n"
       "org_id = \"o\"\n\n"
       "[credentials.a]\nkind = \"api_key\"\nclient_id = \"id\"\n"
       "client_secret = \"sec\\\"ret\\n\"\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_credentials_toml(c.file), c.text);
    auto back = parse_credentials_toml(c.text);
    // ASSERT ends the loop here, because *back would be invalid if parsing failed.
    ASSERT_TRUE(back.has_value()) << c.text << "\n" << back.error();
    EXPECT_EQ(*back, c.file) << c.text;
  }
}

TEST(CredentialsTomlTest, ReadsKindAnywhereArraysAndIgnoresUnknownKeys) {
  auto file =
      parse_credentials_toml(
          "other = 1\n"
          "[credentials.dev]\nclient_id = \"c\"\nrefresh_token = \"r\"\nextra = [1]\n"
          "kind = \"oauth\"\n"
          "[credentials.Dev]\nkind = \"api_key\"\nclient_id = \"c\"\nclient_secret = \"s\"\n"
          "refresh_token = 5\n")
          .value();
  // Here kind comes after the other fields, and the top-level other and the extra array are
  // dropped. The names dev and Dev are two separate entries.
  EXPECT_EQ(file.credentials.at("dev"), StoredCredential(OauthCredential{"c", "r", std::nullopt}));
  // The refresh_token key is no field of an API key, so its type does not matter.
  EXPECT_EQ(file.credentials.at("Dev"), StoredCredential(ApiKeyCredential{"c", "s"}));
  // Dev renders first because uppercase sorts before lowercase, and kind moves to just after the
  // header.
  EXPECT_TRUE(render_credentials_toml(file).starts_with("[credentials.Dev]\nkind = \"api_key\"\n"));

  // In the array form the kind tag comes first, then the fields in order. An oauth login takes two
  // or three fields, the third being org_id.
  auto arrays = parse_credentials_toml(
                    "credentials.a = [\"oauth\", \"c\", \"r\"]\n"
                    "credentials.b = [\"oauth\", \"c\", \"r\", \"o\"]\n"
                    "credentials.c = [\"api_key\", \"c\", \"s\"]\n")
                    .value();
  EXPECT_EQ(arrays.credentials.at("a"), StoredCredential(OauthCredential{"c", "r", std::nullopt}));
  EXPECT_EQ(arrays.credentials.at("b"), StoredCredential(OauthCredential{"c", "r", "o"}));
  EXPECT_EQ(arrays.credentials.at("c"), StoredCredential(ApiKeyCredential{"c", "s"}));

  EXPECT_EQ(parse_credentials_toml("").value(), CredentialsFile{});
  // A leading UTF-8 byte order mark is skipped, and a bare header yields an empty file.
  EXPECT_EQ(parse_credentials_toml("\xEF\xBB\xBF[credentials]\n").value(), CredentialsFile{});
}

TEST(CredentialsTomlTest, RefusesLoginsThatBreakTheRecordRules) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Kind names are matched case-sensitively. The lengths in array messages count only the elements
  // after the kind tag, so ["oauth", "c"] reports 1, and an empty array fails for lack of a kind.
  const Case cases[] = {
      {"[credentials.p]\nclient_id = \"c\"\n", "missing field `kind`"},
      {"[credentials.p]\nkind = \"OAuth\"\n", "unknown variant, expected `oauth` or `api_key`"},
      {"[credentials.p]\nkind = \"apikey\"\n", "unknown variant, expected `oauth` or `api_key`"},
      {"[credentials.p]\nkind = 1\n", "invalid type: integer, expected variant identifier"},
      {"[credentials.p]\nkind = \"oauth\"\nrefresh_token = \"r\"\n", "missing field `client_id`"},
      {"[credentials.p]\nkind = \"oauth\"\nclient_id = \"c\"\n", "missing field `refresh_token`"},
      {"[credentials.p]\nkind = \"api_key\"\nclient_id = \"c\"\n", "missing field `client_secret`"},
      {"[credentials.p]\nkind = \"oauth\"\nclient_id = \"c\"\nrefresh_token = \"r\"\norg_id = 3\n",
       "invalid type: integer, expected a string"},
      {"[credentials.p]\nkind = \"api_key\"\nclient_id = true\nclient_secret = \"s\"\n",
       "invalid type: boolean, expected a string"},
      {"credentials.p = \"oauth\"\n",
       "invalid type: string, expected internally tagged enum StoredCredential"},
      {"credentials = 1\n", "invalid type: integer, expected a map"},
      {"credentials.p = []\n", "missing field `kind`"},
      {"credentials.p = [\"oauth\", \"c\"]\n",
       "invalid length 1, expected struct variant StoredCredential::Oauth with 3 elements"},
      {"credentials.p = [\"oauth\", \"c\", \"r\", \"o\", \"x\"]\n",
       "invalid length 4, expected struct variant StoredCredential::Oauth with 3 elements"},
      {"credentials.p = [\"api_key\", \"c\", \"s\", \"x\"]\n",
       "invalid length 3, expected struct variant StoredCredential::ApiKey with 2 elements"},
      {"credentials.p = [\"Api_Key\", \"c\", \"s\"]\n",
       "unknown variant, expected `oauth` or `api_key`"},
      {"credentials.p = [\"api_key\", \"c\", 2]\n", "invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = parse_credentials_toml(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // The line and column sit between this prefix and the newline before the reason.
    EXPECT_TRUE(r.error().starts_with("TOML parse error at line ")) << r.error();
    EXPECT_TRUE(r.error().ends_with("\n" + c.reason)) << c.text << "\n" << r.error();
  }
  // An unknown kind may be a secret pasted into the wrong line: its place is
  // given, never its value.
  EXPECT_EQ(parse_credentials_toml("[credentials.p]\nkind = \"rt-S3cr3t\"\n").error(),
            "TOML parse error at line 2, column 8\nunknown variant, expected `oauth` or `api_key`");
}

// ---- credentials.toml on disk and the login operations ---------------------------------------

class CredentialsFileTest : public UserFilesTest {
 protected:
  fs::path file() const { return config_home() / "credentials.toml"; }
  // Writes a cached token for the profile and fails the test at once if the write fails.
  void save_token(const std::string& profile) {
    ASSERT_TRUE(save_cached_token(profile, CachedToken{"at-" + profile, 1, {}, {}}).has_value());
  }
  // This is the cache file that storing or removing the profile's login must delete.
  bool has_token(const std::string& profile) const {
    return fs::exists(cache_home() / (profile + ".token"));
  }
};

TEST_F(CredentialsFileTest, NoFile) {
  // With no file the login simply is absent, and reading does not create ~/.config.
  EXPECT_EQ(get_credential("prod").value(), std::nullopt);
  EXPECT_FALSE(fs::exists(home_ / ".config"));

  // A logout without a login writes no credentials file, yet a token left
  // without its login goes.
  save_token("prod");
  // false means there was no login to remove.
  EXPECT_EQ(remove_credential("prod").value(), false);
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(has_token("prod"));
}

TEST_F(CredentialsFileTest, StoreCreatesPrivateFileAndClearsOnlyThatProfilesToken) {
  save_token("prod");
  save_token("dev");
  save_token("Prod");
  ASSERT_TRUE(store_credential("prod", OauthCredential{"c", "r", "o"}).has_value());
  // Storing creates both directories as 0700 and the file as 0600.
  EXPECT_EQ(mode_of(config_home()), 0700u);
  EXPECT_EQ(mode_of(home_ / ".config"), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_EQ(read(file()),
            "[credentials.prod]\nkind = \"oauth\"\nclient_id = \"c\"\nrefresh_token = \"r\"\n"
            "org_id = \"o\"\n");
  // Only the exact profile's token goes: Prod differs from prod by case and keeps its own.
  EXPECT_FALSE(has_token("prod"));
  EXPECT_TRUE(has_token("dev"));
  EXPECT_TRUE(has_token("Prod"));

  // An API key replaces the whole browser login.
  ASSERT_TRUE(store_credential("prod", ApiKeyCredential{"k", "s"}).has_value());
  EXPECT_EQ(get_credential("prod").value(), StoredCredential(ApiKeyCredential{"k", "s"}));
  EXPECT_EQ(get_credential("Prod").value(), std::nullopt);

  // Storing dev must not touch prod's fresh token. Removing prod returns true, clears that token
  // and rewrites the file without the section, leaving no other files in the config directory.
  save_token("prod");
  ASSERT_TRUE(store_credential("dev", ApiKeyCredential{"k2", "s2"}).has_value());
  EXPECT_TRUE(has_token("prod"));
  EXPECT_EQ(remove_credential("prod").value(), true);
  EXPECT_FALSE(has_token("prod"));
  EXPECT_EQ(read(file()),
            "[credentials.dev]\nkind = \"api_key\"\nclient_id = \"k2\"\nclient_secret = \"s2\"\n");
  EXPECT_EQ(entries(config_home()), std::set<std::string>{"credentials.toml"});
}

TEST_F(CredentialsFileTest, ExistingFileIsTightened) {
  // A pre-existing world-readable file is set to 0600 when stored to.
  write(file(), "[credentials]\n");
  ::chmod(file().c_str(), 0644);
  ASSERT_TRUE(store_credential("p", ApiKeyCredential{"k", "s"}).has_value());
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(CredentialsFileTest, UnreadableFileStopsEveryOperationAndStaysUnchanged) {
  const std::string bad = "[credentials.a]\nkind = \"OAUTH\"\nclient_id = \"c\"\n";
  write(file(), bad);
  save_token("a");
  // All four operations fail with the same message, which is the file path followed by the parse
  // error and never the bad value OAUTH.
  for (auto err : {get_credential("a").error(), load_credentials().error(),
                   store_credential("a", ApiKeyCredential{"k", "s"}).error(),
                   remove_credential("a").error()}) {
    EXPECT_TRUE(err.message().starts_with("invalid " + file().string() +
                                          ": TOML parse error at line 2, column 8\n"))
        << err.message();
    EXPECT_TRUE(err.message().ends_with("\nunknown variant, expected `oauth` or `api_key`"));
    EXPECT_EQ(err.message().find("OAUTH"), std::string::npos) << err.message();
  }
  // After the failures neither the file nor the token has changed.
  EXPECT_EQ(read(file()), bad);
  EXPECT_TRUE(has_token("a"));

  // A byte that is not valid UTF-8 gives a read error, not a TOML parse error.
  write(file(), "\xfe");
  EXPECT_EQ(get_credential("a").error(), CliError::other("cannot read " + file().string() +
                                                         ": stream did not contain valid UTF-8"));
}

TEST_F(CredentialsFileTest, DirectoryInPlaceOfTheFile) {
  // A directory at the file's path is refused as not a regular file.
  fs::create_directories(file());
  EXPECT_EQ(get_credential("a").error(),
            CliError::other("cannot read " + file().string() + ": not a regular file"));
  fs::remove(file());
  write(file(), "");
  save_token("a");
  // The token file's place is taken by a directory: the login is saved, the
  // removal of the cache then fails.
  fs::remove(cache_home() / "a.token");
  // The store writes the login first, so when removing the blocked token path fails, the error is
  // returned yet the new login stays saved, as the next check shows.
  fs::create_directories(cache_home() / "a.token" / "x");
  auto err = store_credential("a", ApiKeyCredential{"k", "s"}).error();
  EXPECT_TRUE(
      err.message().starts_with("cannot remove " + (cache_home() / "a.token").string() + ": "))
      << err.message();
  EXPECT_EQ(get_credential("a").value(), StoredCredential(ApiKeyCredential{"k", "s"}));
}

TEST_F(CredentialsFileTest, ProfileNamesThatCannotNameATokenFileAreRefused) {
  // The names include path separators, dot names, an embedded NUL and one 250 characters long,
  // none of which can safely form profile + ".token".
  for (const std::string& name :
       {std::string("../x"), std::string("a/b"), std::string("a\\b"), std::string("."),
        std::string(".."), std::string("a\0b", 3), std::string(250, 'p')}) {
    auto stored = store_credential(name, ApiKeyCredential{"k", "s"});
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error(), CliError::other("invalid profile name '" + name + "'"));
    // Remove gives the same error as store.
    EXPECT_EQ(remove_credential(name).error(), stored.error());
  }
  // The names are refused before any directory is created.
  EXPECT_FALSE(fs::exists(home_ / ".config"));
  EXPECT_FALSE(fs::exists(home_ / ".cache"));
  // Reading is harmless: such a name is simply not there.
  EXPECT_EQ(get_credential("../x").value(), std::nullopt);
}

}  // namespace
}  // namespace quorvanta
