#pragma once

// The OAuth grants that obtain a token from the identity service: the
// client-credentials grant of an API-key login, the refresh grant that keeps
// a browser login alive, and the authorization-code grant that ends the
// browser sign-in. Each is one form POST to the token endpoint.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "auth/token_exchange.hpp"
#include "http/client.hpp"

namespace quorvanta {

// Exchanges the client id and secret (HTTP Basic, joined as given; empty
// strings are sent unchanged) for an access token. The form carries only
// "grant_type".
boost::asio::awaitable<TokenResult> client_credentials_token(std::string identity_url,
                                                             std::string client_id,
                                                             std::string client_secret,
                                                             const http::HttpClient& client);
// The same; a failure describes itself in `failure` (see exchange_token).
boost::asio::awaitable<TokenResult> client_credentials_token(std::string identity_url,
                                                             std::string client_id,
                                                             std::string client_secret,
                                                             const http::HttpClient& client,
                                                             ExchangeFailure* failure);

// The refresh grant with the stored client id and refresh token.
boost::asio::awaitable<TokenResult> refresh_access_token(const http::HttpClient& client,
                                                         std::string identity_url,
                                                         std::string client_id,
                                                         std::string refresh_token);
// The same; a failure describes itself in `failure` (see exchange_token).
boost::asio::awaitable<TokenResult> refresh_access_token(const http::HttpClient& client,
                                                         std::string identity_url,
                                                         std::string client_id,
                                                         std::string refresh_token,
                                                         ExchangeFailure* failure);

// The authorization-code grant: the code the browser brought back, with the
// redirect URI and client id of the authorization and the PKCE verifier.
// A refused exchange is "code exchange failed: {}".
boost::asio::awaitable<TokenResult> authorization_code_token(
    const http::HttpClient& client, std::string identity_url, std::string code,
    std::string redirect_uri, std::string client_id, std::string code_verifier);

}  // namespace quorvanta
