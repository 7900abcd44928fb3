// PKCE values and the authorization URL.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "auth/pkce.hpp"
#include "http/encoding.hpp"

namespace quorvanta {
namespace {

// DEFAULT_SCOPES as it appears in the URL, written out by hand.
const std::string ENCODED_DEFAULT_SCOPES =
    "openid%20profile%20email%20offline_access%20organization%3Aread%20member%3Aread%20"
    "project%3Aread%20project%3Awrite%20app%3Aread%20app%3Awrite%20deployment%3Aread%20"
    "deployment%3Awrite%20registry%3Aread%20pipeline%3Aread%20pipeline_run%3Aread%20"
    "billing%3Aread%20audit%3Aread%20git%3Aread%20git%3Awrite";

TEST(Pkce, KnownVerifierGivesTheKnownChallenge) {
  // RFC 7636, appendix B: the 32 octets, their verifier, its challenge.
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                  125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                  191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  // The encoding of the octets is checked on its own first, so that a failure there is told apart
  // from one in the challenge computed from the verifier.
  EXPECT_EQ(http::base64url_encode(std::string_view(reinterpret_cast<const char*>(octets), 32)),
            "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  auto challenge = pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The challenge comes back as an expected value, so success is asserted before its text is
  // compared.
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(*challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, RandomValuesAreUrlSafeOfTheRightLengthAndDiffer) {
  // The pairs fit n random bytes encoded as unpadded base64url, of length ceil(4n/3): 64 bytes
  // give 86 characters, 24 give 32, 1 gives 2 and 0 gives an empty string.
  for (auto [n, length] : {std::pair{64, 86}, {24, 32}, {1, 2}, {0, 0}}) {
    auto a = random_urlsafe(n);
    auto b = random_urlsafe(n);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(a->size(), static_cast<std::size_t>(length)) << n;
    EXPECT_EQ(
        a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    // Two draws are required to differ only from 24 bytes up. At one byte they match about once in
    // 256, and at zero bytes both are empty.
    if (n >= 24) {
      EXPECT_NE(*a, *b);
    }
  }
  // Pins the size of DEFAULT_SCOPES, so that adding or removing a scope fails here as well as in
  // the hand-encoded URL.
  EXPECT_EQ(DEFAULT_SCOPES.size(), 233u);
}

// The rows show that an absent, empty or blank scope leaves the defaults alone. Extra scopes are
// trimmed, the multi-byte characters around "a b" included, and appended after %20, even a
// duplicate such as openid. org_id follows the PKCE parameters whenever an organization is given,
// even an empty one, with reserved characters percent-encoded.
TEST(Pkce, AuthorizeUrl) {
  const std::string base =
      "https://id.example/oauth/authorize?response_type=code&client_id=fim_cpqpffudz"
      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8977%2Fcallback&scope=";
  const std::string tail =
      "&state=St4te-_x&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
      "&code_challenge_method=S256";
  struct Case {
    std::optional<std::string> org;
    std::optional<std::string> scope;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, base + ENCODED_DEFAULT_SCOPES + tail},
      {std::nullopt, "", base + ENCODED_DEFAULT_SCOPES + tail},
      {std::nullopt, " \t ", base + ENCODED_DEFAULT_SCOPES + tail},
      {std::nullopt, "  org:manage  ", base + ENCODED_DEFAULT_SCOPES + "%20org%3Amanage" + tail},
      {std::nullopt,
       "\xE3\x80\x80"
       "a b\xE2\x80\x83",
       base + ENCODED_DEFAULT_SCOPES + "%20a%20b" + tail},
      {std::nullopt, "openid", base + ENCODED_DEFAULT_SCOPES + "%20openid" + tail},
      {"", std::nullopt, base + ENCODED_DEFAULT_SCOPES + tail + "&org_id="},
      {"org 1/&x", std::nullopt, base + ENCODED_DEFAULT_SCOPES + tail + "&org_id=org%201%2F%26x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        authorize_url("https://id.example", "http://127.0.0.1:8977/callback",
                      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM", "St4te-_x", c.org, c.scope),
        c.want)
        << c.scope.value_or("<none>") << " / " << c.org.value_or("<none>");
  }
}

}  // namespace
}  // namespace quorvanta
