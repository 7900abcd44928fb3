/*
 * Sends the client-credentials grant as one exchange_token call: the form holds only grant_type,
 * the id and secret go as HTTP Basic, and a refusal is prefixed "token exchange failed: ".
 */
#include "auth/client_credentials.hpp"

namespace quorvanta {

boost::asio::awaitable<TokenResult> client_credentials_token(std::string identity_url,
                                                             std::string client_id,
                                                             std::string client_secret,
                                                             const http::HttpClient& client) {
  return exchange_token(client, std::move(identity_url), {{"grant_type", "client_credentials"}},
                        http::basic_auth(client_id, client_secret), "token exchange failed: ");
}

}  // namespace quorvanta
