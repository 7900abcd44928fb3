#pragma once

// The answer of the identity service's token endpoint and its strict reader.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorvanta {

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::int64_t> expires_in;
  std::optional<std::string> scope;
  std::optional<std::string> token_type;  // read, never used
  friend bool operator==(const TokenResponse&, const TokenResponse&) = default;
};

// Reads a 2xx body of the token endpoint: an object by key or an array by
// position; duplicate fields, wrong types and trailing text are refused,
// unknown keys ignored. The error is the reader's message with its position;
// callers show it as "invalid token response: {}".
std::expected<TokenResponse, std::string> parse_token_response(std::string_view text);

}  // namespace quorvanta
