// The pure pieces of the git integration: the credential protocol's request
// parsing, host, organization and path checks, the clone URL check, the
// shell-safe helper command, the workspace match and the git scope words.

#include "commands/git.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_identity.hpp"

namespace quorvanta {
namespace {

using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(CredentialRequest, ParsesLinesUpToTheFirstEmptyOne) {
  struct Case {
    const char* name;
    std::string text;
    Pairs pairs;
  } cases[] = {
      {"nothing", "", {}},
      {"LF lines", "protocol=https\nhost=h\n", {{"protocol", "https"}, {"host", "h"}}},
      {"CRLF lines", "protocol=https\r\nhost=h\r\n", {{"protocol", "https"}, {"host", "h"}}},
      {"a last line without LF keeps its CR", "host=h\r", {{"host", "h\r"}}},
      {"a lone CR inside a value stays", "path=a\rb\n", {{"path", "a\rb"}}},
      {"the empty line ends the request", "protocol=https\n\nhost=h\n", {{"protocol", "https"}}},
      {"a CRLF-only line ends it too", "protocol=https\r\n\r\nhost=h\r\n", {{"protocol", "https"}}},
      {"a line without = is skipped",
       "protocol=https\nnonsense\nhost=h\n",
       {{"protocol", "https"}, {"host", "h"}}},
      {"the value keeps later =", "password=a=b==\n", {{"password", "a=b=="}}},
      {"empty key and value, untrimmed", "=\n key = v \n", {{"", ""}, {" key ", " v "}}},
      {"duplicates are kept in order", "host=a\nhost=b\n", {{"host", "a"}, {"host", "b"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_credential_request(c.text).pairs, c.pairs) << c.name;
  }
  EXPECT_EQ(split_credential_line("no equals sign"), std::nullopt);
}

TEST(CredentialRequest, MatchesTheGitHostOnly) {
  struct Case {
    const char* git_url;
    std::string request;
    bool matches;
  } cases[] = {
      {"https://git.example.app", "protocol=https\nhost=git.example.app\n", true},
      {"https://git.example.app", "protocol=https\nhost=GIT.Example.APP\n", true},
      {"https://git.example.app", "protocol=HTTPS\nhost=git.example.app\n", false},
      {"https://git.example.app", "protocol=http\nhost=git.example.app\n", false},
      {"https://git.example.app", "protocol=https\nhost=other.example.app\n", false},
      {"https://git.example.app", "host=git.example.app\n", false},
      {"https://git.example.app", "protocol=https\n", false},
      {"https://git.example.app", "", false},
      {"https://git.example.app//", "protocol=https\nhost=git.example.app\n", true},
      {"git.example.app/", "protocol=https\nhost=git.example.app\n", true},
      {"http://127.0.0.1:8080", "protocol=http\nhost=127.0.0.1:8080\n", true},
      {"http://127.0.0.1:8080", "protocol=http\nhost=127.0.0.1\n", false},
      {"https://git.example.app/base", "protocol=https\nhost=git.example.app\n", false},
      // Only the first protocol and host count.
      {"https://git.example.app", "protocol=https\nprotocol=http\nhost=git.example.app\nhost=x\n",
       true},
      {"https://git.example.app", "protocol=http\nprotocol=https\nhost=git.example.app\n", false},
      // Nothing after the empty line counts.
      {"https://git.example.app", "protocol=https\n\nhost=git.example.app\n", false},
      // A non-ASCII letter is not folded.
      {"https://gït.example.app", "protocol=https\nhost=GÏT.example.app\n", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_matches_git_host(parse_credential_request(c.request), c.git_url), c.matches)
        << c.git_url << " / " << c.request;
  }
}

TEST(CredentialRequest, OrganizationSegmentAndSlug) {
  const std::pair<const char*, std::optional<std::string>> segments[] = {
      {"acme/app.git", "acme"},
      {"///acme/app.git", "acme"},
      {"acme", "acme"},
      {"", std::nullopt},
      {"///", std::nullopt},
      // The server decodes before it resolves; so do we.
      {"%61cme/app.git", "acme"},
      {"%2Facme/app.git", "acme"},
      {"acme%2fother/app.git", "acme"},
      {"%2F%2F", std::nullopt},
      {"100%/app.git", "100%"},
  };
  for (const auto& [path, segment] : segments) EXPECT_EQ(path_org_segment(path), segment) << path;

  EXPECT_EQ(token_org_slug(test::fake_jwt(R"({"org_slug":"acme"})")), "acme");
  EXPECT_EQ(token_org_slug(test::fake_jwt(R"({"org_slug":7})")), std::nullopt);
  EXPECT_EQ(token_org_slug(test::fake_jwt(R"({"org":"o-1"})")), std::nullopt);
  EXPECT_EQ(token_org_slug("opaque-token"), std::nullopt);
}

TEST(CredentialRequest, FindsDotSegmentsOnceDecoded) {
  const std::pair<const char*, bool> cases[] = {
      {"acme/../other/app.git", true},
      {"acme/%2e%2e/other/app.git", true},
      {"acme/%2E./other/app.git", true},
      {"acme/..%2Fother/app.git", true},
      {"acme/./app.git", true},
      {"./acme/app.git", true},
      {"acme/app.git/..", true},
      {"..", true},
      {"acme/app.git", false},
      {"acme/...git/x", false},
      {"acme/..app.git", false},
      {"acme/app..git", false},
      {"acme/%252e%252e/app.git", false},
      {"", false},
  };
  for (const auto& [path, dots] : cases) EXPECT_EQ(path_has_dot_segment(path), dots) << path;
}

TEST(CloneUrl, OnlyHttpAndHttpsWithAHost) {
  const std::pair<const char*, bool> cases[] = {
      {"https://git.example.app/acme/app.git", true},
      {"http://127.0.0.1:8080/acme/app.git", true},
      {"https://user@git.example.app/acme/app.git", true},
      {"--upload-pack=touch /tmp/x", false},
      {"-https://git.example.app/acme/app.git", false},
      {"HTTPS://git.example.app/acme/app.git", false},
      {"ssh://git.example.app/acme/app.git", false},
      {"git@git.example.app:acme/app.git", false},
      {"file:///tmp/app.git", false},
      {"ext::sh -c touch% /tmp/x", false},
      {"https:///acme/app.git", false},
      {"https:acme/app.git", false},
      {"https://user@/acme/app.git", false},
      {"https://:443/acme/app.git", false},
      {"https://[]/acme/app.git", false},
      {"http:/git.example.app/acme/app.git", false},
      {"/tmp/app.git", false},
      // What git takes is git's to judge.
      {"https://git.example.app/acme app.git", true},
      {"https://git.example.app/acme/app[1]{x}|y^z.git", true},
      {"https://git.example.app/100%/app.git", true},
      {"http://[::1]:8080/acme/app.git", true},
      {"https://git.example.app?x", true},
      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(is_http_clone_url(url), ok) << url;
}

TEST(HelperCommand, QuotesOnlyWhatTheShellWouldMisread) {
  struct Case {
    std::optional<std::string> executable;
    std::string profile;
    std::string helper;
  } cases[] = {
      {"/usr/local/bin/quorvanta", "prod",
       "!/usr/local/bin/quorvanta git credential-helper --profile prod"},
      {"/opt/q_1.2/bin:x/@a%b+c=d,e-f", "team-a.b_c",
       "!/opt/q_1.2/bin:x/@a%b+c=d,e-f git credential-helper --profile team-a.b_c"},
      {"/home/me/My Tools/quorvanta", "prod",
       "!'/home/me/My Tools/quorvanta' git credential-helper --profile prod"},
      {"/usr/bin/quorvanta", "it's mine",
       "!/usr/bin/quorvanta git credential-helper --profile 'it'\\''s mine'"},
      {"/usr/bin/quorvanta", "$(touch /tmp/x);`id`",
       "!/usr/bin/quorvanta git credential-helper --profile '$(touch /tmp/x);`id`'"},
      {"C:\\Tools\\quorvanta.exe", "prod",
       "!'C:\\Tools\\quorvanta.exe' git credential-helper --profile prod"},
      // An empty profile must still be one argument, or the operation git
      // appends would be read as the profile.
      {"/usr/bin/quorvanta", "", "!/usr/bin/quorvanta git credential-helper --profile ''"},
      {std::nullopt, "prod", "!quorvanta git credential-helper --profile prod"},
      {std::string("/opt/\xff/quorvanta"), "prod",
       "!quorvanta git credential-helper --profile prod"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(helper_command(c.executable, c.profile), c.helper) << c.profile;
  }
}

TEST(WorkspaceMatch, ComparesNameAndOrganization) {
  const json app = {{"name", "app"}, {"full_name", "acme/app"}, {"clone_url", "u"}};
  struct Case {
    json item;
    std::string name;
    std::optional<std::string> org;
    bool matches;
  } cases[] = {
      {app, "app", std::nullopt, true},
      {app, "app", "acme", true},
      {app, "App", std::nullopt, false},
      {app, "app", "other", false},
      {{{"name", "app"}}, "app", std::nullopt, true},
      {{{"name", "app"}}, "app", "acme", false},
      {{{"name", "a/b"}, {"full_name", "acme/a/b"}}, "a/b", "acme", true},
      {{{"name", 1}}, "1", std::nullopt, false},
      {{{"name", "app"}, {"full_name", nullptr}}, "app", "acme", false},
      {json::array({"app"}), "app", std::nullopt, false},
      {"app", "app", std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workspace_matches(c.item, c.name, c.org), c.matches) << c.item.dump();
  }
}

TEST(GitScope, NeedsOneWholeScopeWord) {
  struct Case {
    std::string claims;
    bool has_scope;
  } cases[] = {
      {R"({"scope":"openid git:read"})", true},
      {R"({"scope":"openid\tgit:write\nprofile"})", true},
      {R"({"scope":"git:manage\u3000openid"})", true},  // ideographic space separates too
      {R"({"scope":"  git:read  "})", true},
      {R"({"scope":"git:readonly openid"})", false},
      {R"({"scope":"GIT:READ"})", false},
      {R"({"scope":"openid,git:read"})", false},
      {R"({"scope":["git:read"]})", false},
      {R"({"sub":"u"})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(token_has_git_scope(test::fake_jwt(c.claims)), c.has_scope) << c.claims;
  }
  EXPECT_FALSE(token_has_git_scope("not-a-jwt"));
}

}  // namespace
}  // namespace quorvanta
