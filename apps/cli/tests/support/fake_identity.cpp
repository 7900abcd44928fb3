/*
 * Stands in for an OAuth identity service in end-to-end tests. The constructor routes GET
 * /oauth/authorize and POST /oauth/token of the embedded FakeHttpService to authorize and token,
 * which answer from state guarded by mutex_. authorize records the last query and redirects with
 * the code, and token checks a later code exchange against that recorded query, so an
 * authorization request must come before the exchange. Refresh grants either replay a scripted
 * answer or walk rotation chains, where issue hands out the next refresh token and, for strict
 * chains, a fresh access token that switch_org also accepts. Free helpers build unsigned JWTs and
 * PKCE challenges and scan text and files for secrets.
 */
#include "support/fake_identity.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace quorvanta::test {

namespace {

// Encodes with OpenSSL's standard alphabet, then strips padding and maps '+' and '/' to '-' and
// '_'. For 5 input bytes the buffer holds 9 chars, EVP_EncodeBlock writes 8 plus a NUL, and
// dropping one trailing '=' leaves 7.
std::string base64url(std::string_view bytes) {
  // Four output chars for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  // Cuts off the NUL slot, using the count EVP_EncodeBlock returns, which excludes it.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Percent-encodes every byte outside letters, digits and -._~ (a space becomes %20 and '&' becomes
// %26), so a state value cannot end the redirect's query parameter early.
std::string query_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      // Four chars hold '%', two uppercase hex digits and snprintf's NUL.
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// Returns the value of the first pair with the key, so later duplicates are ignored. A missing key
// gives nullopt, which compares unequal to any string.
std::optional<std::string> value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                                    std::string_view key) {
  for (const auto& [k, v] : pairs) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// Stores the reason where exchange_refusal reads it, and answers 400 invalid_grant with the same
// reason as the description.
FakeResponse refuse(std::string& refusal, std::string why) {
  refusal = why;
  return FakeResponse::json(400, R"({"error":"invalid_grant","error_description":")" + why + "\"}");
}

}  // namespace

// The header claims alg none and the third segment is a fixed string, so these tokens can be
// decoded but not verified. The payload text is encoded exactly as given.
std::string fake_jwt(std::string_view payload_json) {
  return base64url(R"({"alg":"none","typ":"JWT"})") + "." + base64url(payload_json) +
         ".c2lnbmF0dXJl";
}

// SHA-256 yields 32 bytes, which base64url without padding turns into 43 chars.
std::string s256_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// Both handlers capture this and take mutex_ themselves when called.
FakeIdentity::FakeIdentity() {
  http_.allow("GET", "/oauth/authorize",
              Handler([this](const RecordedRequest& r) { return authorize(r); }));
  http_.allow("POST", "/oauth/token",
              Handler([this](const RecordedRequest& r) { return token(r); }));
}

// Replaces any existing chains with one strict chain whose cached access token is
// first_access_token, so switch_org accepts that bearer before any refresh happens. The switch
// route is registered after the lock is released.
void FakeIdentity::rotate_strictly(std::string first, std::string first_access_token,
                                   int expires_in, int delay_ms, int switch_delay_ms) {
  {
    std::lock_guard lock(mutex_);
    rotations_ = {Rotation{first,
                           first,
                           0,
                           "",
                           delay_ms,
                           expires_in,
                           switch_delay_ms,
                           std::move(first_access_token),
                           {},
                           "org-1",
                           false}};
  }
  http_.allow("POST", "/oauth/switch-organization",
              Handler([this](const RecordedRequest& r) { return switch_org(r); }));
}

// Appends rather than replaces, and sets named so this chain's access tokens carry its first
// refresh token. Without that, two chains at the same org and count would issue identical
// payloads. Its switches answer without delay.
void FakeIdentity::also_rotate_strictly(std::string first, std::string first_access_token,
                                        int expires_in, int delay_ms) {
  std::lock_guard lock(mutex_);
  rotations_.push_back(Rotation{first,
                                first,
                                0,
                                "",
                                delay_ms,
                                expires_in,
                                0,
                                std::move(first_access_token),
                                {},
                                "org-1",
                                true});
}

// Scans chains in order and returns the first match. An empty argument never matches. An access
// token matches only chains with expires_in set, so chains from rotate_refresh_tokens are never
// found by bearer. The caller holds mutex_.
FakeIdentity::Rotation* FakeIdentity::chain_with(const std::string& refresh_token,
                                                 const std::string& access_token) {
  for (Rotation& r : rotations_) {
    if ((!refresh_token.empty() && r.current == refresh_token) ||
        (!access_token.empty() && r.expires_in && r.current_access == access_token)) {
      return &r;
    }
  }
  return nullptr;
}

// Once set, token refuses every refresh grant before it looks at chains or the scripted answer;
// nothing here clears it.
void FakeIdentity::revoke_refresh_tokens(int delay_ms) {
  std::lock_guard lock(mutex_);
  revoked_delay_ms_ = delay_ms;
}

