#include "commands/git.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "auth/claims.hpp"
#include "auth/token_provider.hpp"
#include "commands/handler.hpp"
#include "config.hpp"
#include "config_files.hpp"
#include "http/encoding.hpp"
#include "output.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "services/build.hpp"
#include "text.hpp"

namespace quorvanta {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 3> GIT_SCOPES = {"git:read", "git:write", "git:manage"};

bool is_shell_safe(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("_./:@%+=,-").find(c) != std::string_view::npos;
}

std::string helper_key(const std::string& git_url) {
  return fmt::format("credential.{}.helper", git_url);
}
std::string use_http_path_key(const std::string& git_url) {
  return fmt::format("credential.{}.useHttpPath", git_url);
}

// Runs git with our streams and waits for it. Not a coroutine itself: the
// arguments move straight into the blocking work.
boost::asio::awaitable<std::expected<platform::ChildExit, platform::RunFailure>> run_git(
    std::vector<std::string> args) {
  return platform::run_blocking(
      [args = std::move(args)] { return platform::run_inherited("git", args); });
}

// Where a git was found on PATH but would not run, its path tells the user
// which one it was.
CliError cannot_run_git(const platform::RunFailure& failure) {
  const std::string what = failure.file.empty() ? "git" : failure.file;
  return CliError::other(fmt::format("cannot run {}: {}", what, failure.reason));
}

// ---- the registration that `git setup` writes ----------------------------------------

// git config's answers are a few lines; a file that makes them larger is not
// ours to read whole.
constexpr std::size_t GIT_OUTPUT_MAX = 1024 * 1024;
// `git config` ends with this code when another git holds the file's lock
// ("could not lock config file"). Another git's write takes milliseconds, so
// a setup tries again for a short while before it gives up.
constexpr int GIT_CONFIG_LOCKED = 255;
constexpr auto GIT_LOCK_WAIT = std::chrono::seconds(3);
constexpr auto GIT_LOCK_FIRST_PAUSE = std::chrono::milliseconds(10);
constexpr auto GIT_LOCK_LONGEST_PAUSE = std::chrono::milliseconds(200);
// Our own lock, which setups of one user take in turn: each finds what the
// one before it wrote, so parallel setups leave one registration. Every
// setup holds it for a few `git config` runs.
constexpr std::string_view SETUP_LOCK_NAME = "git-setup.lock";
constexpr auto SETUP_LOCK_WAIT = std::chrono::seconds(30);

CliError config_failed(const std::string& scope, const std::string& key,
                       const platform::ChildExit& exit) {
  return CliError::other(
      fmt::format("`git config {} {}` failed (exit {})", scope, key, exit.describe()));
}

// One `git config` run in `scope`; git's own messages pass on to standard
// error, as when git shares our streams.
std::expected<platform::ChildOutput, CliError> git_config(const std::string& scope,
                                                          std::vector<std::string> args,
                                                          bool show_messages = true) {
  args.insert(args.begin(), {"config", scope});
  auto run = platform::run_captured("git", args, GIT_OUTPUT_MAX);
  if (!run) return std::unexpected(cannot_run_git(run.error()));
  if (show_messages) write_stderr(run->err);
  return std::move(*run);
}

// Every value of `key` in the scope's file, in the file's order.
std::expected<std::vector<std::string>, CliError> config_values(const std::string& scope,
                                                                const std::string& key) {
  auto run = git_config(scope, {"-z", "--get-all", key});
  if (!run) return std::unexpected(run.error());
  // 1: the key is not set (an invalid key fails again when it is written).
  if (run->exit.code == 1) return std::vector<std::string>{};
  if (!run->exit.success()) return std::unexpected(config_failed(scope, key, run->exit));
  std::vector<std::string> values;
  std::string_view rest = run->out;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    values.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return values;
}

// One write, tried again while another git holds the file's lock; the
// messages of the tries that are repeated are not shown.
std::expected<void, CliError> write_config(const std::string& scope,
                                           const std::vector<std::string>& args) {
  const auto deadline = std::chrono::steady_clock::now() + GIT_LOCK_WAIT;
  auto pause = GIT_LOCK_FIRST_PAUSE;
  for (;;) {
    auto run = git_config(scope, args, false);
    if (!run) return std::unexpected(run.error());
    if (run->exit.code == GIT_CONFIG_LOCKED && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, GIT_LOCK_LONGEST_PAUSE);
      continue;
    }
    write_stderr(run->err);
    if (!run->exit.success()) return std::unexpected(config_failed(scope, args.at(1), run->exit));
    return {};
  }
}

