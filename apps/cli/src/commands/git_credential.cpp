// The hidden `git credential-helper <operation>`: git's credential protocol
// on standard input and output, answering for the platform's git service only.

#include <fmt/format.h>

#include "auth/claims.hpp"
#include "auth/session_store.hpp"
#include "auth/token_provider.hpp"
#include "commands/git.hpp"
#include "commands/handler.hpp"
#include "http/encoding.hpp"
#include "output.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "text.hpp"

namespace quorvanta {

namespace {

// git reads the answer line by line: a token holding a line end or NUL would
// add lines of its own (a second username, a url=...) to what git believes.
bool fits_one_protocol_line(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A request is a handful of short lines; anything near this is not git.
constexpr std::size_t MAX_REQUEST_BYTES = 1024 * 1024;

boost::asio::awaitable<std::expected<std::string, std::string>> read_request_text() {
  auto text =
      co_await platform::run_blocking([] { return platform::read_all_stdin(MAX_REQUEST_BYTES); });
  if (text && text->size() > MAX_REQUEST_BYTES) {
    co_return std::unexpected(std::string("larger than 1 MiB"));
  }
  if (text && !is_valid_utf8(*text)) {
    co_return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  co_return text;
}

}  // namespace

namespace {

// git erases a credential the server refused. When it is the profile's cached
// token, the token goes, so that the next "get" obtains a new one instead of
// handing git the refused one for the rest of its stated lifetime. Nothing is
// written, and nothing fails: the next "get" reports what is wrong.
Task forget_refused_token(const Context& ctx, const std::string& text) {
  const CredentialRequest request = parse_credential_request(text);
  if (!request_matches_git_host(request, ctx.urls.git)) co_return Result{};
  const std::string* password = request.find("password");
  if (password == nullptr) co_return Result{};
  auto forget = drop_refused_token(*ctx.tokens, *password);
  (void)co_await std::move(forget);
  co_return Result{};
}

}  // namespace

const std::string* CredentialRequest::find(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    if (k == key) return &v;
  }
  return nullptr;
}

std::optional<std::pair<std::string, std::string>> split_credential_line(std::string_view line) {
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))};
}

CredentialRequest parse_credential_request(std::string_view text) {
  CredentialRequest request;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) break;
    if (auto pair = split_credential_line(line)) request.pairs.push_back(std::move(*pair));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return request;
}

bool request_matches_git_host(const CredentialRequest& request, std::string_view git_url) {
  std::string_view scheme = "https";
  std::string_view host = git_url;
  if (auto sep = git_url.find("://"); sep != std::string_view::npos) {
    scheme = git_url.substr(0, sep);
    host = git_url.substr(sep + 3);
  }
  while (host.ends_with('/')) host.remove_suffix(1);

  const std::string* protocol = request.find("protocol");
  if (protocol == nullptr || *protocol != scheme) return false;
  const std::string* requested_host = request.find("host");
  return requested_host != nullptr && equals_ignoring_ascii_case(*requested_host, host);
}

std::optional<std::string> token_org_slug(const std::string& token) {
  return token_string_claim(token, "org_slug");
}

std::optional<std::string> path_org_segment(std::string_view path) {
  // The server decodes the path before it looks the repository up, so the
  // segment compared is the decoded one.
  const std::string decoded = http::percent_decode(path);
  std::string_view rest = decoded;
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::string_view segment = rest.substr(0, rest.find('/'));
  if (segment.empty()) return std::nullopt;
  return std::string(segment);
}

bool path_has_dot_segment(std::string_view path) {
  const std::string decoded = http::percent_decode(path);
  std::string_view rest = decoded;
  for (;;) {
    auto slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  }
}

Task git_credential_helper(const Context& ctx, cli::CredentialHelper cmd) {
  // Read first, whatever the operation: git writes the whole request and
  // must never block on a pipe nobody reads.
  auto text = co_await read_request_text();
  if (!text) {
    co_return std::unexpected(
        CliError::other(fmt::format("cannot read credential request: {}", text.error())));
  }
  if (cmd.operation == "erase") co_return co_await forget_refused_token(ctx, *text);
  // store concerns helpers that keep passwords; we keep none.
  if (cmd.operation != "get") co_return Result{};

  const CredentialRequest request = parse_credential_request(*text);
  if (!request_matches_git_host(request, ctx.urls.git)) co_return Result{};

  // A path that climbs out of its first segment names some other
  // organization's repository once the server resolves it: no token for it,
  // and no other helper either.
  const std::string* path = request.find("path");
  if (path != nullptr && path_has_dot_segment(*path)) {
    write_stderr("quorvanta: refusing a repository path with dot segments\n");
    write_stdout("quit=1\n");
    co_return Result{};
  }

  auto token = co_await ensure_access_token(*ctx.tokens);
  if (!token) co_return std::unexpected(token.error());

  const std::optional<std::string> slug = token_org_slug(*token);
  const std::optional<std::string> segment =
      path != nullptr ? path_org_segment(*path) : std::nullopt;
  if (slug && segment && *segment != *slug) {
    write_stderr(escape_line(fmt::format(
                     "quorvanta: repo belongs to org '{}' but your active org is '{}' \u2014 run "
                     "`quorvanta org switch` first",
                     *segment, *slug)) +
                 "\n");
    // quit=1 stops git from offering the request to any other helper.
    write_stdout("quit=1\n");
    co_return Result{};
  }

  if (!fits_one_protocol_line(*token)) {
    co_return std::unexpected(CliError::other(
        "the access token holds a line break or NUL character; it cannot be handed to git"));
  }
  write_stdout(fmt::format("username=x-access-token\npassword={}\n", *token));
  co_return Result{};
}

}  // namespace quorvanta
