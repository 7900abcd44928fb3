/*
 * Declares and reads the `config` command tree: `show`, and `profile` with its `list`, `use` and
 * `set-url` sub-commands. Each level is a SubcommandTable whose entries pair a declare function
 * with a read function. define_config_command declares the tree on a Command, and
 * read_config_command turns the parser's Matches into the nested ConfigCmd variant. Required
 * positionals are fetched with required_one, and the first one missing ends the read with its
 * error.
 */
#include "cli/config_cmd.hpp"

#include <string>
#include <utility>

#include "cli/engine/subcommands.hpp"
#include "config_files.hpp"
#include "resolve.hpp"

namespace quorvanta::cli {

namespace {

Arg name_arg() {
  return Arg::positional("name", "NAME").is_required();
}

// "Service: identity|registry|...": every service `set-url` takes.
std::string service_help() {
  std::string text = "Service: ";
  for (const auto& service : SERVICES) {
    // A separator goes before every service except the first, found by address, so e.g. three
    // services give "Service: a|b|c".
    if (&service != &SERVICES.front()) text += '|';
    text += service.name;
  }
  return text;
}

void declare_set_url(Command& cmd) {
  cmd.add_arg(name_arg());
  cmd.add_arg(Arg::positional("service", "SERVICE").about(service_help()).is_required());
  cmd.add_arg(Arg::positional("url", "URL").is_required());
}

Read<ProfileSetUrl> read_set_url(const Matches& m) {
  ProfileSetUrl set_url;
  // Reads name, service and url in that order into the matching fields; the first missing one
  // stops the read with its error and leaves nothing half-built.
  for (auto [id, field] : {std::pair{"name", &set_url.name}, std::pair{"service", &set_url.service},
                           std::pair{"url", &set_url.url}}) {
    auto value = required_one(m, id);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  return set_url;
}

// Entries follow the order of ProfileSubcommand's alternatives: list, use, set-url.
constexpr SubcommandTable<ProfileSubcommand> PROFILE_SUBCOMMANDS{
    {"list", "List configured profiles", no_arguments, read_empty<ProfileList>},
    {"use", "Set the default profile", [](Command& cmd) { cmd.add_arg(name_arg()); },
     [](const Matches& m) -> Read<ProfileUse> {
       auto profile = required_one(m, "name");
       if (!profile) return std::unexpected(profile.error());
       return ProfileUse{std::move(*profile)};
     }},
    {"set-url", "Create or update a profile's service base URL", declare_set_url, read_set_url},
};

constexpr SubcommandTable<ConfigSubcommand> CONFIG_SUBCOMMANDS{
    {"show", "Show the resolved configuration for the active profile", no_arguments,
     read_empty<ConfigShow>},
    {"profile", "Profile management",
     [](Command& cmd) {
       PROFILE_SUBCOMMANDS.define(cmd);
       // `profile` is marked as needing one of its own sub-commands, in the same way `config` is
       // at the top.
       cmd.require_subcommand();
     },
     [](const Matches& m) { return PROFILE_SUBCOMMANDS.read<ConfigProfileCmd>(m); }},
};

}  // namespace

void define_config_command(Command& cmd) {
  CONFIG_SUBCOMMANDS.define(cmd);
  cmd.require_subcommand();
}

std::expected<ConfigCmd, std::string> read_config_command(const Matches& m) {
  return CONFIG_SUBCOMMANDS.read<ConfigCmd>(m);
}

}  // namespace quorvanta::cli
