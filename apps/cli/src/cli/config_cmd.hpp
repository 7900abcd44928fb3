#pragma once

#include <expected>
#include <string>
#include <variant>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

struct ConfigShow {};
struct ProfileList {};
struct ProfileUse {
  std::string name;
};
struct ProfileSetUrl {
  std::string name;
  std::string service;
  std::string url;
};
// In definition order, as is ConfigSubcommand.
using ProfileSubcommand = std::variant<ProfileList, ProfileUse, ProfileSetUrl>;
// The `config profile` sub-command; named apart from the configuration record Profile.
struct ConfigProfileCmd {
  ProfileSubcommand command;
};
using ConfigSubcommand = std::variant<ConfigShow, ConfigProfileCmd>;
struct ConfigCmd {
  ConfigSubcommand command;
};
void define_config_command(Command& cmd);
std::expected<ConfigCmd, std::string> read_config_command(const Matches& m);

}  // namespace quorvanta::cli
