#pragma once

// A fake identity service for end-to-end tests, on top of FakeHttpService:
// the browser authorization endpoint (it redirects straight back to the
// program's loopback callback, as a signed-in user's browser would be), the
// token endpoint with its three grants, and whatever else a test routes.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fake_http.hpp"

namespace quorvanta::test {

// An unsigned token whose payload is the given JSON text ("header.payload.sig").
std::string fake_jwt(std::string_view payload_json);

// base64url without padding of SHA-256 of `verifier`, computed independently
// of the program's own PKCE code.
std::string s256_challenge(std::string_view verifier);

class FakeIdentity {
 public:
  // How /oauth/authorize sends the browser back.
  enum class Authorize {
    Grant,        // ?code=CODE&state=<the state it was given>
    ForgedState,  // ?code=CODE&state=<another state>
    Deny,         // ?error=access_denied&state=<the state it was given>
  };

  // The code the authorization endpoint hands out.
  static constexpr std::string_view CODE = "code-6f1d2c";

  FakeIdentity();

  FakeHttpService& http() { return http_; }
  const FakeHttpService& http() const { return http_; }
  std::string url() const { return http_.url(); }

  void set_authorize(Authorize mode);
  // The answer of a code exchange that passes every check (the code, the
  // redirect URI and client id of the authorization, and the PKCE verifier
  // against its challenge); one that fails a check gets 400 invalid_grant.
  void answer_code_exchange(FakeResponse response);
  // The answer of the refresh and client-credentials grants.
  void answer_refresh(FakeResponse response);
  void answer_client_credentials(FakeResponse response);
  // From now on the refresh grant rotates strictly, as a service with reuse
  // detection does: each refresh token works once. `first` is the one stored
  // now; the current one gets `access_token` (for an hour) and the next
  // refresh token, "{first}-1", "{first}-2" and so on, after `delay_ms`; any
  // other gets 400 invalid_grant "refresh token reused".
  void rotate_refresh_tokens(std::string first, std::string access_token, int delay_ms = 0);
  // The same with access tokens that live `expires_in` seconds. The switch
  // endpoint then rotates the chain too: a request with the bearer of the
  // last token issued (or of `first_access_token`, the one cached when the
  // rotation starts) spends the current refresh token and answers, after
  // `switch_delay_ms`, a new one with an access token for the requested org.
  void rotate_strictly(std::string first, std::string first_access_token, int expires_in,
                       int delay_ms = 0, int switch_delay_ms = 0);
  // Another login's chain beside those already rotating, alike (its access
  // tokens name the chain too, so that no two chains issue the same one).
  void also_rotate_strictly(std::string first, std::string first_access_token, int expires_in,
                            int delay_ms = 0);
  // From now on every refresh is refused (400 invalid_grant "refresh token
  // revoked") after `delay_ms`, as a revoked login is.
  void revoke_refresh_tokens(int delay_ms = 0);
  // Refresh requests that sent a spent refresh token (at a real identity
  // service, each would revoke the login).
  int reused_refresh_tokens() const;
  // The refresh token the identity service will accept next (of the chain
  // that starts with `first`; of the first chain when empty).
  std::string current_refresh_token(std::string_view first = {}) const;

  // The query pairs of the last authorization request, decoded.
  std::vector<std::pair<std::string, std::string>> authorize_query() const;
  // Why the last code exchange was refused (empty when none was).
  std::string exchange_refusal() const;
  // The token requests of one grant, in order.
  std::vector<RecordedRequest> token_requests(std::string_view grant_type) const;

 private:
  FakeResponse authorize(const RecordedRequest& request);
  FakeResponse token(const RecordedRequest& request);
  FakeResponse switch_org(const RecordedRequest& request);

  mutable std::mutex mutex_;
  Authorize mode_ = Authorize::Grant;
  std::vector<std::pair<std::string, std::string>> authorize_query_;
  std::string refusal_;
  FakeResponse code_answer_ = FakeResponse::json(500, R"({"error":"unscripted"})");
  FakeResponse refresh_answer_ = FakeResponse::json(500, R"({"error":"unscripted"})");
  FakeResponse client_answer_ = FakeResponse::json(500, R"({"error":"unscripted"})");
  struct Rotation {
    std::string first;
    std::string current;
    int issued = 0;
    std::string access_token;
    int delay_ms = 0;
    // Strict rotation only: fresh access tokens of this lifetime, and the switch.
    std::optional<int> expires_in;
    int switch_delay_ms = 0;
    std::string current_access;
    std::vector<std::string> spent;
    std::string org = "org-1";
    // Named in its access tokens: every chain but the first.
    bool named = false;
  };
  // The next access token and refresh token of a rotation (locked).
  FakeResponse issue(Rotation& r, const std::string& org);
  // The chain whose current refresh token (or, for a switch, access token)
  // this is; none (locked).
  Rotation* chain_with(const std::string& refresh_token, const std::string& access_token);
  std::vector<Rotation> rotations_;
  std::optional<int> revoked_delay_ms_;
  int reused_ = 0;
  // Last: it stops serving (and calling back into the members above) first.
  FakeHttpService http_;
};

// ---- secrets -----------------------------------------------------------------

// The secrets of `secrets` that occur in `text`.
std::vector<std::string> secrets_in(std::string_view text, const std::vector<std::string>& secrets);

// The files under `root` (a test's home) other than credentials.toml and the
// token cache (*.token) that hold one of `secrets`, each as "path: secret".
std::vector<std::string> files_with_secrets(const std::filesystem::path& root,
                                            const std::vector<std::string>& secrets);

}  // namespace quorvanta::test