struct Registration {
  std::vector<std::string> helpers;        // of the helper key, in order
  std::vector<std::string> use_http_path;  // of the useHttpPath key
};

std::expected<Registration, CliError> read_registration(const std::string& scope,
                                                        const std::string& git_url) {
  auto helpers = config_values(scope, helper_key(git_url));
  if (!helpers) return std::unexpected(helpers.error());
  auto use_http_path = config_values(scope, use_http_path_key(git_url));
  if (!use_http_path) return std::unexpected(use_http_path.error());
  return Registration{std::move(*helpers), std::move(*use_http_path)};
}

// The `git config` writes that turn `found` into the registration: an empty
// helper, then ours, and useHttpPath. The empty helper first makes git
// forget every helper configured before ours for this URL: a general `store`
// would otherwise be handed our token and serve it after it expired, and
// another profile's registration would answer first.
//
// Each write is one atomic replacement of the file, and git reads the file
// whole, so a git running meanwhile sees each step. Where the file already
// starts with the one empty helper, ours replaces whatever helpers follow it
// in one write, and the URL never lacks a helper. Every write leaves the same
// result when repeated.
std::vector<std::vector<std::string>> registration_writes(const Registration& found,
                                                          const std::string& git_url,
                                                          const std::string& helper) {
  std::vector<std::vector<std::string>> writes;
  const std::string key = helper_key(git_url);
  if (found.helpers != std::vector<std::string>{"", helper}) {
    const bool one_reset_first = !found.helpers.empty() && found.helpers.front().empty() &&
                                 std::count(found.helpers.begin(), found.helpers.end(), "") == 1;
    if (!one_reset_first) writes.push_back({"--replace-all", key, ""});
    // Every value with a character in it, that is every helper but the
    // empty one, becomes ours; with none, ours is added after it.
    writes.push_back({"--replace-all", key, helper, "."});
  }
  if (found.use_http_path != std::vector<std::string>{"true"}) {
    writes.push_back({"--replace-all", use_http_path_key(git_url), "true"});
  }
  return writes;
}

// Our lock, or none when the config folder cannot hold it (a read-only
// mount, no permission): git's own file may still be writable, and the
// check of what is in place and the repeatable writes keep a lone setup safe.
// A lock that another setup holds is waited for.
std::expected<std::optional<UserFileLock>, CliError> lock_setup() {
  auto dir = config_dir();
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path path = *dir / SETUP_LOCK_NAME;
  if (auto made = create_private_dirs(*dir); !made) {
    if (is_write_refusal(made.error())) return std::nullopt;
    return std::unexpected(
        CliError::other(fmt::format("cannot write {}: {}", path.string(), made.error().message())));
  }
  if (auto safe = check_user_folder(*dir); !safe) return std::unexpected(safe.error());
  if (write_refused(path)) return std::nullopt;
  auto lock = UserFileLock::acquire(*dir, SETUP_LOCK_NAME, path, SETUP_LOCK_WAIT);
  if (!lock) return std::unexpected(CliError::other(std::move(lock.error())));
  return std::optional<UserFileLock>(std::move(*lock));
}

