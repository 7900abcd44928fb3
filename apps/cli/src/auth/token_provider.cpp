#include "auth/token_provider.hpp"

#include <algorithm>
#include <chrono>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "auth/grants.hpp"
#include "auth/session_store.hpp"
#include "platform/ending_hold.hpp"
#include "platform/user_files/user_files.hpp"
#include "text.hpp"

namespace quorvanta {

namespace {

// A cached token is handed out only while it has more than this many seconds left.
constexpr std::int64_t EXPIRY_MARGIN = 60;
// The lifetime assumed for an answer that states none.
constexpr std::int64_t DEFAULT_LIFETIME = 300;
// How often a command waiting for the token-cache lock looks again.
constexpr auto LOCK_POLL = std::chrono::milliseconds(20);

// The "exp" claim when it is a JSON integer in the signed 64-bit range.
std::optional<std::int64_t> exp_claim(const std::string& access_token) {
  auto claims = decode_token_claims(access_token);
  if (!claims || !claims->is_object()) return std::nullopt;
  auto it = claims->find("exp");
  if (it == claims->end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t unix_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}

boost::asio::awaitable<std::expected<std::string, CliError>> ensure_access_token(
    const TokenProvider& provider) {
  return ensure_access_token(provider, UnixClock(unix_now));
}

namespace {

// The cached token while it has more than `margin` seconds left.
std::expected<std::optional<CachedToken>, CliError> cached_token_within(const std::string& profile,
                                                                        std::int64_t now,
                                                                        std::int64_t margin) {
  auto cached = load_cached_token(profile);
  if (!cached) return std::unexpected(cached.error());
  if (*cached && (*cached)->expires_at > wrapping_add(now, margin)) return std::move(*cached);
  return std::optional<CachedToken>();
}

CliError not_logged_in(const std::string& profile) {
  return CliError::auth(fmt::format(
      "not logged in for profile '{}'. Run `quorvanta auth login` (browser) or `quorvanta auth "
      "login --with-token` (API key).",
      profile));
}

}  // namespace

std::int64_t renewal_margin(std::int64_t lifetime) {
  return std::min(EXPIRY_MARGIN, lifetime / 2);
}

std::optional<std::string> CommandToken::usable(std::int64_t now) const {
  std::lock_guard guard(mutex_);
  if (!token_ || expires_at_ <= wrapping_add(now, renew_within_)) return std::nullopt;
  return token_;
}

void CommandToken::keep(const std::string& token, std::int64_t expires_at, std::int64_t now) {
  std::lock_guard guard(mutex_);
  // The lifetime as this command sees it: from now, when the token came.
  if (expires_at <= now) {
    token_.reset();
    return;
  }
  token_ = token;
  expires_at_ = expires_at;
  renew_within_ = renewal_margin(expires_at - now);
}

void CommandToken::forget() {
  std::lock_guard guard(mutex_);
  token_.reset();
}

void CommandToken::forget(const std::string& token) {
  std::lock_guard guard(mutex_);
  if (token_ == token) token_.reset();
}

boost::asio::awaitable<std::expected<TokenCacheLock, CliError>> lock_token_cache(
    std::string profile) {
  static_assert(TOKEN_LOCK_WAIT > http::REQUEST_TIMEOUT,
                "a lock holder may wait on a whole token request");
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + TOKEN_LOCK_WAIT;
  std::optional<std::int64_t> waiting_since;
  bool told = false;
  while (std::chrono::steady_clock::now() < deadline) {
    platform::Holder busy = platform::Holder::Quorvanta;
    auto lock = TokenCacheLock::try_acquire(profile, &busy);
    if (!lock) co_return std::unexpected(lock.error());
    if (*lock) {
      if (waiting_since) (*lock)->set_waited(*waiting_since);
      co_return std::move(**lock);
    }
    if (!waiting_since) waiting_since = unix_now_ms();
    if (!told && std::chrono::steady_clock::now() - start > platform::LOCK_WAIT_NOTICE) {
      told = true;
      platform::tell_waiting(platform::waiting_line(busy, platform::profile_subject(profile)));
    }
    // Waited out on the runtime, not in a blocking call: a Ctrl-C or a
    // deadline can still end the wait.
    timer.expires_after(LOCK_POLL);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  // The last try reports the lock as busy when it still is.
  co_return TokenCacheLock::acquire(profile, std::chrono::milliseconds(0));
}

boost::asio::awaitable<std::expected<std::string, CliError>> ensure_access_token(
    const TokenProvider& provider, UnixClock clock) {
  if (provider.bearer) co_return *provider.bearer;
  if (auto kept = provider.command_token->usable(clock())) co_return std::move(*kept);
  auto seen = load_cached_token(provider.profile);
  if (!seen) co_return std::unexpected(seen.error());
  const std::int64_t now = clock();
  if (*seen && (*seen)->expires_at > wrapping_add(now, EXPIRY_MARGIN)) {
    provider.command_token->keep((*seen)->access_token, (*seen)->expires_at, now);
    co_return std::move((*seen)->access_token);
  }
  // Without a stored login there is nothing to renew, and nothing to lock:
  // a user who is not logged in gets no files.
  auto credential = get_credential(provider.profile);
  if (!credential) co_return std::unexpected(credential.error());
  if (!*credential) co_return std::unexpected(not_logged_in(provider.profile));

  // Renewing is one command's job at a time: with refresh tokens that work
  // once, a second refresh from the same login would fail, or revoke it.
  auto locking = lock_token_cache(provider.profile);
  auto lock = co_await std::move(locking);
  if (!lock) co_return std::unexpected(session_lock_refusal(provider.profile, lock.error()));
  auto renewing = ensure_access_token_locked(provider, *lock, std::move(*seen), clock);
  co_return co_await std::move(renewing);
}

boost::asio::awaitable<std::expected<std::string, CliError>> ensure_access_token_locked(
    const TokenProvider& provider, TokenCacheLock& held, std::optional<CachedToken> seen,
    UnixClock clock) {
  if (held.waited()) {
    // The command that held the lock stored a token meanwhile: it is used
    // while it has not expired, however short-lived tokens are.
    const std::int64_t now = clock();
    auto cached = cached_token_within(provider.profile, now, 0);
    if (!cached) co_return std::unexpected(cached.error());
    if (*cached && (!seen || (*cached)->access_token != seen->access_token)) {
      provider.command_token->keep((*cached)->access_token, (*cached)->expires_at, now);
      co_return std::move((*cached)->access_token);
    }
  }
  const std::int64_t now = clock();
  auto cached = cached_token_within(provider.profile, now, EXPIRY_MARGIN);
  if (!cached) co_return std::unexpected(cached.error());
  if (*cached) {
    provider.command_token->keep((*cached)->access_token, (*cached)->expires_at, now);
    co_return std::move((*cached)->access_token);
  }

  auto credential = get_credential(provider.profile);
  if (!credential) co_return std::unexpected(credential.error());
  if (!*credential) co_return std::unexpected(not_logged_in(provider.profile));

  auto renewing = token_for_credential(provider, held, **credential, clock);
  auto response = co_await std::move(renewing);
  if (!response) co_return std::unexpected(response.error());
  const std::int64_t received = clock();
  provider.command_token->keep(response->access_token,
                               cached_token_for(*response, received).expires_at, received);
  co_return response->access_token;
}

boost::asio::awaitable<TokenResult> token_for_credential(const TokenProvider& provider,
                                                         TokenCacheLock& held,
                                                         const StoredCredential& read,
                                                         UnixClock clock) {
  StoredCredential credential = read;
  TokenResult response;
  ExchangeFailure failure;
  // Held from sending a refresh token to storing what replaces it: ended in
  // between, the command would lose a login the identity service rotated.
  std::optional<platform::EndingSignalsHeld> hold;
  // Up from before the last look at credentials.toml until the answer is
  // stored: no save replaces the file by a rename meanwhile.
  std::optional<platform::RequestMark> mark;
  RenewalTarget target;
  for (int reads = 1;; ++reads) {
    // Another command sent this very login to this endpoint and was refused,
    // or met a service that asked to wait, or failed while this command
    // waited for it: sending it again would only repeat that (or, with a
    // spent refresh token, make the identity service revoke the login).
    target = RenewalTarget{login_fingerprint(credential), token_endpoint(provider.identity_url)};
    if (auto failed = recorded_failed_renewal(held, target, unix_now_ms())) {
      co_return std::unexpected(*failed);
    }
    if (std::holds_alternative<ApiKeyCredential>(credential)) break;
    // The identity service may answer a new refresh token and take back the
    // one sent: a renewal whose answer could not be stored would lose the login.
    auto marked = mark_rotation_request(held);
    if (!marked) co_return std::unexpected(marked.error());
    mark.emplace(std::move(*marked));
    // Read again once marked: a file that replaced the one the login was read
    // from may hold a login renewed meanwhile through another mount of it.
    auto current = get_credential(provider.profile);
    if (!current) co_return std::unexpected(current.error());
    if (!*current) co_return std::unexpected(not_logged_in(provider.profile));
    if (**current == credential) break;
    mark.reset();
    if (reads == platform::MOVES_FOLLOWED) {
      co_return std::unexpected(CliError::other(fmt::format(
          "the login of profile '{}' keeps being changed by another process; nothing was sent",
          provider.profile)));
    }
    credential = std::move(**current);
  }
  const auto* oauth = std::get_if<OauthCredential>(&credential);
  if (oauth == nullptr) {
    const auto& key = std::get<ApiKeyCredential>(credential);
    auto grant = client_credentials_token(provider.identity_url, key.client_id, key.client_secret,
                                          *provider.http, &failure);
    response = co_await std::move(grant);
  } else {
    hold.emplace(login_not_stored(provider.profile));
    auto grant = refresh_access_token(*provider.http, provider.identity_url, oauth->client_id,
                                      oauth->refresh_token, &failure);
    response = co_await std::move(grant);
    // The answer is in: it is stored before a held signal ends the command.
    if (response) hold->answer_came();
  }
  if (!response) {
    // A wait the service asks for counts from now, to the millisecond.
    const std::int64_t arrived_ms = unix_now_ms();
    record_failed_renewal(
        held, target, failed_renewal_of(response.error(), failure, oauth != nullptr, arrived_ms));
    co_return response;
  }
  clear_failed_renewal(held);

  // An API-key answer never rotates anything, even if it carries a refresh token.
  SessionChange change{credential, login_after(credential, *response),
                       cached_token_for(*response, clock()), mark ? &*mark : nullptr};
  auto warn_store = [&](StoreStep step, const CliError& error) {
    if (!provider.warn) return true;
    // The old refresh token may be revoked by now: the user must hear that
    // the session will not survive this run, even when quiet. When only the
    // token cache failed the login is safe, and the user must hear that too.
    const std::string_view what =
        step == StoreStep::Login
            ? "could not store the rotated refresh token: "
            : "the rotated refresh token is stored, but the token cache could not be updated: ";
    provider.warn("warning: " + std::string(what) + escape_line(error.message()) + "\n");
    return true;
  };
  // Cached only for the login it was obtained with (before or after its
  // rotation): a logout or another login that ran meanwhile wins, and the
  // token then serves this command alone.
  auto stored = store_session(held, change, warn_store, [&](const CliError& error) {
    if (provider.warn) provider.warn(cache_warning(error));
  });
  if (!stored) co_return std::unexpected(stored.error());
  co_return response;
}

StoredCredential login_after(const StoredCredential& used, const TokenResponse& response) {
  const auto* oauth = std::get_if<OauthCredential>(&used);
  if (oauth == nullptr || !response.refresh_token ||
      *response.refresh_token == oauth->refresh_token) {
    return used;
  }
  return OauthCredential{oauth->client_id, *response.refresh_token,
                         token_org_id(response.access_token)};
}

CachedToken cached_token_for(const TokenResponse& response, std::int64_t now) {
  CachedToken token;
  if (response.expires_in) {
    token.expires_at = wrapping_add(now, *response.expires_in);
  } else if (auto exp = exp_claim(response.access_token)) {
    token.expires_at = *exp;
  } else {
    token.expires_at = wrapping_add(now, DEFAULT_LIFETIME);
  }
  token.org_id = token_org_id(response.access_token);
  token.scope = response.scope;
  token.access_token = response.access_token;
  return token;
}

}  // namespace quorvanta
