// config.toml and credentials.toml: the TOML record rules, the fixed-layout
// writer, and the load/save operations.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config_files.hpp"
#include "platform/user_files/write_access.hpp"
#include "strict_json.hpp"
#include "text.hpp"
#include "token_cache.hpp"

namespace quorvanta {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view CONFIG_FILE = "config.toml";
constexpr std::string_view CREDENTIALS_FILE = CREDENTIALS_FILE_NAME;
constexpr unsigned CONFIG_MODE = 0644;
constexpr unsigned SECRET_MODE = 0600;

// ---- reading ------------------------------------------------------------------------

// A record rule broken at a place in the text (line 0: no place known).
struct TomlFailure {
  toml::source_position pos;
  std::string reason;
};

template <class T>
using Read = std::expected<T, TomlFailure>;

// Whether a reader's messages may quote the values of the file: never those
// of credentials.toml, whose values are secrets.
enum class Values : std::uint8_t { Shown, Hidden };

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

std::string_view line_of(std::string_view text, std::size_t line) {
  for (std::size_t n = 1; n < line; ++n) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  text = text.substr(0, text.find('\n'));
  if (text.ends_with('\r')) text.remove_suffix(1);
  return text;
}

// Every '...' span of a TOML reader's reason blanked out: the reader quotes
// pieces of the text ("saw 'x'", "'word' could not be interpreted").
std::string without_quoted_text(std::string_view reason) {
  std::string out;
  bool quoted = false;
  for (char c : reason) {
    if (c == '\'') {
      out += quoted ? "\u2026'" : "'";
      quoted = !quoted;
    } else if (!quoted) {
      out += c;
    }
  }
  return out;
}

// "TOML parse error at line L, column C", the offending line with a caret
// under the column, then the reason. With hidden values the line is left out.
std::string format_failure(std::string_view text, const TomlFailure& f, Values values) {
  if (f.pos.line == 0) return f.reason;
  if (values == Values::Hidden) {
    return fmt::format("TOML parse error at line {}, column {}\n{}", f.pos.line, f.pos.column,
                       f.reason);
  }
  std::string number = std::to_string(f.pos.line);
  std::string gutter(number.size(), ' ');
  std::size_t caret = f.pos.column > 0 ? f.pos.column - 1 : 0;
  return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}^\n{}",
                     f.pos.line, f.pos.column, gutter, number, line_of(text, f.pos.line), gutter,
                     std::string(caret, ' '), f.reason);
}

std::string describe_float(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string_view kind_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "datetime";
    case toml::node_type::none:
      break;
  }
  return "value";
}

// How a found value is named in "invalid type" reasons.
std::string describe(const toml::node& n, Values values) {
  // The kind of value alone: a secret typed unquoted reads as a number or a date.
  if (values == Values::Hidden) return std::string(kind_name(n.type()));
  if (const auto* i = n.as_integer()) return fmt::format("integer `{}`", i->get());
  if (const auto* f = n.as_floating_point()) {
    return fmt::format("float `{}`", describe_float(f->get()));
  }
  if (const auto* b = n.as_boolean()) return b->get() ? "boolean `true`" : "boolean `false`";
  if (const auto* s = n.as_string()) return "string " + strict_json::debug_quoted(s->get());
  if (n.is_date() || n.is_time() || n.is_date_time()) {
    std::ostringstream os;
    n.visit([&](const auto& v) { os << v; });
    return fmt::format("datetime `{}`", os.str());
  }
  return std::string(kind_name(n.type()));
}

TomlFailure invalid_type(const toml::node& n, std::string_view expected, Values values) {
  return {n.source().begin,
          fmt::format("invalid type: {}, expected {}", describe(n, values), expected)};
}

Read<toml::table> parse_toml(std::string_view text, Values values) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string reason(e.description());
    if (values == Values::Hidden) reason = without_quoted_text(reason);
    return std::unexpected(TomlFailure{e.source().begin, std::move(reason)});
  } catch (const std::exception& e) {
    return std::unexpected(TomlFailure{{}, e.what()});
  }
}

