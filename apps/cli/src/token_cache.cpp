// The token cache: one small JSON file per profile in the cache directory.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include "config.hpp"

#include "strict_json.hpp"
#include "text.hpp"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

constexpr unsigned TOKEN_MODE = 0600;
// One lock for the cache folder: each update is a single quick write.
constexpr std::string_view TOKENS_LOCK = ".tokens.lock";

constexpr std::array<strict_json::Field, 4> CACHED_TOKEN_FIELDS{{
    {"access_token", strict_json::FieldKind::String, true},
    {"expires_at", strict_json::FieldKind::I64, true},
    {"org_id", strict_json::FieldKind::String, false},
    {"scope", strict_json::FieldKind::String, false},
}};
constexpr strict_json::Record CACHED_TOKEN_RECORD{"CachedToken", CACHED_TOKEN_FIELDS};

}  // namespace

std::expected<CachedToken, std::string> parse_cached_token(std::string_view text) {
  auto values = strict_json::read_record(text, CACHED_TOKEN_RECORD);
  if (!values) return std::unexpected(std::move(values.error()));
  auto& v = *values;
  CachedToken token;
  token.access_token = *strict_json::take_string(v[0]);
  token.expires_at = *strict_json::get_i64(v[1]);
  token.org_id = strict_json::take_string(v[2]);
  token.scope = strict_json::take_string(v[3]);
  return token;
}

std::string render_cached_token(const CachedToken& token) {
  // The JSON writer's own pretty form: keys sorted, two-space indent. Texts
  // that are not UTF-8 are refused before saving; replacing keeps this total.
  auto optional = [](const std::optional<std::string>& s) {
    return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
  };
  nlohmann::json value = {{"access_token", token.access_token},
                          {"expires_at", token.expires_at},
                          {"org_id", optional(token.org_id)},
                          {"scope", optional(token.scope)}};
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<fs::path, CliError> token_path(const std::string& profile) {
  auto dirs = user_dirs();
  if (!dirs) return std::unexpected(CliError::other("cannot determine home/cache directory"));
  // The name becomes a file name: it must not reach another directory.
  if (auto ok = check_profile_name(profile); !ok) return std::unexpected(ok.error());
  return dirs->cache / (profile + ".token");
}

std::expected<std::optional<CachedToken>, CliError> load_cached_token(const std::string& profile) {
  auto path = token_path(profile);
  if (!path) return std::unexpected(path.error());
  if (auto safe = check_private_dir(path->parent_path()); !safe) {
    return std::unexpected(safe.error());
  }
  auto text = read_user_file(*path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<CachedToken>();
  auto token = parse_cached_token(**text);
  if (!token) return std::optional<CachedToken>();  // an unreadable cache is no cache
  return std::optional<CachedToken>(std::move(*token));
}

std::expected<void, CliError> save_cached_token(const std::string& profile,
                                                const CachedToken& token) {
  auto path = token_path(profile);
  if (!path) return std::unexpected(path.error());
  for (const auto* text : {&token.access_token, token.org_id ? &*token.org_id : nullptr,
                           token.scope ? &*token.scope : nullptr}) {
    if (text != nullptr && !is_valid_utf8(*text)) {
      return std::unexpected(CliError::other("cannot serialize token: a text is not valid UTF-8"));
    }
  }
  std::string text = render_cached_token(token);
  const fs::path dir = path->parent_path();
  if (auto made = create_private_dirs(dir); !made) {
    return std::unexpected(CliError::other(
        fmt::format("cannot write {}: {}", path->string(), made.error().message())));
  }
  if (auto safe = check_private_dir(dir); !safe) return safe;
  auto lock = UserFileLock::acquire(dir, TOKENS_LOCK, *path);
  if (!lock) return std::unexpected(lock.error());
  return write_file_atomic(*path, text, TOKEN_MODE, true);
}

std::expected<void, CliError> remove_cached_token(const std::string& profile) {
  auto path = token_path(profile);
  if (!path) return std::unexpected(path.error());
  const fs::path dir = path->parent_path();
  // No cache folder: nothing to remove, and nothing is created for it.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return {};
  if (auto safe = check_private_dir(dir); !safe) return safe;
  auto lock = UserFileLock::acquire(dir, TOKENS_LOCK, *path);
  if (!lock) return std::unexpected(lock.error());
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
    std::error_code ec(errno, std::system_category());
    return std::unexpected(
        CliError::other(fmt::format("cannot remove {}: {}", path->string(), ec.message())));
  }
  return {};
}

}  // namespace quorvanta
