#include "auth/token_response.hpp"

#include <array>

#include "http/encoding.hpp"
#include "strict_json.hpp"

namespace quorvanta {

namespace {

using strict_json::Field;
using strict_json::FieldKind;

// Declaration order matters: it is the order of the array form.
constexpr std::array<Field, 5> TOKEN_RESPONSE_FIELDS = {{
    {"access_token", FieldKind::String, true},
    {"refresh_token", FieldKind::String, false},
    {"expires_in", FieldKind::I64, false},
    {"scope", FieldKind::String, false},
    {"token_type", FieldKind::String, false},
}};

constexpr strict_json::Record TOKEN_RESPONSE_RECORD{"TokenResponse", TOKEN_RESPONSE_FIELDS};

}  // namespace

std::expected<TokenResponse, std::string> parse_token_response(std::string_view text) {
  auto values = strict_json::read_record(text, TOKEN_RESPONSE_RECORD);
  // The message is shown to the user: it must not quote the token it failed on.
  if (!values) return std::unexpected(strict_json::without_read_excerpt(values.error()));
  auto& v = *values;
  TokenResponse response;
  response.access_token = strict_json::take_string(v[0]).value_or("");
  response.refresh_token = strict_json::take_string(v[1]);
  response.expires_in = strict_json::get_i64(v[2]);
  response.scope = strict_json::take_string(v[3]);
  response.token_type = strict_json::take_string(v[4]);
  return response;
}

}  // namespace quorvanta