// Registers `helper` for `git_url` in the scope's configuration. A
// registration already in place is left as it is, file untouched; otherwise
// it is read again and written under our lock (where one can be made). Blocks.
std::expected<void, CliError> register_helper(const std::string& scope, const std::string& git_url,
                                              const std::string& helper) {
  auto found = read_registration(scope, git_url);
  if (!found) return std::unexpected(found.error());
  if (registration_writes(*found, git_url, helper).empty()) return {};

  auto lock = lock_setup();
  if (!lock) return std::unexpected(lock.error());
  found = read_registration(scope, git_url);
  if (!found) return std::unexpected(found.error());
  for (const auto& write : registration_writes(*found, git_url, helper)) {
    if (auto written = write_config(scope, write); !written) return written;
  }
  return {};
}

// The words of `text` split at runs of Unicode white space.
std::vector<std::string_view> unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) words.push_back(text.substr(start, end - start));
  };
  while (i < text.size()) {
    Utf8Char c = next_utf8_char(text, i);
    if (c.valid && is_unicode_space(c.cp)) {
      flush(i);
      start = i + c.len;
    }
    i += c.len;
  }
  flush(text.size());
  return words;
}

// At most one note on whether the stored login can serve git.
boost::asio::awaitable<std::optional<std::string>> session_note(const Context& ctx) {
  auto credential = get_credential(ctx.tokens->profile);
  if (!credential || !*credential) {
    co_return "not logged in \u2014 run `quorvanta auth login` before cloning";
  }
  auto token = co_await ensure_access_token(*ctx.tokens);
  if (!token) {
    co_return escape_controls(fmt::format("could not verify session: {}", token.error().display()));
  }
  if (!token_has_git_scope(*token)) {
    co_return "your session has no git scope (it predates git support) \u2014 run `quorvanta "
              "auth login` again";
  }
  co_return std::nullopt;
}

Task git_setup(const Context& ctx, cli::SetupArgs args) {
  const std::string git_url = ctx.urls.git;
  const std::string helper = credential_helper_command(ctx);
  const std::string scope = args.local ? "--local" : "--global";

  auto job = platform::run_blocking(
      [scope, git_url, helper] { return register_helper(scope, git_url, helper); });
  auto registered = co_await std::move(job);
  if (!registered) co_return std::unexpected(registered.error());

  std::vector<std::string> notes;
  if (auto note = co_await session_note(ctx)) notes.push_back(std::move(*note));

  render_value(ctx.output, json{{"helper", helper},
                                {"host", git_url},
                                {"scope", std::string(args.local ? "local" : "global")}});
  print_footer(ctx.quiet, fmt::format("git credential helper registered for {}", git_url),
               {fmt::format("git clone {}/<org>/<repo>.git", git_url)}, notes);
  co_return Result{};
}

