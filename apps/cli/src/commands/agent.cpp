/*
 * Runs the `agent` command: a lobby proxy that relays messages, a one-shot send, and group
 * management against the lobby service. run_agent_command visits the parsed AgentCmd variant and
 * hands each alternative to a coroutine. Proxy and send build a token source that fetches the
 * agent's access token on each call and pass it to the lobby layer, while every group subcommand
 * shares one ApiClient aimed at the lobby URL. Each path returns the first error it meets and
 * otherwise prints through the shared Context's format and quiet settings.
 */
#include "commands/agent.hpp"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/request.hpp"
#include "commands/handler.hpp"
#include "lobby/protocol.hpp"
#include "lobby/session.hpp"
#include "output.hpp"
#include "services/lobby.hpp"

namespace quorvanta {

namespace {

using nlohmann::json;

// Columns for group answers; the second string of each pair is the JSON key read from each row.
constexpr std::array<Column, 3> GROUP_COLUMNS{{
    {"GROUP ID", "group_id"},
    {"AGENTS", "agents"},
    {"DEFAULT", "default_agent"},
}};

// Used only by group_linkable, whose answer carries names, member counts and a bound flag.
constexpr std::array<Column, 4> LINKABLE_GROUP_COLUMNS{{
    {"GROUP ID", "group_id"},
    {"NAME", "name"},
    {"MEMBERS", "member_count"},
    {"BOUND", "already_bound"},
}};

// A forward time-out beyond any real wait is held at about thirty years, so
// that the millisecond arithmetic below it cannot overflow.
std::chrono::seconds forward_timeout(std::uint64_t seconds) {
  // Example: a requested 5'000'000'000 seconds becomes 1'000'000'000; the cap also keeps the cast
  // to int64 in range.
  constexpr std::uint64_t LONGEST = 1'000'000'000;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min(seconds, LONGEST)));
}

// --reply wins when both --reply and --forward are set; with neither, the proxy echoes. Only
// forward mode needs an HTTP client, and failing to create one ends the command before any
// connection.
std::expected<lobby::ReplyMode, CliError> reply_mode(const cli::ProxyArgs& args) {
  if (args.reply) return lobby::Reply{*args.reply};
  if (args.forward) {
    auto client = http::HttpClient::create(http::plain_settings());
    if (!client) return std::unexpected(CliError::other(client.error()));
    return lobby::Forward{*args.forward, forward_timeout(args.forward_timeout), *client};
  }
  return lobby::Echo{};
}

// The agent's token, obtained afresh at each call the way the command line says.
lobby::TokenSource token_source(const Context& ctx, lobby::AgentCredentials credentials) {
  // Captures ctx by reference, so the returned source must not outlive the Context.
  return [&ctx, credentials = std::move(credentials)] {
    return lobby::agent_access_token(credentials, ctx.tokens, ctx.urls.identity, ctx.http);
  };
}

lobby::ProxyOptions proxy_options(const cli::ProxyArgs& args) {
  return {args.name, args.lobby_url, args.stream, args.stream_delay_ms};
}

// Consumes args; agent_send saves the conversation id before calling this, because the moved-from
// string cannot be used for the confirmation.
lobby::SendOptions send_options(cli::SendArgs&& args) {
  return {std::move(args.name), std::move(args.lobby_url), std::move(args.conversation),
          std::move(args.body), std::move(args.attachment_ids)};
}

// The proxy's lines go to standard error; --quiet leaves only the lobby's
// problems there.
class ProxyConsole final : public lobby::Console {
 public:
  explicit ProxyConsole(bool quiet) : quiet_(quiet) {}
  // Report lines are informational and dropped under quiet; warn lines always print.
  void report(std::string_view line) const override {
    if (!quiet_) warn(line);
  }
  void warn(std::string_view line) const override { write_stderr(fmt::format("{}\n", line)); }

