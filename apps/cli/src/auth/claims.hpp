#pragma once

// Claims read out of an access token's payload, without checking any
// signature: a convenience read of the issuer's token, never a reason to
// reject one.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorvanta {

// The JSON value of the token's middle (payload) piece, whatever its type;
// none when the token has no "." or the payload is not base64url JSON.
std::optional<nlohmann::json> decode_token_claims(const std::string& access_token);

// The claim `name` of a token's payload when it is a string; never fails.
std::optional<std::string> token_string_claim(const std::string& access_token,
                                              std::string_view name);

// The "org" claim of a token's payload when it is a string; never fails.
std::optional<std::string> token_org_id(const std::string& access_token);

}  // namespace quorvanta