Task git_clone(const Context& ctx, cli::CloneArgs args) {
  std::optional<std::string> org;
  std::string name = args.repo;
  if (auto slash = args.repo.find('/'); slash != std::string::npos) {
    org = args.repo.substr(0, slash);
    name = args.repo.substr(slash + 1);
  }

  const ApiClient build = ctx.api(ctx.urls.build);
  auto repos = co_await services::list_repos(build, std::nullopt);
  if (!repos) co_return std::unexpected(repos.error());

  const json* found = nullptr;
  if (repos->is_array()) {
    for (const json& item : *repos) {
      if (workspace_matches(item, name, org)) {
        found = &item;
        break;
      }
    }
  }
  if (found == nullptr) {
    co_return std::unexpected(CliError::other(fmt::format(
        "workspace '{}' not found in the active org \u2014 list with `quorvanta workspace list`{}",
        args.repo, org ? " (other orgs need `quorvanta org switch` first)" : "")));
  }
  auto clone_url = found->find("clone_url");
  if (clone_url == found->end() || !clone_url->is_string()) {
    co_return std::unexpected(CliError::other("workspace has no clone_url"));
  }

  const std::string& url = clone_url->get_ref<const std::string&>();
  if (!is_http_clone_url(url)) {
    co_return std::unexpected(
        CliError::other(fmt::format("workspace clone_url '{}' is not an http:// or https:// URL",
                                    http::redact_url_credentials(url))));
  }

  const std::string& git_url = ctx.urls.git;
  // The empty helper ahead of ours sets aside the helpers the user's
  // configuration names, as `git setup` does.
  std::vector<std::string> git_args = {
      "-c",    fmt::format("{}=", helper_key(git_url)),
      "-c",    fmt::format("{}={}", helper_key(git_url), credential_helper_command(ctx)),
      "-c",    fmt::format("{}=true", use_http_path_key(git_url)),
      "clone",
  };
  if (args.depth) {
    git_args.emplace_back("--depth");
    git_args.push_back(std::to_string(*args.depth));
  }
  // Neither the server's URL nor the user's directory may be read as an option.
  git_args.emplace_back("--");
  git_args.push_back(url);
  if (args.dir) git_args.push_back(*args.dir);

  auto exit = co_await run_git(std::move(git_args));
  if (!exit) co_return std::unexpected(cannot_run_git(exit.error()));
  if (!exit->success()) {
    co_return std::unexpected(
        CliError::other(fmt::format("git clone failed (exit {})", exit->describe())));
  }

  // The directory we name is the one asked for, or the workspace's name.
  const std::string dir = args.dir.value_or(name);
  auto full_name = found->find("full_name");
  const std::string label = full_name != found->end() && full_name->is_string()
                                ? escape_controls(full_name->get<std::string>())
                                : args.repo;
  print_footer(ctx.quiet, fmt::format("cloned {} into {}", label, dir), {fmt::format("cd {}", dir)},
               {});
  co_return Result{};
}

}  // namespace

std::string shell_word(std::string_view text) {
  if (!text.empty() && std::all_of(text.begin(), text.end(), is_shell_safe)) {
    return std::string(text);
  }
  return sh_quote(text);
}

std::string helper_command(const std::optional<std::string>& executable, std::string_view profile) {
  const std::string_view program =
      executable && is_valid_utf8(*executable) ? std::string_view(*executable) : "quorvanta";
  return fmt::format("!{} git credential-helper --profile {}", shell_word(program),
                     shell_word(profile));
}

std::string credential_helper_command(const Context& ctx) {
  return helper_command(platform::executable_path(), ctx.profile);
}

bool is_http_clone_url(std::string_view url) {
  // Lower case only: git hands any other spelling to a remote helper
  // program named after the scheme.
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  if (host.starts_with('[')) {
    // An IPv6 address: what stands between the brackets.
    const auto close = host.find(']');
    return close != std::string_view::npos && close > 1;
  }
  return !host.empty() && !host.starts_with(':');
}

bool workspace_matches(const json& item, std::string_view name,
                       const std::optional<std::string>& org) {
  if (!item.is_object()) return false;
  auto item_name = item.find("name");
  if (item_name == item.end() || !item_name->is_string() ||
      item_name->get_ref<const std::string&>() != name) {
    return false;
  }
  if (!org) return true;
  auto full_name = item.find("full_name");
  return full_name != item.end() && full_name->is_string() &&
         full_name->get_ref<const std::string&>() == fmt::format("{}/{}", *org, name);
}

bool token_has_git_scope(const std::string& token) {
  auto scope = token_string_claim(token, "scope");
  if (!scope) return false;
  for (std::string_view word : unicode_words(*scope)) {
    if (std::find(GIT_SCOPES.begin(), GIT_SCOPES.end(), word) != GIT_SCOPES.end()) return true;
  }
  return false;
}

boost::asio::awaitable<Result> run_git_command(cli::GitCmd cmd, const Context& ctx) {
  co_return co_await std::visit(
      Overloaded{
          [&](cli::SetupArgs& args) { return git_setup(ctx, std::move(args)); },
          [&](cli::CloneArgs& args) { return git_clone(ctx, std::move(args)); },
          [&](cli::CredentialHelper& args) { return git_credential_helper(ctx, std::move(args)); },
      },
      cmd);
}

}  // namespace quorvanta
