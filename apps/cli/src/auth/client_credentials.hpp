#pragma once

// The OAuth client-credentials grant of an API-key login.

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

}  // namespace quorvanta