// A string value, or the "a string" type failure.
Read<std::string> string_value(const toml::node& n, Values values) {
  if (const auto* s = n.as_string()) return s->get();
  return std::unexpected(invalid_type(n, "a string", values));
}

// An optional string field of a table.
Read<std::optional<std::string>> optional_field(const toml::table& t, std::string_view key,
                                                Values values) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::optional<std::string>();
  auto s = string_value(*n, values);
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>(std::move(*s));
}

// ---- writing ------------------------------------------------------------------------

std::string toml_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (auto escape = common_escape(static_cast<unsigned char>(c)); !escape.empty()) {
      out += escape;
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

bool is_bare_key(std::string_view k) {
  if (k.empty()) return false;
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string toml_key(std::string_view k) {
  return is_bare_key(k) ? std::string(k) : toml_string(k);
}

// The fixed layout: key lines, and table headers after one empty line unless first.
class TomlWriter {
 public:
  void key_line(std::string_view key, std::string_view value) {
    out_ += fmt::format("{} = {}\n", key, toml_string(value));
  }
  void header(std::string_view table, std::optional<std::string_view> name = std::nullopt) {
    if (!out_.empty()) out_ += '\n';
    out_ += '[';
    out_ += table;
    if (name) {
      out_ += '.';
      out_ += toml_key(*name);
    }
    out_ += "]\n";
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// ---- config.toml ----------------------------------------------------------------------

using ProfileField = std::pair<std::string_view, std::optional<std::string> Profile::*>;

// The profile's keys in file order: the service URLs, then project and tenant.
// clang-format off
constexpr std::array PROFILE_FIELDS{
#define QUORVANTA_PROFILE_KEY(name, field, env, url) ProfileField{#field, &Profile::field},
    QUORVANTA_SERVICES(QUORVANTA_PROFILE_KEY)
#undef QUORVANTA_PROFILE_KEY
    ProfileField{"project", &Profile::project},
    ProfileField{"tenant_id", &Profile::tenant_id},
};
// clang-format on

Read<Profile> read_profile(const toml::node& node) {
  Profile profile;
  if (const auto* table = node.as_table()) {
    for (const auto& [key, member] : PROFILE_FIELDS) {
      auto value = optional_field(*table, key, Values::Shown);
      if (!value) return std::unexpected(value.error());
      profile.*member = std::move(*value);
    }
    return profile;
  }
  if (const auto* array = node.as_array()) {
    // By position: the first eleven elements are the fields; later ones are ignored.
    std::size_t n = std::min(array->size(), PROFILE_FIELDS.size());
    for (std::size_t i = 0; i < n; ++i) {
      auto value = string_value(*array->get(i), Values::Shown);
      if (!value) return std::unexpected(value.error());
      profile.*PROFILE_FIELDS[i].second = std::move(*value);
    }
    if (array->size() < PROFILE_FIELDS.size()) {
      return std::unexpected(
          TomlFailure{node.source().begin,
                      fmt::format("invalid length {}, expected struct Profile with 11 elements",
                                  array->size())});
    }
    return profile;
  }
  return std::unexpected(invalid_type(node, "struct Profile", Values::Shown));
}

Read<Config> read_config(const toml::table& root) {
  Config config;
  auto default_profile = optional_field(root, "default_profile", Values::Shown);
  if (!default_profile) return std::unexpected(default_profile.error());
  config.default_profile = std::move(*default_profile);

  if (const toml::node* node = root.get("profiles")) {
    const auto* profiles = node->as_table();
    if (profiles == nullptr) return std::unexpected(invalid_type(*node, "a map", Values::Shown));
    for (const auto& [name, value] : *profiles) {
      auto profile = read_profile(value);
      if (!profile) return std::unexpected(profile.error());
      config.profiles.emplace(std::string(name.str()), std::move(*profile));
    }
  }
  return config;
}

// ---- credentials.toml -------------------------------------------------------------------

enum class Variant : std::uint8_t { Oauth, ApiKey };

Read<Variant> read_kind(const toml::node& n) {
  const auto* s = n.as_string();
  if (s == nullptr) return std::unexpected(invalid_type(n, "variant identifier", Values::Hidden));
  if (s->get() == "oauth") return Variant::Oauth;
  if (s->get() == "api_key") return Variant::ApiKey;
  // The place alone: a secret pasted into the wrong line shows nowhere.
  return std::unexpected(
      TomlFailure{n.source().begin, "unknown variant, expected `oauth` or `api_key`"});
}

TomlFailure missing_field(const toml::node& at, std::string_view field) {
  return {at.source().begin, fmt::format("missing field `{}`", field)};
}

// Field names of each variant, in order; the leading ones are required.
struct VariantShape {
  std::array<std::string_view, 3> fields;
  std::size_t count;
  std::size_t required;
  std::string_view name;  // for length reasons
};
constexpr VariantShape OAUTH_SHAPE{
    {"client_id", "refresh_token", "org_id"}, 3, 2, "struct variant StoredCredential::Oauth"};
constexpr VariantShape API_KEY_SHAPE{
    {"client_id", "client_secret", ""}, 2, 2, "struct variant StoredCredential::ApiKey"};

StoredCredential make_credential(Variant v, std::array<std::optional<std::string>, 3>& f) {
  if (v == Variant::Oauth) {
    return OauthCredential{std::move(*f[0]), std::move(*f[1]), std::move(f[2])};
  }
  return ApiKeyCredential{std::move(*f[0]), std::move(*f[1])};
}

Read<StoredCredential> read_login(const toml::node& node) {
  std::array<std::optional<std::string>, 3> fields;
  if (const auto* table = node.as_table()) {
    const toml::node* kind_node = table->get("kind");
    if (kind_node == nullptr) return std::unexpected(missing_field(node, "kind"));
    auto kind = read_kind(*kind_node);
    if (!kind) return std::unexpected(kind.error());
    const VariantShape& shape = *kind == Variant::Oauth ? OAUTH_SHAPE : API_KEY_SHAPE;
    for (std::size_t i = 0; i < shape.count; ++i) {
      auto value = optional_field(*table, shape.fields[i], Values::Hidden);
      if (!value) return std::unexpected(value.error());
      fields[i] = std::move(*value);
    }
    for (std::size_t i = 0; i < shape.required; ++i) {
      if (!fields[i]) return std::unexpected(missing_field(node, shape.fields[i]));
    }
    return make_credential(*kind, fields);
  }
  if (const auto* array = node.as_array()) {
    // By position: the kind, then the variant's fields in order.
    if (array->empty()) return std::unexpected(missing_field(node, "kind"));
    auto kind = read_kind(*array->get(0));
    if (!kind) return std::unexpected(kind.error());
    const VariantShape& shape = *kind == Variant::Oauth ? OAUTH_SHAPE : API_KEY_SHAPE;
    std::size_t given = array->size() - 1;
    for (std::size_t i = 0; i < std::min(given, shape.count); ++i) {
      auto value = string_value(*array->get(i + 1), Values::Hidden);
      if (!value) return std::unexpected(value.error());
      fields[i] = std::move(*value);
    }
    if (given < shape.required || given > shape.count) {
      return std::unexpected(TomlFailure{
          node.source().begin, fmt::format("invalid length {}, expected {} with {} elements", given,
                                           shape.name, shape.count)});
    }
    return make_credential(*kind, fields);
  }
  return std::unexpected(
      invalid_type(node, "internally tagged enum StoredCredential", Values::Hidden));
}

Read<CredentialsFile> read_credentials(const toml::table& root) {
  CredentialsFile file;
  if (const toml::node* node = root.get("credentials")) {
    const auto* logins = node->as_table();
    if (logins == nullptr) return std::unexpected(invalid_type(*node, "a map", Values::Hidden));
    for (const auto& [name, value] : *logins) {
      auto login = read_login(value);
      if (!login) return std::unexpected(login.error());
      file.credentials.emplace(std::string(name.str()), std::move(*login));
    }
  }
  return file;
}

template <class Record>
std::expected<Record, std::string> parse_file(std::string_view text,
                                              Read<Record> (*read)(const toml::table&),
                                              Values values) {
  text = strip_bom(text);
  auto root = parse_toml(text, values);
  if (!root) return std::unexpected(format_failure(text, root.error(), values));
  auto record = read(*root);
  if (!record) return std::unexpected(format_failure(text, record.error(), values));
  return std::move(*record);
}

constexpr std::string_view CONFIG_LOCK = ".config.toml.lock";
constexpr std::string_view CREDENTIALS_LOCK = ".credentials.toml.lock";

std::expected<void, CliError> write_failure(const fs::path& path, const std::error_code& ec) {
  return std::unexpected(
      CliError::other(fmt::format("cannot write {}: {}", path.string(), ec.message())));
}

// The file's folder, made ready for a save: created (0700) when missing, and safe.
std::expected<void, CliError> prepare_folder(const fs::path& path) {
  if (auto made = create_private_dirs(path.parent_path()); !made) {
    if (auto unmade = platform::unmade_folder(path.parent_path(), made.error())) {
      return std::unexpected(CliError::other(std::move(*unmade)));
    }
    return write_failure(path, made.error());
  }
  return check_user_folder(path.parent_path());
}

// Writes a rendered file after making sure it will read back: every text in
// these files must be UTF-8. The caller holds the file's lock.
std::expected<void, CliError> write_text(const FileWay& way, const std::string& text,
                                         std::string_view what, unsigned mode, bool force_mode,
                                         Save how = Save::ByRename, const Remake& remake = {}) {
  if (!is_valid_utf8(text)) {
    return std::unexpected(
        CliError::other(fmt::format("cannot serialize {}: a text is not valid UTF-8", what)));
  }
  // A save killed before its rename left its temporary file, which may hold
  // secrets, beside the file it saved: through a link, the file judged.
  platform::remove_leftover_temporaries(way);
  return quorvanta::write_file_atomic(way, text, mode, force_mode, how, remake);
}

struct Paths {
  fs::path dir;
  fs::path file;
};

std::expected<Paths, CliError> paths_of(std::string_view name) {
  auto dir = config_dir();
  if (!dir) return std::unexpected(dir.error());
  fs::path file = *dir / name;
  return Paths{std::move(*dir), std::move(file)};
}

// A record file, read from its way: none reads as the empty record; a parse
// failure is "{invalid}{path}: {reason}", the reason's lines kept.
template <class Record>
std::expected<Record, CliError> read_record_file(
    const FileWay& way, std::expected<Record, std::string> (*parse)(std::string_view),
    std::string_view invalid) {
  auto text = quorvanta::read_user_file(way);
  if (!text) return std::unexpected(text.error());
  if (!*text) return Record{};
  auto record = parse(**text);
  if (!record) {
    return std::unexpected(CliError::other_multiline(
        fmt::format("{}{}: {}", invalid, way.path.string(), record.error())));
  }
  return std::move(*record);
}

std::expected<Config, CliError> read_config_file(const FileWay& way) {
  return read_record_file<Config>(way, &parse_config_toml, "invalid config ");
}

std::expected<CredentialsFile, CliError> read_credentials_file(const FileWay& way) {
  return read_record_file<CredentialsFile>(way, &parse_credentials_toml, "invalid ");
}

std::expected<void, CliError> write_config_file(const FileWay& way, const Config& config) {
  return write_text(way, render_config_toml(config), "config", CONFIG_MODE, false);
}

std::expected<void, CliError> write_credentials_file(const FileWay& way,
                                                     const CredentialsFile& file, Save how,
                                                     const Remake& remake) {
  return write_text(way, render_credentials_toml(file), "credentials", SECRET_MODE, true, how,
                    remake);
}

// The file's lock, on the lock file beside it and, for a file that several
// mounts share (a single file mounted into containers), on the file itself.
std::expected<UserFileLock, CliError> file_lock(const Paths& paths, std::string_view lock_name,
                                                platform::BoundedWait& wait) {
  auto lock = UserFileLock::acquire(paths.dir, lock_name, paths.file, wait,
                                    SharedRange{paths.file, FILE_LOCK_SLOT, {}});
  if (!lock) return std::unexpected(CliError::other(std::move(lock.error())));
  return std::move(*lock);
}

std::expected<UserFileLock, CliError> file_lock(const Paths& paths, std::string_view lock_name,
                                                std::chrono::milliseconds wait) {
  platform::BoundedWait waiting(wait, platform::file_subject(paths.file));
  return file_lock(paths, lock_name, waiting);
}

// Runs `body(way)` with the folder ready and the file's lock held, waiting
// for it at most `wait`; `way` is the file's, walked once the lock is held,
// which the body reads and saves.
template <class Body>
std::expected<void, CliError> locked(
    const Paths& paths, std::string_view lock_name, Body&& body,
    std::chrono::milliseconds wait = platform::USER_FILE_LOCK_WAIT) {
  if (auto ready = prepare_folder(paths.file); !ready) return ready;
  auto lock = file_lock(paths, lock_name, wait);
  if (!lock) return std::unexpected(lock.error());
  auto way = quorvanta::walk_user_file(paths.file);
  if (!way) return std::unexpected(way.error());
  return body(*way);
}

// Runs `body(way, how)`, a save of credentials.toml, with the folder ready
// and the file's lock held, waiting for it at most `wait`. Where another
// command may have a request out whose answer is to be stored in the file
// (its RequestMark is up, in this home or in any mount of the file), a
// rename would leave that answer to a file no folder names any more: the
// save then writes the file where it stands, as a container does, and
// renames only when no such request is out. Nothing waits for an answer.
// `own` is the mark of the request whose answer this save stores, taken down
// first; where the file is written where it stands anyway (mounted on its
// own), it stays up until the answer is stored.
template <class Body>
std::expected<void, CliError> locked_for_save(const Paths& paths, platform::RequestMark* own,
                                              std::chrono::milliseconds wait, Body&& body) {
  return locked(
      paths, CREDENTIALS_LOCK,
      [&](const FileWay& way) -> std::expected<void, CliError> {
        if (platform::written_where_it_stands(way)) return body(way, Save::WhereItStands);
        if (own != nullptr) own->release();
        // Looked for under the file's lock: a request that marks the file later
        // meets that lock before it sends, and then finds the file replaced.
        return body(way, platform::request_marked(way) ? Save::WhereItStands : Save::ByRename);
      },
      wait);
}

}  // namespace

// ---- config.toml ----------------------------------------------------------------------------

std::expected<Config, std::string> parse_config_toml(std::string_view text) {
  return parse_file<Config>(text, &read_config, Values::Shown);
}

std::string render_config_toml(const Config& config) {
  TomlWriter w;
  if (config.default_profile) w.key_line("default_profile", *config.default_profile);
  if (config.profiles.empty()) w.header("profiles");
  for (const auto& [name, profile] : config.profiles) {
    w.header("profiles", name);
    for (const auto& [key, member] : PROFILE_FIELDS) {
      if (const auto& value = profile.*member) w.key_line(key, *value);
    }
  }
  return w.take();
}

std::expected<Config, CliError> load_config() {
  auto paths = paths_of(CONFIG_FILE);
  if (!paths) return std::unexpected(paths.error());
  auto way = quorvanta::walk_user_file(paths->file);
  if (!way) return std::unexpected(way.error());
  return read_config_file(*way);
}

std::expected<void, CliError> update_config(
    const std::function<std::expected<void, CliError>(Config&)>& change) {
  auto paths = paths_of(CONFIG_FILE);
  if (!paths) return std::unexpected(paths.error());
  return locked(*paths, CONFIG_LOCK, [&](const FileWay& way) -> std::expected<void, CliError> {
    auto config = read_config_file(way);
    if (!config) return std::unexpected(config.error());
    if (auto changed = change(*config); !changed) return changed;
    return write_config_file(way, *config);
  });
}

// ---- credentials.toml -----------------------------------------------------------------------

std::expected<CredentialsFile, std::string> parse_credentials_toml(std::string_view text) {
  return parse_file<CredentialsFile>(text, &read_credentials, Values::Hidden);
}

std::string render_credentials_toml(const CredentialsFile& file) {
  TomlWriter w;
  if (file.credentials.empty()) w.header("credentials");
  for (const auto& [name, login] : file.credentials) {
    w.header("credentials", name);
    if (const auto* oauth = std::get_if<OauthCredential>(&login)) {
      w.key_line("kind", "oauth");
      w.key_line("client_id", oauth->client_id);
      w.key_line("refresh_token", oauth->refresh_token);
      if (oauth->org_id) w.key_line("org_id", *oauth->org_id);
    } else {
      const auto& key = std::get<ApiKeyCredential>(login);
      w.key_line("kind", "api_key");
      w.key_line("client_id", key.client_id);
      w.key_line("client_secret", key.client_secret);
    }
  }
  return w.take();
}

std::expected<FileWay, CliError> walk_credentials() {
  auto paths = paths_of(CREDENTIALS_FILE);
  if (!paths) return std::unexpected(paths.error());
  return quorvanta::walk_user_file(paths->file);
}

std::expected<CredentialsFile, CliError> load_credentials() {
  auto way = walk_credentials();
  if (!way) return std::unexpected(way.error());
  return read_credentials_file(*way);
}

std::expected<std::optional<StoredCredential>, CliError> get_credential(
    const std::string& profile) {
  auto file = load_credentials();
  if (!file) return std::unexpected(file.error());
  auto it = file->credentials.find(profile);
  if (it == file->credentials.end()) return std::optional<StoredCredential>();
  return std::optional<StoredCredential>(std::move(it->second));
}

std::expected<bool, CliError> update_credential(
    const TokenCacheLock& held, const std::function<bool(std::optional<StoredCredential>&)>& change,
    platform::RequestMark* own, std::chrono::milliseconds wait) {
  auto paths = paths_of(CREDENTIALS_FILE);
  if (!paths) return std::unexpected(paths.error());
  bool changed = false;
  auto done = locked_for_save(
      *paths, own, wait, [&](const FileWay& way, Save how) -> std::expected<void, CliError> {
        auto file = read_credentials_file(way);
        if (!file) return std::unexpected(file.error());
        const std::string& profile = held.profile();
        const auto login_in = [&](const CredentialsFile& in) {
          auto it = in.credentials.find(profile);
          return it == in.credentials.end() ? std::optional<StoredCredential>() : it->second;
        };
        // `change` made on the profile's login in `in`; false where it declines.
        const auto changed_in = [&](CredentialsFile& in) {
          std::optional<StoredCredential> login = login_in(in);
          if (!change(login)) return false;
          if (login) {
            in.credentials.insert_or_assign(profile, std::move(*login));
          } else {
            in.credentials.erase(profile);
          }
          return true;
        };
        if (!changed_in(*file)) return {};
        // Where another program writes the file during a save where it
        // stands (a user's copy of it), the change is made on what it wrote,
        // so that both are kept; where it cannot be, what it wrote is kept
        // and the failure names the login that was not stored.
        const std::optional<StoredCredential> wanted = login_in(*file);
        const Remake remake =
            [&](std::string_view now) -> std::expected<std::optional<std::string>, std::string> {
          std::expected<CredentialsFile, std::string> other = std::unexpected(std::string());
          if (is_valid_utf8(now)) other = parse_credentials_toml(now);
          if (!other) {
            return std::unexpected(
                fmt::format("the login of profile '{}' was not {}, as that text does not parse",
                            profile, wanted ? "stored" : "removed"));
          }
          if (changed_in(*other)) return render_credentials_toml(*other);
          if (login_in(*other) == wanted) return std::nullopt;
          return std::unexpected(
              fmt::format("the login of profile '{}' was not stored, as that text holds another "
                          "login of that profile",
                          profile));
        };
        if (auto saved = write_credentials_file(way, *file, how, remake); !saved) return saved;
        changed = true;
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return changed;
}

std::expected<void, Unwritable> check_credentials_owned(const FileWay& credentials) {
  const uid_t me = platform::current_user();
  auto at_end = platform::what_stands_at_end(credentials);
  if (me == 0 || !at_end || !S_ISREG(at_end->st_mode) || at_end->st_uid == me) return {};
  const struct stat& st = *at_end;
  const std::string path = credentials.path.string();
  if (credentials.linked()) {
    // Root's file is read through a link, never written: a provisioned,
    // read-only login. Another user's is refused before it is read.
    const std::string owner = st.st_uid == 0 ? "root's" : fmt::format("uid {}'s", st.st_uid);
    return std::unexpected(Unwritable{
        CliError::other(fmt::format("cannot write {}: it links to {}, which is {} and read-only "
                                    "to the current user (uid {})",
                                    path, credentials.file.string(), owner, me)),
        st.st_uid == 0
            ? fmt::format("copy {} into a file of your own in place of the link, or use an API "
                          "key (`quorvanta auth login --with-token`) for a read-only setup",
                          credentials.file.string())
            : "remove the link"});
  }
  const std::string owner = st.st_uid == 0 ? "root" : fmt::format("uid {}", st.st_uid);
  return std::unexpected(Unwritable{
      CliError::other(fmt::format("cannot write {}: it belongs to {}, not to the current user "
                                  "(uid {})",
                                  path, owner, me)),
      fmt::format("make it yours (`sudo chown $USER {}`)", sh_quote(path))});
}

std::expected<void, CliError> check_credentials_access(const FileWay& credentials) {
  auto paths = paths_of(CREDENTIALS_FILE);
  if (!paths) return std::unexpected(paths.error());
  // A save replaces the file, or, while another command's request is out,
  // writes it where it stands: it must be open for writing either way.
  if (auto file = quorvanta::check_writable(credentials, true); !file) return file;
  // The save takes the file's lock first.
  return quorvanta::check_lock_writable(paths->dir / CREDENTIALS_LOCK);
}

std::expected<void, CliError> check_credentials_writable(const FileWay& credentials) {
  auto paths = paths_of(CREDENTIALS_FILE);
  if (!paths) return std::unexpected(paths.error());
  if (auto safe = check_user_folder(paths->dir); !safe) return safe;
  if (auto lock = UserFileLock::check(paths->dir, CREDENTIALS_LOCK, paths->file); !lock) {
    return std::unexpected(CliError::other(std::move(lock.error())));
  }
  return quorvanta::check_replaceable(credentials);
}

std::expected<platform::RequestMark, CliError> mark_credentials_for_request() {
  auto paths = paths_of(CREDENTIALS_FILE);
  if (!paths) return std::unexpected(paths.error());
  // One wait for both, told once.
  platform::BoundedWait wait(platform::USER_FILE_LOCK_WAIT, platform::file_subject(paths->file));
  auto mark = platform::RequestMark::take(paths->file, wait);
  if (!mark) return std::unexpected(CliError::other(std::move(mark.error())));
  // Taken and let go: a save under way finishes first, and a save after
  // this moment sees the mark.
  if (auto lock = file_lock(*paths, CREDENTIALS_LOCK, wait); !lock) {
    return std::unexpected(lock.error());
  }
  return std::move(*mark);
}

std::expected<bool, CliError> save_cached_token_for_login(
    const TokenCacheLock& held, const std::function<bool(const StoredCredential&)>& belongs,
    const CachedToken& token, std::optional<CliError>* save_failure) {
  // The login is looked at under the profile's session lock alone: every
  // change of a profile's login is made under it (in every mount of the
  // file too), so it cannot change meanwhile, and the cache waits for no
  // other command's save.
  auto file = load_credentials();
  if (!file) return std::unexpected(file.error());
  auto it = file->credentials.find(held.profile());
  if (it == file->credentials.end() || !belongs(it->second)) return false;
  if (auto written = save_cached_token(held, token); !written) {
    if (save_failure == nullptr) return std::unexpected(std::move(written.error()));
    *save_failure = std::move(written.error());
  }
  return true;
}

}  // namespace quorvanta
