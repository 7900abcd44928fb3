#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

// The agent endpoint on the lobby host (the lobby service's host, over wss).
// A fixed default: neither the profile nor the environment changes it.
inline constexpr std::string_view DEFAULT_AGENT_LOBBY_URL = "wss://lobby.quorvanta.dev/ws/agent";

// `agent proxy` defaults: the values, and the texts help shows.
inline constexpr std::uint64_t DEFAULT_FORWARD_TIMEOUT_SECONDS = 30;
inline constexpr std::uint64_t DEFAULT_STREAM_DELAY_MILLISECONDS = 40;
inline constexpr std::string_view DEFAULT_FORWARD_TIMEOUT =
    decimal_text<DEFAULT_FORWARD_TIMEOUT_SECONDS>;
inline constexpr std::string_view DEFAULT_STREAM_DELAY_MS =
    decimal_text<DEFAULT_STREAM_DELAY_MILLISECONDS>;

// `agent proxy`. At most one of echo / reply / forward is set. Either
// use_login is true and both credentials are none, or use_login is false and
// both are present (from the command line or the environment, maybe empty).
struct ProxyArgs {
  std::string name;
  bool echo = false;
  std::optional<std::string> reply;
  std::optional<std::string> forward;
  std::uint64_t forward_timeout = DEFAULT_FORWARD_TIMEOUT_SECONDS;
  bool stream = false;
  std::uint64_t stream_delay_ms = DEFAULT_STREAM_DELAY_MILLISECONDS;
  bool use_login = false;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::string lobby_url;
};

// `agent send`; the credential invariant of ProxyArgs holds here too.
struct SendArgs {
  std::string name;
  std::string conversation;
  std::string body;                         // may be empty
  std::vector<std::string> attachment_ids;  // every piece of every occurrence, in order
  bool use_login = false;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::string lobby_url;
};

struct GroupList {
  bool operator==(const GroupList&) const = default;
};
struct GroupCreateArgs {
  std::string name;
  std::vector<std::string> agents;  // at least one entry
  std::optional<std::string> default_;
  bool operator==(const GroupCreateArgs&) const = default;
};
struct GroupLinkable {
  bool operator==(const GroupLinkable&) const = default;
};
struct GroupBindArgs {
  std::string group_id;
  std::vector<std::string> agents;  // at least one entry
  std::optional<std::string> default_;
  bool operator==(const GroupBindArgs&) const = default;
};
struct GroupUnbindArgs {
  std::string group_id;
  bool operator==(const GroupUnbindArgs&) const = default;
};

// `agent group`: List, Create, Linkable, Bind, Unbind, in definition order.
using AgentGroupCmd =
    std::variant<GroupList, GroupCreateArgs, GroupLinkable, GroupBindArgs, GroupUnbindArgs>;

// `agent`: Proxy, Send, Group, in definition order.
using AgentCmd = std::variant<ProxyArgs, SendArgs, AgentGroupCmd>;

void define_agent_command(Command& cmd);
std::expected<AgentCmd, std::string> read_agent_command(const Matches& m);

}  // namespace quorvanta::cli
