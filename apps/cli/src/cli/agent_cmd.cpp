#include "cli/agent_cmd.hpp"

#include <utility>

#include "cli/cli.hpp"

namespace quorvanta::cli {

namespace {

constexpr std::string_view AGENT_EXAMPLES =
    "EXAMPLES\n# Echo every message back (proves the round-trip "
    "end-to-end)\nQUORVANTA_CLIENT_ID=svc_… QUORVANTA_CLIENT_SECRET=… \\\nquorvanta agent proxy "
    "--name my-bot --echo\n\n# Always answer with a fixed string\nquorvanta agent proxy --name "
    "my-bot --reply \"pong\" \\\n--client-id svc_… --client-secret …\n\n# Forward each message to "
    "a local server (its response body is the reply)\nquorvanta agent proxy --name my-bot "
    "--forward http://localhost:8080/handle\n\nThe credential must carry the `agent:write` scope "
    "(create it in the portal).";

constexpr std::string_view DEFAULT_AGENT_NAME = "cli-proxy";

// The help texts of the options that proxy and send both declare but word differently.
struct CredentialTexts {
  std::string_view use_login;
  std::string_view client_id;
};

constexpr CredentialTexts PROXY_CREDENTIAL_TEXTS{
    "Connect as the logged-in user (\"personal agent\") instead of a service credential — "
    "reuses the CLI's stored session. Your login must carry `agent:write`; the lobby attributes "
    "the agent to you and its liveness is tied to your session (token refresh / logout). "
    "Mutually exclusive with --client-id/--client-secret",
    "Service-account client id (needs the `agent:write` scope). Required unless --use-login"};

constexpr CredentialTexts SEND_CREDENTIAL_TEXTS{
    "Connect as the logged-in user instead of a service credential",
    "Service-account client id (needs `agent:write`). Required unless --use-login"};

Arg name_arg(std::string_view help) {
  return Arg::option("name", "name", "NAME")
      .about(std::string(help))
      .default_to(std::string(DEFAULT_AGENT_NAME));
}

// --use-login, --client-id, --client-secret and --lobby-url, the tail of both
// commands. The secret's environment value never shows in help.
void add_connection_args(Command& cmd, const CredentialTexts& texts) {
  cmd.add_arg(Arg::flag("use_login", "use-login")
                  .about(std::string(texts.use_login))
                  .conflicts({"client_id", "client_secret"}));
  cmd.add_arg(Arg::option("client_id", "client-id", "CLIENT_ID")
                  .about(std::string(texts.client_id))
                  .env_fallback("QUORVANTA_CLIENT_ID")
                  .required_unless_present({"use_login"}));
  cmd.add_arg(Arg::option("client_secret", "client-secret", "CLIENT_SECRET")
                  .about("Service-account client secret. Required unless --use-login")
                  .env_fallback("QUORVANTA_CLIENT_SECRET")
                  .secret_env()
                  .required_unless_present({"use_login"}));
  cmd.add_arg(Arg::option("lobby_url", "lobby-url", "LOBBY_URL")
                  .about("Lobby agent WebSocket URL")
                  .default_to(std::string(DEFAULT_AGENT_LOBBY_URL)));
}

Command proxy_command() {
  Command cmd("proxy");
  cmd.about = "Connect to lobby as an agent and answer inbound messages";
  cmd.add_arg(name_arg("Agent name to register (charset: [a-z0-9][a-z0-9_-]{0,63})"));
  cmd.add_arg(Arg::flag("echo", "echo")
                  .about("Reply with the received message body. Default when no mode flag is given")
                  .conflicts({"reply", "forward"}));
  cmd.add_arg(Arg::option("reply", "reply", "TEXT")
                  .about("Always reply with this fixed text")
                  .conflicts({"echo", "forward"}));
  cmd.add_arg(Arg::option("forward", "forward", "URL")
                  .about("Forward each message (POST JSON) to this URL; the response body is used "
                         "as the reply")
                  .conflicts({"echo", "reply"}));
  cmd.add_arg(Arg::option("forward_timeout", "forward-timeout", "FORWARD_TIMEOUT")
                  .about("Timeout in seconds for `--forward` upstream calls")
                  .of_type(ValueType::U64)
                  .default_to(std::string(DEFAULT_FORWARD_TIMEOUT)));
  cmd.add_arg(Arg::flag("stream", "stream")
                  .about("Stream the reply as live token deltas (`chunk` frames) before the final "
                         "reply — so a web client animates it as it arrives. Signal/email ignore "
                         "the chunks and get the coalesced reply, so this is safe on any channel"));
  cmd.add_arg(Arg::option("stream_delay_ms", "stream-delay-ms", "STREAM_DELAY_MS")
                  .about("Delay between streamed chunks, in milliseconds (with `--stream`)")
                  .of_type(ValueType::U64)
                  .default_to(std::string(DEFAULT_STREAM_DELAY_MS)));
  add_connection_args(cmd, PROXY_CREDENTIAL_TEXTS);
  return cmd;
}

Command send_command() {
  Command cmd("send");
  cmd.about =
      "Agent-initiated send: post a message INTO an existing conversation (no inbound to reply "
      "to). One-shot — connects, sends, exits";
  cmd.add_arg(
      name_arg("Agent name to send AS — must own the target conversation (its org's agent)"));
  cmd.add_arg(Arg::option("conversation", "conversation", "CONVERSATION")
                  .about("The conversation to post into (from a prior inbound frame's "
                         "`conversation_id`, or the lobby `web chat connected conv=…` log line)")
                  .is_required());
  cmd.add_arg(Arg::option("body", "body", "BODY").about("The message text").is_required());
  cmd.add_arg(Arg::option("attachment_ids", "attachment-ids", "ATTACHMENT_IDS")
                  .about("Attachment ids to include (comma-separated; already uploaded via `POST "
                         "/api/v1/attachments`)")
                  .repeatable()
                  .split_on(','));
  add_connection_args(cmd, SEND_CREDENTIAL_TEXTS);
  return cmd;
}

Arg agents_arg(std::string_view help) {
  return Arg::option("agents", "agents", "AGENTS")
      .about(std::string(help))
      .is_required()
      .repeatable()
      .split_on(',');
}

Command group_command() {
  Command group("group");
  group.about = "Manage channel groups bound to an agent subset (Signal)";
  group.add_subcommand(Command("list").set_about("List the groups bound to your org"));
  group.add_subcommand(
      Command("create")
          .set_about("Create a new Signal group, add yourself, and bind it to an agent subset")
          .arg(Arg::option("name", "name", "NAME")
                   .about("Display name for the new Signal group")
                   .is_required())
          .arg(agents_arg("Agents reachable in the group (comma-separated), e.g. `--agents a,b`"))
          .arg(Arg::option("default", "default", "DEFAULT")
                   .about("No-mention default agent (must be one of --agents). Optional; with a "
                          "single agent it's implied")));
  group.add_subcommand(
      Command("linkable").set_about("Show existing groups you're a member of that can be linked"));
  group.add_subcommand(
      Command("bind")
          .set_about("Bind (or re-bind) an existing group you belong to to an agent subset")
          .arg(Arg::positional("group_id", "GROUP_ID")
                   .about("The Signal group's internal id (from `agent group linkable`)")
                   .is_required())
          .arg(agents_arg("Agents reachable in the group (comma-separated)"))
          .arg(Arg::option("default", "default", "DEFAULT")
                   .about("No-mention default agent (must be one of --agents)")));
  group.add_subcommand(
      Command("unbind")
          .set_about("Remove a group's binding (the Signal group itself is left intact)")
          .arg(Arg::positional("group_id", "GROUP_ID")
                   .about("The Signal group's internal id")
                   .is_required()));
  group.require_subcommand();
  return group;
}

// Reads the fields proxy and send share.
template <class Record>
std::expected<Record, std::string> read_connection(const Matches& m, Record record) {
  auto name = required_one(m, "name");
  if (!name) return std::unexpected(name.error());
  auto lobby_url = required_one(m, "lobby_url");
  if (!lobby_url) return std::unexpected(lobby_url.error());
  record.name = std::move(*name);
  record.use_login = m.flag("use_login");
  record.client_id = m.one("client_id");
  record.client_secret = m.one("client_secret");
  record.lobby_url = std::move(*lobby_url);
  return record;
}

std::expected<std::uint64_t, std::string> required_u64(const Matches& m, const std::string& id) {
  auto value = m.u64(id);
  if (!value) return std::unexpected(missing_argument_message(id));
  return *value;
}

std::expected<ProxyArgs, std::string> read_proxy(const Matches& m) {
  ProxyArgs proxy;
  proxy.echo = m.flag("echo");
  proxy.reply = m.one("reply");
  proxy.forward = m.one("forward");
  auto forward_timeout = required_u64(m, "forward_timeout");
  if (!forward_timeout) return std::unexpected(forward_timeout.error());
  proxy.forward_timeout = *forward_timeout;
  proxy.stream = m.flag("stream");
  auto stream_delay_ms = required_u64(m, "stream_delay_ms");
  if (!stream_delay_ms) return std::unexpected(stream_delay_ms.error());
  proxy.stream_delay_ms = *stream_delay_ms;
  return read_connection(m, std::move(proxy));
}

std::expected<SendArgs, std::string> read_send(const Matches& m) {
  SendArgs send;
  for (auto [id, field] :
       {std::pair{"conversation", &send.conversation}, std::pair{"body", &send.body}}) {
    auto value = required_one(m, id);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  send.attachment_ids = m.many("attachment_ids");
  return read_connection(m, std::move(send));
}

// A required list has at least one entry once the definition accepted it.
std::expected<std::vector<std::string>, std::string> required_many(const Matches& m,
                                                                   const std::string& id) {
  auto values = m.many(id);
  if (values.empty()) return std::unexpected(missing_argument_message(id));
  return values;
}

template <class Record>
std::expected<Record, std::string> read_group_binding(const Matches& m, const std::string& key_id,
                                                      std::string Record::*key) {
  Record record;
  auto value = required_one(m, key_id);
  if (!value) return std::unexpected(value.error());
  record.*key = std::move(*value);
  auto agents = required_many(m, "agents");
  if (!agents) return std::unexpected(agents.error());
  record.agents = std::move(*agents);
  record.default_ = m.one("default");
  return record;
}

std::expected<AgentGroupCmd, std::string> read_group(const Matches& m) {
  const std::string* name = m.subcommand_name();
  const Matches* sub = m.subcommand_matches();
  if (name == nullptr || sub == nullptr) return std::unexpected(missing_subcommand_message());
  if (*name == "list") return AgentGroupCmd{GroupList{}};
  if (*name == "linkable") return AgentGroupCmd{GroupLinkable{}};
  if (*name == "create") {
    auto create = read_group_binding(*sub, "name", &GroupCreateArgs::name);
    if (!create) return std::unexpected(create.error());
    return AgentGroupCmd{std::move(*create)};
  }
  if (*name == "bind") {
    auto bind = read_group_binding(*sub, "group_id", &GroupBindArgs::group_id);
    if (!bind) return std::unexpected(bind.error());
    return AgentGroupCmd{std::move(*bind)};
  }
  if (*name == "unbind") {
    auto group_id = required_one(*sub, "group_id");
    if (!group_id) return std::unexpected(group_id.error());
    return AgentGroupCmd{GroupUnbindArgs{std::move(*group_id)}};
  }
  return std::unexpected(unrecognized_subcommand_message(*name));
}

void define_agent_subcommands(Command& cmd) {
  cmd.add_subcommand(proxy_command());
  cmd.add_subcommand(send_command());
  cmd.add_subcommand(group_command());
}

}  // namespace

void define_agent_command(Command& cmd) {
  define_agent_subcommands(cmd);
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(AGENT_EXAMPLES));
}

std::expected<AgentCmd, std::string> read_agent_command(const Matches& m) {
  const std::string* name = m.subcommand_name();
  const Matches* sub = m.subcommand_matches();
  if (name == nullptr || sub == nullptr) return std::unexpected(missing_subcommand_message());
  if (*name == "proxy") {
    auto proxy = read_proxy(*sub);
    if (!proxy) return std::unexpected(proxy.error());
    return AgentCmd{std::in_place_type<ProxyArgs>, std::move(*proxy)};
  }
  if (*name == "send") {
    auto send = read_send(*sub);
    if (!send) return std::unexpected(send.error());
    return AgentCmd{std::in_place_type<SendArgs>, std::move(*send)};
  }
  if (*name == "group") {
    auto group = read_group(*sub);
    if (!group) return std::unexpected(group.error());
    return AgentCmd{std::in_place_type<AgentGroupCmd>, std::move(*group)};
  }
  return std::unexpected(unrecognized_subcommand_message(*name));
}

}  // namespace quorvanta::cli
