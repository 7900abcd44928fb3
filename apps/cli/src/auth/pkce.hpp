#pragma once

// The building blocks of the browser sign-in (OAuth authorization code with
// PKCE, S256).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace quorvanta {

// The program's public OAuth client id.
inline constexpr std::string_view OAUTH_CLIENT_ID = "fim_cpqpffudz";

// "offline_access" is what makes the identity service issue a refresh token.
inline constexpr std::string_view DEFAULT_SCOPES =
    "openid profile email offline_access organization:read member:read project:read "
    "project:write app:read app:write deployment:read deployment:write registry:read "
    "pipeline:read pipeline_run:read billing:read audit:read git:read git:write";

// `n` bytes of the cryptographically strong random source as base64url
// without padding (ceil(4n/3) characters). A failing source is an error,
// never a predictable value: Other "cannot generate random bytes: {}".
std::expected<std::string, CliError> random_urlsafe(std::size_t n);

// The S256 code challenge: base64url (no padding) of SHA-256 of the verifier.
std::expected<std::string, CliError> pkce_challenge(std::string_view verifier);

// The URL opened in the browser. `scope` is appended to DEFAULT_SCOPES when
// it is not blank (trimmed first); `org`, even empty, adds "&org_id=".
std::string authorize_url(std::string_view identity_url, std::string_view redirect_uri,
                          std::string_view challenge, std::string_view state,
                          const std::optional<std::string>& org,
                          const std::optional<std::string>& scope);

}  // namespace quorvanta
