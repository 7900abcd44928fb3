#pragma once

// `git`: registering this program as git's credential helper for the
// platform's git service (`setup`), cloning a workspace by name (`clone`),
// and answering git's credential requests (`credential-helper`).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cli/git_cmd.hpp"
#include "context.hpp"
#include "error.hpp"

namespace quorvanta {

boost::asio::awaitable<std::expected<void, CliError>> run_git_command(cli::GitCmd cmd,
                                                                      const Context& ctx);

// The `credential-helper` branch: git's request on standard input, the
// answer on standard output.
boost::asio::awaitable<std::expected<void, CliError>> git_credential_helper(
    const Context& ctx, cli::CredentialHelper cmd);

// ---- the helper registration -----------------------------------------------------

// `text` as one word for a POSIX shell: unchanged when it is non-empty and
// made only of [A-Za-z0-9_./:@%+=,-], else in single quotes (a quote inside
// as '\''). Git runs a "!" helper through the shell, so an unquoted blank or
// metacharacter would split the command or run something else.
std::string shell_word(std::string_view text);

// "!{program} git credential-helper --profile {profile}", each inserted as a
// shell word; the program is `executable` when it is known and valid UTF-8,
// else the bare name "quorvanta".
std::string helper_command(const std::optional<std::string>& executable, std::string_view profile);
// The same for the running executable and the Context's profile.
std::string credential_helper_command(const Context& ctx);

// Whether a workspace's clone URL begins "http://" or "https://" (lower
// case) and names a host, the only kind `git clone` is handed. Nothing else
// of it is judged: git takes URLs a strict parser refuses ("[", "|", a bare
// "%"), and it comes after "--", where no option can stand.
bool is_http_clone_url(std::string_view url);

// Whether an element of the repository list is the wanted workspace: its
// "name" is `name` and, when an organization is given, its "full_name" is
// "{org}/{name}".
bool workspace_matches(const nlohmann::json& item, std::string_view name,
                       const std::optional<std::string>& org);

// Whether the token's "scope" claim holds "git:read", "git:write" or
// "git:manage" as one of its white-space separated words.
bool token_has_git_scope(const std::string& token);

// ---- the credential protocol ------------------------------------------------------

// The key=value lines of one request, in input order; duplicates are kept.
struct CredentialRequest {
  std::vector<std::pair<std::string, std::string>> pairs;

  // The value of the first pair with exactly this key.
  const std::string* find(std::string_view key) const;
};

// Lines end at LF (a CR right before it goes too); the first empty line ends
// the request; a line without "=" is skipped.
CredentialRequest parse_credential_request(std::string_view text);
// One line split at its first "="; none without one.
std::optional<std::pair<std::string, std::string>> split_credential_line(std::string_view line);
// Whether the request's protocol is the git URL's scheme (exactly) and its
// host the URL's host[:port] (ignoring ASCII case).
bool request_matches_git_host(const CredentialRequest& request, std::string_view git_url);
// The token's "org_slug" claim when it is a string.
std::optional<std::string> token_org_slug(const std::string& token);
// The first segment of a request path once percent-escapes are decoded,
// leading "/" ignored; none when empty.
std::optional<std::string> path_org_segment(std::string_view path);
// Whether the request path, percent-escapes decoded, holds a "." or ".."
// segment.
bool path_has_dot_segment(std::string_view path);

}  // namespace quorvanta