int FakeIdentity::reused_refresh_tokens() const {
  std::lock_guard lock(mutex_);
  return reused_;
}

// With an empty first, returns the first chain's current token; with no matching chain, returns an
// empty string.
std::string FakeIdentity::current_refresh_token(std::string_view first) const {
  std::lock_guard lock(mutex_);
  for (const Rotation& r : rotations_) {
    if (first.empty() || r.first == first) return r.current;
  }
  return "";
}

// The caller holds mutex_, and the chain must have expires_in, which the reply dereferences.
FakeResponse FakeIdentity::issue(Rotation& r, const std::string& org) {
  // Keeps the outgoing token in spent. Once current moves on below, chain_with no longer matches
  // it, and token counts a repeat as reuse.
  r.spent.push_back(r.current);
  r.org = org;
  // With first "rt" and issued 0, the new refresh token is "rt-1" and the access payload is
  // {"org":"org-1","n":1}.
  r.current = r.first + "-" + std::to_string(++r.issued);
  const std::string chain = r.named ? R"(,"chain":")" + r.first + "\"" : "";
  r.current_access =
      fake_jwt(R"({"org":")" + org + R"(","n":)" + std::to_string(r.issued) + chain + "}");
  return FakeResponse::json(200, R"({"access_token":")" + r.current_access +
                                     R"(","refresh_token":")" + r.current + R"(","expires_in":)" +
                                     std::to_string(*r.expires_in) + "}");
}

