#include "auth/session_store.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quorvanta {

namespace {

// How long a transient failure stands when the service said nothing of it.
constexpr std::int64_t DEFAULT_RETRY_AFTER = 5;
// Longer waits than this are not kept: a command later than that asks anew.
constexpr std::int64_t MAX_RETRY_AFTER = 300;
// The service words the message: cut, it still fits the lock's note, even
// when every byte needs a six-byte JSON escape.
constexpr std::size_t NOTE_MESSAGE_LIMIT = platform::LOCK_NOTE_LIMIT / 8;

bool is_transient(const CliError& error) {
  switch (error.kind()) {
    case CliError::Kind::RateLimited:
    case CliError::Kind::Server:
    case CliError::Kind::Network:
    case CliError::Kind::Other:  // an answer that did not read: the next one may
      return true;
    default:
      return false;
  }
}

CliError error_of(int kind, std::uint16_t status, std::string code, std::string message) {
  using Kind = CliError::Kind;
  switch (static_cast<Kind>(kind)) {
    case Kind::Usage:
      return CliError::usage(std::move(message));
    case Kind::Auth:
      return CliError::auth(std::move(message));
    case Kind::Forbidden:
      return CliError::forbidden(std::move(message));
    case Kind::NotFound:
      return CliError::not_found(std::move(message));
    case Kind::Conflict:
      return CliError::conflict(std::move(message));
    case Kind::RateLimited:
      return CliError::rate_limited(std::move(message));
    case Kind::Network:
      return CliError::network(std::move(message));
    case Kind::Server:
      return CliError::server(std::move(message));
    case Kind::Api:
      return CliError::api(status, std::move(code), std::move(message));
    case Kind::Other:
      break;
  }
  return CliError::other(std::move(message));
}

}  // namespace

std::optional<CliError> unusable_access_token(const std::string& access_token) {
  for (unsigned char c : access_token) {
    if (c < 0x20 || c == 0x7f) {
      return CliError::auth("invalid token response: the access token holds a control character");
    }
  }
  return std::nullopt;
}

std::expected<bool, CliError> store_session(
    const TokenCacheLock& held, const SessionChange& change,
    const std::function<void(const CliError&)>& store_failed) {
  auto unusable = unusable_access_token(change.token.access_token);
  // A new sign-in with a token that cannot be used stores nothing; a rotation
  // must keep the refresh token it was answered, or the login is lost.
  if (unusable && !change.from) return std::unexpected(std::move(*unusable));

  if (change.login && change.login != change.from) {
    bool changed = false;
    auto stored = update_credential(held, [&](std::optional<StoredCredential>& current) {
      if (change.from && current != change.from) {
        changed = current != change.login;
        return false;
      }
      current = *change.login;
      return true;
    });
    if (!stored) {
      if (!store_failed) return std::unexpected(stored.error());
      store_failed(stored.error());
    }
    if (changed) return false;
  }
  if (unusable) return std::unexpected(std::move(*unusable));

  auto belongs = [&](const StoredCredential& current) {
    return current == change.login || current == change.from;
  };
  return save_cached_token_for_login(held, belongs, change.token);
}

std::string login_fingerprint(const StoredCredential& login) {
  std::string secret;
  if (const auto* oauth = std::get_if<OauthCredential>(&login)) {
    secret = "refresh\n" + oauth->client_id + "\n" + oauth->refresh_token;
  } else {
    const auto& key = std::get<ApiKeyCredential>(login);
    secret = "key\n" + key.client_id + "\n" + key.client_secret;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(secret.data(), secret.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::string hex;
  // Half of the digest: enough to tell logins apart, too little to test guesses against.
  for (unsigned int i = 0; i < length / 2; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void record_failed_renewal(const TokenCacheLock& held, const std::string& fingerprint,
                           const CliError& error, std::int64_t now,
                           std::optional<std::int64_t> retry_after) {
  if (fingerprint.empty()) return;
  std::int64_t until = 0;  // 0: as long as the login stands
  if (is_transient(error)) {
    const std::int64_t wait =
        std::clamp<std::int64_t>(retry_after.value_or(DEFAULT_RETRY_AFTER), 1, MAX_RETRY_AFTER);
    until = now + wait;
  }
  nlohmann::json note = {{"fingerprint", fingerprint},
                         {"until", until},
                         {"kind", static_cast<int>(error.kind())},
                         {"status", error.status()},
                         {"code", error.code()},
                         {"message", error.message().substr(0, NOTE_MESSAGE_LIMIT)}};
  held.set_note(note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<CliError> failed_renewal(const TokenCacheLock& held, const std::string& fingerprint,
                                       std::int64_t now) {
  const std::string text = held.note();
  if (text.empty() || fingerprint.empty()) return std::nullopt;
  // Written by this program, but a file all the same: anything unexpected is no record.
  auto note = nlohmann::json::parse(text, nullptr, false);
  if (!note.is_object()) return std::nullopt;
  try {
    if (note.at("fingerprint").get<std::string>() != fingerprint) return std::nullopt;
    const auto until = note.at("until").get<std::int64_t>();
    if (until != 0 && now >= until) return std::nullopt;
    return error_of(note.at("kind").get<int>(), note.at("status").get<std::uint16_t>(),
                    note.at("code").get<std::string>(), note.at("message").get<std::string>());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void clear_failed_renewal(const TokenCacheLock& held) {
  held.set_note("");
}

}  // namespace quorvanta
