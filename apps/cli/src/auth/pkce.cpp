/*
 * Builds the browser sign-in pieces on OpenSSL: random_urlsafe draws bytes from RAND_bytes and
 * base64url-encodes them, pkce_challenge hashes a verifier with SHA-256, and authorize_url
 * assembles the authorize link. An OpenSSL failure becomes an Other error carrying the text of the
 * earliest queued OpenSSL error.
 */
#include "auth/pkce.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "http/encoding.hpp"

namespace quorvanta {

namespace {

// Takes the earliest queued code, then empties the queue so a stale entry cannot be reported with
// a later failure; code 0 means nothing was queued.
std::string openssl_error_text() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::expected<std::string, CliError> random_urlsafe(std::size_t n) {
  std::string bytes(n, '\0');
  // For n of zero RAND_bytes is not called and the result is the encoding of an empty string.
  if (n > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    return std::unexpected(
        CliError::other("cannot generate random bytes: " + openssl_error_text()));
  }
  return http::base64url_encode(bytes);
}

std::expected<std::string, CliError> pkce_challenge(std::string_view verifier) {
  // EVP_MAX_MD_SIZE fits any digest; SHA-256 fills 32 bytes of it, which encode to a 43-character
  // challenge.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::unexpected(CliError::other("cannot compute SHA-256: " + openssl_error_text()));
  }
  return http::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

std::string authorize_url(std::string_view identity_url, std::string_view redirect_uri,
                          std::string_view challenge, std::string_view state,
                          const std::optional<std::string>& org,
                          const std::optional<std::string>& scope) {
  // A scope of " pipeline:write " trims to "pipeline:write" and is joined after one space; a blank
  // one leaves the defaults alone.
  std::string scopes(DEFAULT_SCOPES);
  if (scope) {
    std::string_view extra = http::trim_unicode_space(*scope);
    if (!extra.empty()) scopes = fmt::format("{} {}", DEFAULT_SCOPES, extra);
  }
  // identity_url goes in as given, while every query value is percent-encoded, so the spaces
  // between scopes arrive as escapes.
  std::string url = fmt::format(
      "{}/oauth/authorize?response_type=code&client_id={}&redirect_uri={}&scope={}&state={}"
      "&code_challenge={}&code_challenge_method=S256",
      identity_url, http::percent_encode(OAUTH_CLIENT_ID), http::percent_encode(redirect_uri),
      http::percent_encode(scopes), http::percent_encode(state), http::percent_encode(challenge));
  if (org) url += "&org_id=" + http::percent_encode(*org);
  return url;
}

}  // namespace quorvanta
