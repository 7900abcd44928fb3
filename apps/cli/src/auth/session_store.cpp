#include "auth/session_store.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/ending_hold.hpp"
#include "platform/user_files/user_files.hpp"
#include "text.hpp"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

// Longer waits than this are not kept: a command later than that asks anew.
constexpr std::int64_t MAX_RETRY_AFTER_MS = 300'000;
// The service words the code and the message: cut, they still fit the lock's
// note, which is read back only up to its limit, even when every byte needs a
// six-byte JSON escape. The rest of the note is of fixed size (the endpoint
// goes in as a digest) and fits in NOTE_OWN_PART.
constexpr std::size_t NOTE_MESSAGE_LIMIT = platform::LOCK_NOTE_LIMIT / 8;
constexpr std::size_t NOTE_CODE_LIMIT = platform::LOCK_NOTE_LIMIT / 64;
constexpr std::size_t NOTE_OWN_PART = 512;
static_assert(6 * (NOTE_MESSAGE_LIMIT + NOTE_CODE_LIMIT) + NOTE_OWN_PART <=
              platform::LOCK_NOTE_LIMIT);

// At most `limit` bytes of `text`, not ending inside a UTF-8 sequence.
std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return std::string(text.substr(0, limit));
}

// Half of the SHA-256 digest of `text`, in hex: enough to tell texts apart,
// too little to test guesses against.
std::string digest_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  std::string hex;
  for (unsigned int i = 0; i < length / 2; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// How long a recorded failure stands, as the note names it.
constexpr std::string_view LASTS_LOGIN = "login";
constexpr std::string_view LASTS_UNTIL = "until";
constexpr std::string_view LASTS_WAITERS = "waiters";

// What helps where a file a renewal stores cannot be written at all: a
// read-only setup suits a login that spends nothing; the token cache and the
// session lock beside it can be in another cache folder, which an API key
// needs as much.
constexpr std::string_view USE_A_KEY =
    "make it writable, or use an API key (`quorvanta auth login --with-token`) for a read-only "
    "setup";
constexpr std::string_view ANOTHER_CACHE =
    "make it writable, or point XDG_CACHE_HOME at a writable folder";
// What helps where another process keeps a lock the store needs.
constexpr std::string_view WAIT_FOR_HOLDER = "try again once the process that holds it has let go";

CliError nothing_sent(const CliError& cannot_write, std::string_view advice) {
  return CliError::other(
      fmt::format("{}; nothing was sent, as the renewed login could not be stored: {}",
                  cannot_write.message(), advice));
}

CliError changed_while_switching(const std::string& profile) {
  return CliError::other(fmt::format(
      "the login of profile '{}' changed while switching; nothing was stored", profile));
}

CliError switch_not_stored(const std::string& profile, const CliError& cannot_write) {
  return CliError::other(fmt::format(
      "{}; the organization was switched, but the login it answered could not be stored, and "
      "the stored one may no longer work: sign in again (`quorvanta --profile {} auth login`)",
      cannot_write.message(), profile));
}

// Changes the stored login under the held lock. A changed login takes the
// cached token and a recorded failure with it: both belonged to the old one.
// `written` tells whether the login was stored, when what failed came after it.
// `wait` bounds the wait for another command's save (update_credential).
std::expected<bool, CliError> change_login(
    const TokenCacheLock& held, const std::function<bool(std::optional<StoredCredential>&)>& change,
    bool* written = nullptr, platform::RequestMark* own = nullptr,
    std::chrono::milliseconds wait = platform::USER_FILE_LOCK_WAIT) {
  // A cache folder the token could not be removed from refuses the change
  // before anything is written.
  auto token_file = token_path(held.profile());
  if (!token_file) return std::unexpected(token_file.error());
  if (auto safe = check_user_folder(token_file->parent_path()); !safe) {
    return std::unexpected(safe.error());
  }
  auto changed = update_credential(held, change, own, wait);
  if (!changed) return std::unexpected(changed.error());
  if (!*changed) return false;
  if (written != nullptr) *written = true;
  clear_failed_renewal(held);
  if (auto removed = remove_cached_token(held); !removed) return std::unexpected(removed.error());
  return true;
}

// The profile's session lock, taken by a command that is not on the runtime's
// waiting loop (it blocks the thread while it waits).
std::expected<TokenCacheLock, CliError> session_lock(const std::string& profile) {
  // A name that cannot name a token file is refused before anything is made.
  if (auto ok = check_profile_name(profile); !ok) return std::unexpected(ok.error());
  if (auto dir = config_dir(); !dir) return std::unexpected(dir.error());
  return TokenCacheLock::acquire(profile);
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

std::expected<platform::RequestMark, CliError> mark_rotation_request(TokenCacheLock& held) {
  auto token_file = token_path(held.profile());
  if (!token_file) return std::unexpected(token_file.error());
  // Every check looks at what one walk of each way found.
  auto credentials = walk_credentials();
  if (!credentials) return std::unexpected(credentials.error());
  auto token = quorvanta::walk_user_file(*token_file, AtLink::Replace);
  if (!token) return std::unexpected(token.error());
  // Files that cannot be written at all, which the user must hear with what
  // helps. Every save of the token file replaces a link there, whatever it
  // leads to: only the cache folder counts.
  if (auto owned = check_credentials_owned(*credentials); !owned) {
    return std::unexpected(nothing_sent(owned.error().error, owned.error().advice));
  }
  const std::pair<std::expected<void, CliError>, std::string_view> checks[] = {
      {check_credentials_access(*credentials), USE_A_KEY},
      {quorvanta::check_writable(*token, false), ANOTHER_CACHE},
  };
  for (const auto& [access, advice] : checks) {
    if (!access) return std::unexpected(nothing_sent(access.error(), advice));
  }
  if (auto writable = check_credentials_writable(*credentials); !writable) {
    return std::unexpected(writable.error());
  }
  // A link there is replaced by the save, whatever it leads to.
  if (auto replaceable = quorvanta::check_replaceable(*token); !replaceable) {
    return std::unexpected(replaceable.error());
  }
  // A queue of other commands' saves may replace the file again and again:
  // it is followed as long as a session waits, and as many times as that takes.
  static_assert(platform::MOVES_FOLLOWED_FOR >= TOKEN_LOCK_WAIT);
  const auto following_since = std::chrono::steady_clock::now();
  for (int tries = 1;; ++tries) {
    // Keeps every save from replacing the file by a rename until the answer
    // is stored. A lock that another process keeps (a command stopped with
    // Ctrl-Z, a user's flock) would keep the answer from being stored.
    auto mark = mark_credentials_for_request();
    if (!mark) return std::unexpected(nothing_sent(mark.error(), WAIT_FOR_HOLDER));
    // A save's rename may have come since the session's lock was taken, or
    // just before the mark: its locks, and the mark, must be on the file the
    // path names, or a command in another mount of that file would meet
    // neither and send the refresh token this one spends. In a home they are
    // taken again there; a mount keeps naming its file, replaced or not. The
    // mark, taken after the session's lock, is on that file whenever the
    // session's lock is.
    if (held.on_current_credentials()) {
      // Last, after every wait: a container's mount of a credentials.toml
      // that was replaced where it is mounted from (the host's quorvanta
      // saves by a rename) holds a refresh token that may have been spent
      // there, and its answer would be stored where no one reads it.
      auto now = walk_credentials();
      if (!now) return std::unexpected(now.error());
      if (platform::replaced_where_mounted(*now)) {
        return std::unexpected(CliError::other(fmt::format(
            "{} was replaced or removed where it is mounted from, and its refresh token may have "
            "been spent there; nothing was sent: {}",
            now->path.string(), platform::REMOUNT_REMEDY)));
      }
      return std::move(*mark);
    }
    if (platform::moves_past_following(tries, following_since)) {
      return std::unexpected(
          nothing_sent(CliError::other(fmt::format("{} keeps being replaced by another process",
                                                   credentials->file.string())),
                       WAIT_FOR_HOLDER));
    }
    mark->release();
    if (auto moved = held.lock_current_credentials(TOKEN_LOCK_WAIT); !moved) {
      return std::unexpected(nothing_sent(moved.error(), WAIT_FOR_HOLDER));
    }
  }
}

CliError session_lock_refusal(const std::string& profile, CliError error) {
  auto lock_file = TokenCacheLock::path(profile);
  if (!lock_file) return error;
  auto access = check_lock_writable(*lock_file);
  if (access) return error;
  // The lock is beside the login, where every login needs it, or in the
  // cache folder where the configuration folder cannot be written.
  auto cache = cache_dir();
  const bool in_cache = cache && lock_file->parent_path() == *cache;
  return nothing_sent(access.error(), in_cache ? ANOTHER_CACHE : "make it writable");
}

std::string cache_warning(const CliError& error) {
  return "warning: the token could not be cached, this command goes on with it: " +
         escape_line(error.message()) + "\n";
}

std::string login_not_stored(const std::string& profile) {
  return fmt::format(
      "quorvanta: the new login of profile '{0}' was not stored: its answer did not come in "
      "time, and the stored one may no longer work: sign in again if so (`quorvanta --profile "
      "{0} auth login`)\n",
      escape_line(profile));
}

std::expected<bool, CliError> store_session(
    const TokenCacheLock& held, const SessionChange& change,
    const std::function<bool(StoreStep, const CliError&)>& store_failed,
    const std::function<void(const CliError&)>& cache_failed) {
  auto unusable = unusable_access_token(change.token.access_token);
  // A new sign-in with a token that cannot be used stores nothing; a rotation
  // must keep the refresh token it was answered, or the login is lost.
  if (unusable && !change.from) return std::unexpected(std::move(*unusable));

  if (change.login && change.login != change.from) {
    bool changed = false;
    bool written = false;
    auto stored = change_login(
        held,
        [&](std::optional<StoredCredential>& current) {
          if (change.from && current != change.from) {
            changed = current != change.login;
            return false;
          }
          current = *change.login;
          return true;
        },
        // An answer received cannot be asked for again: another command's
        // save is waited for as long as a session is.
        &written, change.mark, TOKEN_LOCK_WAIT);
    if (!stored) {
      if (!store_failed) return std::unexpected(stored.error());
      // Stored, but the old token stayed: the save below replaces it, or fails.
      if (!store_failed(written ? StoreStep::TokenCache : StoreStep::Login, stored.error())) {
        return std::unexpected(stored.error());
      }
    }
    if (changed) return false;
  }
  if (unusable) return std::unexpected(std::move(*unusable));

  auto belongs = [&](const StoredCredential& current) {
    return current == change.login || current == change.from;
  };
  if (!cache_failed) return save_cached_token_for_login(held, belongs, change.token);
  // The login is as the answer left it: a cache that cannot take the token
  // (a full disk, a lock another process keeps) costs the next command a
  // renewal, and this one nothing.
  std::optional<CliError> save_failure;
  auto saved = save_cached_token_for_login(held, belongs, change.token, &save_failure);
  if (!saved) {
    cache_failed(saved.error());
    return true;
  }
  if (save_failure) cache_failed(*save_failure);
  return saved;
}

std::string login_fingerprint(const StoredCredential& login) {
  std::string secret;
  if (const auto* oauth = std::get_if<OauthCredential>(&login)) {
    secret = "refresh\n" + oauth->client_id + "\n" + oauth->refresh_token;
  } else {
    const auto& key = std::get<ApiKeyCredential>(login);
    secret = "key\n" + key.client_id + "\n" + key.client_secret;
  }
  return digest_hex(secret);
}

FailedRenewal failed_renewal_of(const CliError& error, const ExchangeFailure& failure,
                                bool refresh_grant, std::int64_t arrived_ms) {
  FailedRenewal recorded{error, false, std::nullopt};
  if (refresh_grant && failure.oauth_refusal) {
    recorded.refused = true;
  } else if (auto until = failure.retry_after
                              ? retry_after_deadline(*failure.retry_after, arrived_ms)
                              : std::nullopt) {
    recorded.until_ms = std::min(*until, wrapping_add(arrived_ms, MAX_RETRY_AFTER_MS));
  }
  return recorded;
}

void record_failed_renewal(const TokenCacheLock& held, const RenewalTarget& target,
                           const FailedRenewal& failure) {
  if (target.fingerprint.empty()) return;
  const std::string_view lasts = failure.refused    ? LASTS_LOGIN
                                 : failure.until_ms ? LASTS_UNTIL
                                                    : LASTS_WAITERS;
  const CliError& error = failure.error;
  nlohmann::json note = {{"fingerprint", target.fingerprint},
                         {"endpoint", digest_hex(target.endpoint)},
                         {"lasts", lasts},
                         {"until", failure.until_ms.value_or(0)},
                         {"at", unix_now_ms()},
                         {"kind", CliError::kind_name(error.kind())},
                         {"status", error.status()},
                         {"code", cut_text(error.code(), NOTE_CODE_LIMIT)},
                         {"message", cut_text(error.message(), NOTE_MESSAGE_LIMIT)}};
  held.set_note(note.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<CliError> recorded_failed_renewal(const TokenCacheLock& held,
                                                const RenewalTarget& target, std::int64_t now_ms) {
  const std::string text = held.note();
  if (text.empty() || target.fingerprint.empty()) return std::nullopt;
  // Written by this program, but a file all the same: anything unexpected is no record.
  auto note = nlohmann::json::parse(text, nullptr, false);
  if (!note.is_object()) return std::nullopt;
  try {
    if (note.at("fingerprint").get<std::string>() != target.fingerprint ||
        note.at("endpoint").get<std::string>() != digest_hex(target.endpoint)) {
      return std::nullopt;
    }
    const auto lasts = note.at("lasts").get<std::string>();
    if (lasts == LASTS_UNTIL) {
      if (now_ms >= note.at("until").get<std::int64_t>()) return std::nullopt;
    } else if (lasts == LASTS_WAITERS) {
      // Only a command that was already waiting when the attempt ended.
      const auto since = held.waited_since();
      if (!since || note.at("at").get<std::int64_t>() < *since) return std::nullopt;
    } else if (lasts != LASTS_LOGIN) {
      return std::nullopt;
    }
    const auto kind = CliError::kind_named(note.at("kind").get<std::string>());
    if (!kind) return std::nullopt;
    return CliError::of_kind(*kind, note.at("status").get<std::uint16_t>(),
                             note.at("code").get<std::string>(),
                             note.at("message").get<std::string>());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void clear_failed_renewal(const TokenCacheLock& held) {
  // Most locks carry no note: nothing is written then.
  if (!held.note().empty()) held.set_note("");
}

// ---- logins ----------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, CliError>> sign_in(
    std::string profile, OauthCredential login, CachedToken token,
    std::function<void(std::string_view)> warn) {
  auto locking = lock_token_cache(profile);
  auto lock = co_await std::move(locking);
  if (!lock) co_return std::unexpected(lock.error());
  auto stored =
      store_session(*lock, SessionChange{std::nullopt, std::move(login), std::move(token)}, {},
                    [&](const CliError& error) {
                      if (warn) warn(cache_warning(error));
                    });
  if (!stored) co_return std::unexpected(stored.error());
  co_return std::expected<void, CliError>();
}

std::expected<void, CliError> store_credential(const std::string& profile, StoredCredential login) {
  auto held = session_lock(profile);
  if (!held) return std::unexpected(held.error());
  // A copy: a save that meets another program's text makes the change again.
  auto changed = change_login(*held, [&](std::optional<StoredCredential>& current) {
    current = login;
    return true;
  });
  if (!changed) return std::unexpected(changed.error());
  return {};
}

std::expected<bool, CliError> remove_credential(const std::string& profile) {
  if (auto ok = check_profile_name(profile); !ok) return std::unexpected(ok.error());
  // Nothing to log out of: nothing is written, not even a folder or a lock.
  auto stored = get_credential(profile);
  if (!stored) return std::unexpected(stored.error());
  auto token_file = token_path(profile);
  if (!token_file) return std::unexpected(token_file.error());
  struct stat st {};
  if (!*stored && ::lstat(token_file->c_str(), &st) != 0 && errno == ENOENT) return false;

  auto held = session_lock(profile);
  if (!held) return std::unexpected(held.error());
  // Looked at again under the session lock, under which every login changes.
  auto current = get_credential(profile);
  if (!current) return std::unexpected(current.error());
  if (!*current) {
    // A token left without its login goes all the same; credentials.toml is
    // not touched, nor its lock made.
    if (auto removed = remove_cached_token(*held); !removed) {
      return std::unexpected(removed.error());
    }
    return false;
  }
  bool had = false;
  auto changed = change_login(*held, [&](std::optional<StoredCredential>& login) {
    had = login.has_value();
    login.reset();
    return had;
  });
  if (!changed) return std::unexpected(changed.error());
  return had;
}

// ---- the cached token ------------------------------------------------------------

std::expected<void, CliError> drop_cached_token(const TokenProvider& provider) {
  provider.command_token->forget();
  return remove_cached_token(provider.profile);
}

boost::asio::awaitable<std::expected<void, CliError>> drop_refused_token(
    const TokenProvider& provider, const std::string& token) {
  provider.command_token->forget(token);
  // The holder of the lock deals with its own token.
  if (provider.bearer) co_return std::expected<void, CliError>();
  auto cached = load_cached_token(provider.profile);
  if (!cached) co_return std::unexpected(cached.error());
  if (!*cached || (*cached)->access_token != token) co_return std::expected<void, CliError>();

  auto locking = lock_token_cache(provider.profile);
  auto lock = co_await std::move(locking);
  if (!lock) co_return std::unexpected(lock.error());
  // Looked at again under the lock: a token another command cached since is kept.
  cached = load_cached_token(provider.profile);
  if (!cached) co_return std::unexpected(cached.error());
  if (!*cached || (*cached)->access_token != token) co_return std::expected<void, CliError>();
  co_return remove_cached_token(*lock);
}

// ---- an organization switch --------------------------------------------------------

boost::asio::awaitable<std::expected<CachedToken, CliError>> switch_session(
    const TokenProvider& provider, SwitchRequest request) {
  auto seen = load_cached_token(provider.profile);
  if (!seen) co_return std::unexpected(seen.error());
  auto locking = lock_token_cache(provider.profile);
  auto lock = co_await std::move(locking);
  if (!lock) co_return std::unexpected(session_lock_refusal(provider.profile, lock.error()));

  // The bearer token first: renewing it may rotate the stored refresh token,
  // and the switch starts from the login as that leaves it.
  auto obtain = ensure_access_token_locked(provider, *lock, *seen, UnixClock(unix_now));
  auto bearer = co_await std::move(obtain);
  if (!bearer) co_return std::unexpected(bearer.error());
  // The switch answers a new refresh token in place of the one it spends.
  // Marked before the login is read: the file may be another by then.
  auto mark = mark_rotation_request(*lock);
  if (!mark) co_return std::unexpected(mark.error());
  auto started = get_credential(provider.profile);
  if (!started) co_return std::unexpected(started.error());
  const auto* oauth = *started ? std::get_if<OauthCredential>(&**started) : nullptr;
  if (oauth == nullptr) co_return std::unexpected(changed_while_switching(provider.profile));
  // Held from sending to storing: the answer replaces the refresh token.
  platform::EndingSignalsHeld hold(login_not_stored(provider.profile));
  auto sending = request(*bearer, *oauth);
  auto answer = co_await std::move(sending);
  if (!answer) {
    if (answer.error().kind() == CliError::Kind::Auth) {
      // The service refused the token: the next command must not send it again.
      provider.command_token->forget(*bearer);
      auto cached = load_cached_token(provider.profile);
      if (cached && *cached && (*cached)->access_token == *bearer) {
        (void)remove_cached_token(*lock);
      }
    }
    co_return std::unexpected(answer.error());
  }
  // The answer is in: it is stored before a held signal ends the command.
  hold.answer_came();

  std::optional<StoredCredential> login;
  if (answer->refresh_token) {
    login =
        OauthCredential{oauth->client_id, std::move(*answer->refresh_token), answer->token.org_id};
  }
  // Stored only over the login the switch started from: a logout or another
  // login while the request was out must not be undone by its answer. A
  // login that could not be stored fails the switch, and leaves the token
  // cache as it was: the stored login may have been spent, and the token
  // belongs to the one that was not stored.
  std::optional<CliError> login_lost;
  auto store_failed = [&](StoreStep step, const CliError& error) {
    if (step == StoreStep::Login) {
      login_lost = error;
      return false;
    }
    if (provider.warn) {
      provider.warn("warning: the new login is stored, but the token cache could not be updated: " +
                    escape_line(error.message()) + "\n");
    }
    return true;
  };
  auto stored = store_session(*lock, SessionChange{**started, login, answer->token, &*mark},
                              store_failed, [&](const CliError& error) {
                                if (provider.warn) provider.warn(cache_warning(error));
                              });
  if (login_lost) co_return std::unexpected(switch_not_stored(provider.profile, *login_lost));
  if (!stored) co_return std::unexpected(stored.error());
  if (!*stored) co_return std::unexpected(changed_while_switching(provider.profile));
  co_return std::move(answer->token);
}

}  // namespace quorvanta
