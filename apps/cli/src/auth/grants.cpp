/*
 * Sends each OAuth grant as one exchange_token call with its own form and error prefix. The
 * overloads without an ExchangeFailure forward with nullptr, so both kinds of caller share one
 * request path. Only the client-credentials grant authenticates with HTTP Basic; the refresh and
 * authorization-code grants put client_id in the form and pass std::nullopt for the header.
 */
#include "auth/grants.hpp"

namespace quorvanta {

boost::asio::awaitable<TokenResult> client_credentials_token(std::string identity_url,
                                                             std::string client_id,
                                                             std::string client_secret,
                                                             const http::HttpClient& client) {
  // A null failure pointer asks exchange_token for no failure description.
  return client_credentials_token(std::move(identity_url), std::move(client_id),
                                  std::move(client_secret), client, nullptr);
}

boost::asio::awaitable<TokenResult> client_credentials_token(std::string identity_url,
                                                             std::string client_id,
                                                             std::string client_secret,
                                                             const http::HttpClient& client,
                                                             ExchangeFailure* failure) {
  // The id and secret travel only in the Basic header, never in the form.
  return exchange_token(client, std::move(identity_url), {{"grant_type", "client_credentials"}},
                        http::basic_auth(client_id, client_secret),
                        "token exchange failed: ", failure);
}

boost::asio::awaitable<TokenResult> refresh_access_token(const http::HttpClient& client,
                                                         std::string identity_url,
                                                         std::string client_id,
                                                         std::string refresh_token) {
  return refresh_access_token(client, std::move(identity_url), std::move(client_id),
                              std::move(refresh_token), nullptr);
}

boost::asio::awaitable<TokenResult> refresh_access_token(const http::HttpClient& client,
                                                         std::string identity_url,
                                                         std::string client_id,
                                                         std::string refresh_token,
                                                         ExchangeFailure* failure) {
  // The refresh token and client id are moved into the form, so the arguments are empty
  // afterwards.
  http::Pairs form = {
      {"grant_type", "refresh_token"},
      {"refresh_token", std::move(refresh_token)},
      {"client_id", std::move(client_id)},
  };
  // The prefix tells the user to sign in again, since a refused refresh leaves no login to renew.
  return exchange_token(client, std::move(identity_url), std::move(form), std::nullopt,
                        "session expired, run `quorvanta auth login` again: ", failure);
}

boost::asio::awaitable<TokenResult> authorization_code_token(
    const http::HttpClient& client, std::string identity_url, std::string code,
    std::string redirect_uri, std::string client_id, std::string code_verifier) {
  // The code_verifier is what the identity service hashes and compares with the challenge sent in
  // the authorize URL; the redirect_uri must be the same one that URL carried.
  http::Pairs form = {
      {"grant_type", "authorization_code"},        {"code", std::move(code)},
      {"redirect_uri", std::move(redirect_uri)},   {"client_id", std::move(client_id)},
      {"code_verifier", std::move(code_verifier)},
  };
  // No failure pointer is passed: this grant has no overload that reports one.
  return exchange_token(client, std::move(identity_url), std::move(form), std::nullopt,
                        "code exchange failed: ");
}

}  // namespace quorvanta