// Authenticates only by the bearer access token and rotates that chain like a refresh grant, so
// the refresh token held before the switch stops working.
FakeResponse FakeIdentity::switch_org(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  const std::string authorization = request.header("Authorization").value_or("");
  Rotation* rotation =
      authorization.starts_with("Bearer ")
          ? chain_with("", authorization.substr(std::string_view("Bearer ").size()))
          : nullptr;
  // A missing header, a non-Bearer scheme, or any token other than a strict chain's latest access
  // token gets 401.
  if (rotation == nullptr) {
    return FakeResponse::json(401, R"({"message":"not the session's current token"})");
  }
  auto body = request.body;
  // Parses the body as text: only the exact sequence "org_id":" with no spaces is found, and
  // without it the org falls back to org-x.
  const auto at = body.find(R"("org_id":")");
  std::string org = "org-x";
  if (at != std::string::npos) {
    // Ten is the length of "org_id":" including its quotes, so start points at the first char of
    // the value.
    const auto start = at + 10;
    org = body.substr(start, body.find('"', start) - start);
  }
  FakeResponse answer = issue(*rotation, org);
  // Uses the chain's switch delay, not its refresh delay.
  answer.delay_ms = rotation->switch_delay_ms;
  return answer;
}

void FakeIdentity::set_authorize(Authorize mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

// Returned verbatim by token once every exchange check passes; until set, exchanges get the
// unscripted 500.
void FakeIdentity::answer_code_exchange(FakeResponse response) {
  std::lock_guard lock(mutex_);
  code_answer_ = std::move(response);
}

void FakeIdentity::answer_refresh(FakeResponse response) {
  std::lock_guard lock(mutex_);
  refresh_answer_ = std::move(response);
}

void FakeIdentity::answer_client_credentials(FakeResponse response) {
  std::lock_guard lock(mutex_);
  client_answer_ = std::move(response);
}

// Replaces all chains with one non-strict chain. Its expires_in is empty, so refreshes return the
// same access_token each time and switch_org never matches it.
void FakeIdentity::rotate_refresh_tokens(std::string first, std::string access_token,
                                         int delay_ms) {
  std::lock_guard lock(mutex_);
  rotations_ = {Rotation{
      first, first, 0, std::move(access_token), delay_ms, std::nullopt, 0, "", {}, "org-1", false}};
}

std::vector<std::pair<std::string, std::string>> FakeIdentity::authorize_query() const {
  std::lock_guard lock(mutex_);
  return authorize_query_;
}

std::string FakeIdentity::exchange_refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

// Reads the recording kept by http_, not state under mutex_. A request whose body has no
// grant_type is never included.
std::vector<RecordedRequest> FakeIdentity::token_requests(std::string_view grant_type) const {
  std::vector<RecordedRequest> out;
  for (auto& r : http_.requests_to("POST", "/oauth/token")) {
    if (value_of(RecordedRequest::decode_pairs(r.body), "grant_type") == grant_type) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The query is stored before validation, so even a rejected request replaces what a later code
// exchange is checked against.
FakeResponse FakeIdentity::authorize(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  authorize_query_ = RecordedRequest::decode_pairs(request.query);
  auto redirect_uri = value_of(authorize_query_, "redirect_uri");
  auto state = value_of(authorize_query_, "state");
  if (!redirect_uri || !state) return FakeResponse::text(400, "redirect_uri and state required");

  // Appends with '?', so the redirect_uri is expected to carry no query of its own.
  std::string location = *redirect_uri;
  switch (mode_) {
    case Authorize::Grant:
      location += "?code=" + std::string(CODE) + "&state=" + query_encode(*state);
      break;
    // The code stays valid; only the state differs from the one sent.
    case Authorize::ForgedState:
      location += "?code=" + std::string(CODE) + "&state=forged-state";
      break;
    case Authorize::Deny:
      location += "?error=access_denied&state=" + query_encode(*state);
      break;
  }
  FakeResponse response = FakeResponse::text(302, "");
  response.headers.emplace_back("Location", location);
  return response;
}

// Checks run in a fixed order: revocation, then rotation chains, then the scripted refresh and
// client-credentials answers, then the code exchange checks. The first that applies decides the
// answer.
FakeResponse FakeIdentity::token(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  auto form = RecordedRequest::decode_pairs(request.body);
  auto grant = value_of(form, "grant_type");
  if (grant == "refresh_token" && revoked_delay_ms_) {
    FakeResponse answer = FakeResponse::json(
        400, R"({"error":"invalid_grant","error_description":"refresh token revoked"})");
    answer.delay_ms = *revoked_delay_ms_;
    return answer;
  }
  // While any chain exists, the scripted refresh answer is never used.
  if (grant == "refresh_token" && !rotations_.empty()) {
    Rotation* chain = chain_with(value_of(form, "refresh_token").value_or(""), "");
    if (chain == nullptr) {
      // Any refresh token that is not a chain's current one counts here, including one never
      // issued.
      ++reused_;
      return FakeResponse::json(
          400, R"({"error":"invalid_grant","error_description":"refresh token reused"})");
    }
    Rotation& r = *chain;
    // Strict chains get a fresh access token through issue. The others keep their fixed access
    // token with a 3600 second lifetime.
    if (r.expires_in) {
      FakeResponse answer = issue(r, r.org);
      answer.delay_ms = r.delay_ms;
      return answer;
    }
    // Unlike issue, this branch adds the outgoing token to spent and leaves the org unchanged.
    r.current = r.first + "-" + std::to_string(++r.issued);
    FakeResponse answer =
        FakeResponse::json(200, R"({"access_token":")" + r.access_token + R"(","refresh_token":")" +
                                    r.current + R"(","expires_in":3600})");
    answer.delay_ms = r.delay_ms;
    return answer;
  }
  if (grant == "refresh_token") return refresh_answer_;
  if (grant == "client_credentials") return client_answer_;
  // A missing grant_type also lands here.
  if (grant != "authorization_code") return refuse(refusal_, "unsupported grant");

  // The checks a real authorization server makes on a code exchange.
  if (value_of(form, "code") != CODE) return refuse(refusal_, "unknown code");
  // The exchange is compared with the last recorded authorization query. A value missing from both
  // sides compares equal, since two nullopts are equal.
  if (value_of(form, "client_id") != value_of(authorize_query_, "client_id")) {
    return refuse(refusal_, "client_id differs from the authorization");
  }
  if (value_of(form, "redirect_uri") != value_of(authorize_query_, "redirect_uri")) {
    return refuse(refusal_, "redirect_uri differs from the authorization");
  }
  // The challenge method comes from the authorization request, not from the exchange.
  if (value_of(authorize_query_, "code_challenge_method") != "S256") {
    return refuse(refusal_, "code_challenge_method is not S256");
  }
  auto verifier = value_of(form, "code_verifier");
  // A missing verifier is refused before hashing. Otherwise the challenge recomputed from it must
  // equal the one sent at authorization.
  if (!verifier || s256_challenge(*verifier) != value_of(authorize_query_, "code_challenge")) {
    return refuse(refusal_, "code_verifier does not match the code_challenge");
  }
  return code_answer_;
}

// Skips empty secrets, which find would report in any text. Results follow the order of secrets
// and list each secret at most once.
std::vector<std::string> secrets_in(std::string_view text,
                                    const std::vector<std::string>& secrets) {
  std::vector<std::string> found;
  for (const auto& secret : secrets) {
    if (!secret.empty() && text.find(secret) != std::string_view::npos) found.push_back(secret);
  }
  return found;
}

std::vector<std::string> files_with_secrets(const std::filesystem::path& root,
                                            const std::vector<std::string>& secrets) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  std::error_code ec;
  // The error_code overloads end the walk quietly on a missing root or an unreadable directory,
  // returning whatever was found so far.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path& path = it->path();
    // The credentials file and token cache files are excluded by name and by extension.
    if (path.filename() == "credentials.toml" || path.extension() == ".token") continue;
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes, so binary files are searched too.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& secret : secrets_in(text, secrets))
      found.push_back(path.string() + ": " + secret);
  }
  return found;
}

}  // namespace quorvanta::test
