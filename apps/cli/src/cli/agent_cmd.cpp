/*
 * Declares and reads the agent command tree: proxy, send, and group with its list, create,
 * linkable, bind and unbind subcommands. Each subcommand table entry pairs a name and help line
 * with a function that adds arguments to a Command and a reader that turns the parsed Matches into
 * a typed record. Proxy and send share their connection options through add_connection_args and
 * read_connection. Create and bind share read_group_binding, which is handed a pointer to the
 * member that holds the group's key. Each reader stops at the first value it cannot read and
 * returns that error as a string.
 */
#include "cli/agent_cmd.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/engine/subcommands.hpp"

namespace quorvanta::cli {

namespace {

// Shown after the long help of the agent command itself; define_agent_command attaches it.
constexpr std::string_view AGENT_EXAMPLES =
    "EXAMPLES\n# Echo every message back (proves the round-trip "
    "end-to-end)\nQUORVANTA_CLIENT_ID=svc_… QUORVANTA_CLIENT_SECRET=… \\\nquorvanta agent proxy "
    "--name my-bot --echo\n\n# Always answer with a fixed string\nquorvanta agent proxy --name "
    "my-bot --reply \"pong\" \\\n--client-id svc_… --client-secret …\n\n# Forward each message to "
    "a local server (its response body is the reply)\nquorvanta agent proxy --name my-bot "
    "--forward http://localhost:8080/handle\n\nThe credential must carry the `agent:write` scope "
    "(create it in the portal).";

// The default --name of both proxy and send, so name_arg always yields a value.
constexpr std::string_view DEFAULT_AGENT_NAME = "cli-proxy";

// The help texts of the options that proxy and send both declare but word differently.
struct CredentialTexts {
  std::string_view use_login;
  std::string_view client_id;
};

// Proxy's wording explains the personal-agent mode at length; send's wording says the same in
// short.
constexpr CredentialTexts PROXY_CREDENTIAL_TEXTS{
    "Connect as the logged-in user (\"personal agent\") instead of a service credential — "
    "reuses the CLI's stored session. Your login must carry `agent:write`; the lobby attributes "
    "the agent to you and its liveness is tied to your session (token refresh / logout). "
    "Mutually exclusive with --client-id/--client-secret",
    "Service-account client id (needs the `agent:write` scope). Required unless --use-login"};

constexpr CredentialTexts SEND_CREDENTIAL_TEXTS{
    "Connect as the logged-in user instead of a service credential",
    "Service-account client id (needs `agent:write`). Required unless --use-login"};

// Only the help differs between proxy and send; the default is shared, so read_connection's
// required_one on "name" finds a value even when --name is not given.
Arg name_arg(std::string_view help) {
  return Arg::option("name", "name", "NAME")
      .about(std::string(help))
      .default_to(std::string(DEFAULT_AGENT_NAME));
}

// --use-login, --client-id, --client-secret and --lobby-url, the tail of both
// commands. The secret's environment value never shows in help.
void add_connection_args(Command& cmd, const CredentialTexts& texts) {
  // --use-login names both service-credential options as conflicts, and both of those are required
  // unless --use-login is present: the user connects either as the stored login or with a client
  // id and secret.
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
  // Has a default, so read_connection's required_one on "lobby_url" finds a value even when the
  // option is not given.
  cmd.add_arg(Arg::option("lobby_url", "lobby-url", "LOBBY_URL")
                  .about("Lobby agent WebSocket URL")
                  .default_to(std::string(DEFAULT_AGENT_LOBBY_URL)));
}

void declare_proxy(Command& cmd) {
  cmd.add_arg(name_arg("Agent name to register (charset: [a-z0-9][a-z0-9_-]{0,63})"));
  // Each of the three reply modes lists the other two as conflicts. read_proxy only records what
  // was given; it does not set echo when no mode flag is present.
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
  // Typed U64 with a string default, so required_u64 in read_proxy finds a value when the option
  // is left out and reports an error only for a value that is not a U64.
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
}

void declare_send(Command& cmd) {
  cmd.add_arg(
      name_arg("Agent name to send AS — must own the target conversation (its org's agent)"));
  cmd.add_arg(Arg::option("conversation", "conversation", "CONVERSATION")
                  .about("The conversation to post into (from a prior inbound frame's "
                         "`conversation_id`, or the lobby `web chat connected conv=…` log line)")
                  .is_required());
  cmd.add_arg(Arg::option("body", "body", "BODY").about("The message text").is_required());
  // Repeatable and split on commas, so ids may be given in one list, over several uses of the
  // option, or both; read_send takes them with m.many.
  cmd.add_arg(Arg::option("attachment_ids", "attachment-ids", "ATTACHMENT_IDS")
                  .about("Attachment ids to include (comma-separated; already uploaded via `POST "
                         "/api/v1/attachments`)")
                  .repeatable()
                  .split_on(','));
  add_connection_args(cmd, SEND_CREDENTIAL_TEXTS);
}

// Shared by group create and bind; the agent list is required and read with required_many.
Arg agents_arg(std::string_view help) {
  return Arg::option("agents", "agents", "AGENTS")
      .about(std::string(help))
      .is_required()
      .repeatable()
      .split_on(',');
}

// Reads the fields proxy and send share.
template <class Record>
std::expected<Record, std::string> read_connection(const Matches& m, Record record) {
  // Fills the fields common to ProxyArgs and SendArgs on the record it is handed, so the
  // command-specific fields are read before this runs. The client id and secret are read with
  // one() and are not required here, since --use-login may stand in for them.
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

// Errors are reported in reading order: a bad --forward-timeout or --stream-delay-ms is returned
// before anything read_connection would report.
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
  // Each pair binds an argument id to the SendArgs member it fills, so both required options go
  // through one loop; the first one missing ends the read with its error.
  for (auto [id, field] :
       {std::pair{"conversation", &send.conversation}, std::pair{"body", &send.body}}) {
    auto value = required_one(m, id);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  send.attachment_ids = m.many("attachment_ids");
  return read_connection(m, std::move(send));
}

// The member pointer names the record's key field: GroupCreateArgs::name for create,
// GroupBindArgs::group_id for bind. Both take the required agents list and the optional --default.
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

// Unbind carries only the group id, so it does not go through read_group_binding.
Read<GroupUnbindArgs> read_unbind(const Matches& m) {
  auto group_id = required_one(m, "group_id");
  if (!group_id) return std::unexpected(group_id.error());
  return GroupUnbindArgs{std::move(*group_id)};
}

// Each entry gives a subcommand name, its help line, the function that declares its arguments and
// its reader; list and linkable declare no arguments and read an empty record.
constexpr SubcommandTable<AgentGroupCmd> GROUP_SUBCOMMANDS{
    {"list", "List the groups bound to your org", no_arguments, read_empty<GroupList>},
    {"create", "Create a new Signal group, add yourself, and bind it to an agent subset",
     [](Command& cmd) {
       cmd.add_arg(Arg::option("name", "name", "NAME")
                       .about("Display name for the new Signal group")
                       .is_required());
       cmd.add_arg(
           agents_arg("Agents reachable in the group (comma-separated), e.g. `--agents a,b`"));
       cmd.add_arg(Arg::option("default", "default", "DEFAULT")
                       .about("No-mention default agent (must be one of --agents). Optional; "
                              "with a single agent it's implied"));
     },
     [](const Matches& m) { return read_group_binding(m, "name", &GroupCreateArgs::name); }},
    {"linkable", "Show existing groups you're a member of that can be linked", no_arguments,
     read_empty<GroupLinkable>},
    {"bind", "Bind (or re-bind) an existing group you belong to to an agent subset",
     [](Command& cmd) {
       cmd.add_arg(Arg::positional("group_id", "GROUP_ID")
                       .about("The Signal group's internal id (from `agent group linkable`)")
                       .is_required());
       cmd.add_arg(agents_arg("Agents reachable in the group (comma-separated)"));
       cmd.add_arg(Arg::option("default", "default", "DEFAULT")
                       .about("No-mention default agent (must be one of --agents)"));
     },
     [](const Matches& m) { return read_group_binding(m, "group_id", &GroupBindArgs::group_id); }},
    {"unbind", "Remove a group's binding (the Signal group itself is left intact)",
     [](Command& cmd) {
       cmd.add_arg(Arg::positional("group_id", "GROUP_ID")
                       .about("The Signal group's internal id")
                       .is_required());
     },
     read_unbind},
};

// The agent command's own table. Its group entry nests GROUP_SUBCOMMANDS, both to declare the
// arguments and to read them.
constexpr SubcommandTable<AgentCmd> AGENT_SUBCOMMANDS{
    {"proxy", "Connect to lobby as an agent and answer inbound messages", declare_proxy,
     read_proxy},
    {"send",
     "Agent-initiated send: post a message INTO an existing conversation (no inbound to reply "
     "to). One-shot — connects, sends, exits",
     declare_send, read_send},
    {"group", "Manage channel groups bound to an agent subset (Signal)",
     [](Command& cmd) {
       // Requiring a subcommand makes a bare agent group fail at parsing instead of reaching
       // GROUP_SUBCOMMANDS.read with none matched.
       GROUP_SUBCOMMANDS.define(cmd);
       cmd.require_subcommand();
     },
     [](const Matches& m) { return GROUP_SUBCOMMANDS.read(m); }},
};

}  // namespace

// Must run on the command before read_agent_command is given its matches; the readers look up the
// argument ids declared here.
void define_agent_command(Command& cmd) {
  AGENT_SUBCOMMANDS.define(cmd);
  cmd.require_subcommand();
  cmd.set_after_long_help(std::string(AGENT_EXAMPLES));
}

// Picks the matched subcommand's reader from the table and returns its record or its error.
std::expected<AgentCmd, std::string> read_agent_command(const Matches& m) {
  return AGENT_SUBCOMMANDS.read(m);
}

}  // namespace quorvanta::cli