 private:
  bool quiet_;
};

Task agent_proxy(const Context& ctx, cli::ProxyArgs args) {
  // The name is checked before any HTTP client or token source is set up.
  if (!lobby::is_valid_agent_name(args.name)) {
    co_return std::unexpected(CliError::other(std::string(lobby::INVALID_AGENT_NAME)));
  }
  auto mode = reply_mode(args);
  if (!mode) co_return std::unexpected(mode.error());
  const bool quiet = ctx.quiet;
  const ProxyConsole console(quiet);
  if (!quiet) write_stderr(fmt::format("connecting to {} …\n", args.lobby_url));
  const lobby::ProxyOptions options = proxy_options(args);
  const lobby::TokenSource tokens =
      token_source(ctx, {args.use_login, std::move(args.client_id), std::move(args.client_secret)});
  // Suspends until the proxy stops; console and tokens live in this frame for that whole time, and
  // the token source reaches back into ctx.
  auto ran = co_await lobby::run_proxy(options, tokens, *mode, console);
  // A failed run returns its error as is, without the stopping line.
  if (!ran) co_return ran;
  if (!quiet) write_stderr("\nstopping.\n");
  co_return Result{};
}

Task agent_send(const Context& ctx, cli::SendArgs args) {
  // Copied before args is moved into send_options, for the confirmation printed after sending.
  const std::string conversation = args.conversation;
  lobby::TokenSource tokens =
      token_source(ctx, {args.use_login, std::move(args.client_id), std::move(args.client_secret)});
  auto sending = lobby::agent_send(send_options(std::move(args)), std::move(tokens));
  auto sent = co_await std::move(sending);
  if (!sent) co_return sent;
  if (!ctx.quiet) write_stdout(fmt::format("sent to conversation {}\n", conversation));
  co_return Result{};
}

// The "groups" member of a list answer, not a copy of it; anything else
// lists nothing.
const json& groups_of(const json& answer) {
  // A static empty array, so the returned reference stays valid after return, e.g. for an answer
  // that is an array or lacks "groups".
  static const json none = json::array();
  if (answer.is_object()) {
    if (auto it = answer.find("groups"); it != answer.end()) return *it;
  }
  return none;
}

// Create and bind both fill GroupAgents; create puts the new group's name where bind puts an
// existing group id.
services::GroupAgents new_group(const cli::GroupCreateArgs& args) {
  return {args.name, args.agents, args.default_};
}

services::GroupAgents group_binding(const cli::GroupBindArgs& args) {
  return {args.group_id, args.agents, args.default_};
}

void print_created_footer(const Context& ctx) {
  print_guidance(ctx, "Group created and bound.",
                 {"Send a message in the group; with one agent it auto-routes, otherwise use "
                  "`@agent`."},
                 {});
}

void print_unbound_footer(const Context& ctx) {
  print_guidance(ctx, "Group binding removed.", {},
                 {"The Signal group still exists; only the agent routing was removed."});
}

// group_list and group_linkable differ only in the request sent and the columns shown.
Task group_list(const Context& ctx, const ApiClient& api) {
  auto request = services::list_groups(api);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, groups_of(*answer), GROUP_COLUMNS);
  co_return Result{};
}

Task group_linkable(const Context& ctx, const ApiClient& api) {
  auto request = services::list_linkable_groups(api);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, groups_of(*answer), LINKABLE_GROUP_COLUMNS);
  co_return Result{};
}

Task group_create(const Context& ctx, const ApiClient& api, const cli::GroupCreateArgs& args) {
  const services::GroupAgents group = new_group(args);
  auto request = services::create_group(api, group);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  // The created group is rendered with the list's columns, then the footer follows.
  render_value(ctx.output, *answer, GROUP_COLUMNS);
  print_created_footer(ctx);
  co_return Result{};
}

Task group_bind(const Context& ctx, const ApiClient& api, const cli::GroupBindArgs& args) {
  const services::GroupAgents binding = group_binding(args);
  auto request = services::bind_group(api, binding);
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());
  render_value(ctx.output, *answer, GROUP_COLUMNS);
  co_return Result{};
}

Task group_unbind(const Context& ctx, const ApiClient& api, const cli::GroupUnbindArgs& args) {
  auto request = services::unbind_group(api, args.group_id);
  auto answer = co_await std::move(request);
  // Unbind's answer body is not rendered; success shows only the footer.
  if (!answer) co_return std::unexpected(answer.error());
  print_unbound_footer(ctx);
  co_return Result{};
}

Task agent_group(const Context& ctx, cli::AgentGroupCmd cmd) {
  // One client for every group subcommand, pointed at the lobby URL.
  const ApiClient api = ctx.api(ctx.urls.lobby);
  co_return co_await std::visit(
      Overloaded{
          [&](cli::GroupList) { return group_list(ctx, api); },
          [&](cli::GroupCreateArgs& args) { return group_create(ctx, api, args); },
          [&](cli::GroupLinkable) { return group_linkable(ctx, api); },
          [&](cli::GroupBindArgs& args) { return group_bind(ctx, api, args); },
          [&](cli::GroupUnbindArgs& args) { return group_unbind(ctx, api, args); },
      },
      cmd);
}

}  // namespace

boost::asio::awaitable<std::expected<void, CliError>> run_agent_command(cli::AgentCmd cmd,
                                                                        const Context& ctx) {
  // Each alternative is moved into its coroutine, so it lives in that coroutine's frame across
  // suspensions.
  co_return co_await std::visit(
      Overloaded{
          [&](cli::ProxyArgs& args) { return agent_proxy(ctx, std::move(args)); },
          [&](cli::SendArgs& args) { return agent_send(ctx, std::move(args)); },
          [&](cli::AgentGroupCmd& group) { return agent_group(ctx, std::move(group)); },
      },
      cmd);
}

}  // namespace quorvanta
