/*
 * Reads claims from an access token without checking its signature: decode_token_claims takes the
 * piece between the first and second ".", base64url-decodes it, refuses a payload past the JSON
 * memory limit and parses it strictly. token_string_claim and token_org_id build on it, and every
 * failure along the way, from a missing dot to a non-string claim, comes out as an empty optional.
 */
#include "auth/claims.hpp"

#include <nlohmann/json.hpp>

#include "http/encoding.hpp"
#include "strict_json.hpp"

namespace quorvanta {

std::optional<nlohmann::json> decode_token_claims(const std::string& access_token) {
  auto first_dot = access_token.find('.');
  if (first_dot == std::string::npos) return std::nullopt;
  auto payload_end = access_token.find('.', first_dot + 1);
  // With no second dot the payload runs to the end: "a.b.c" and "a.b" both give "b".
  std::string_view payload =
      std::string_view(access_token)
          .substr(first_dot + 1, payload_end == std::string::npos ? std::string::npos
                                                                  : payload_end - first_dot - 1);
  auto bytes = http::base64url_decode(payload);
  if (!bytes) return std::nullopt;
  // A token's claims are a few hundred bytes; a payload that would fill
  // memory is no claims at all.
  if (strict_json::beyond_memory_limit(*bytes, strict_json::json_cost(*bytes).value)) {
    return std::nullopt;
  }
  auto value = strict_json::parse_json_text(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::string> token_string_claim(const std::string& access_token,
                                              std::string_view name) {
  auto claims = decode_token_claims(access_token);
  // Valid JSON that is not an object, such as an array or a number, has no claims to look up.
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find(name);
  if (it == claims->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> token_org_id(const std::string& access_token) {
  return token_string_claim(access_token, "org");
}

}  // namespace quorvanta
