#include "cli/config_cmd.hpp"

#include <utility>

namespace quorvanta::cli {

namespace {

Arg name_arg() {
  return Arg::positional("name", "NAME").is_required();
}

Command profile_command() {
  Command profile("profile");
  profile.about = "Profile management";
  profile.add_subcommand(Command("list").set_about("List configured profiles"));
  profile.add_subcommand(Command("use").set_about("Set the default profile").arg(name_arg()));
  profile.add_subcommand(
      Command("set-url")
          .set_about("Create or update a profile's service base URL")
          .arg(name_arg())
          .arg(
              Arg::positional("service", "SERVICE")
                  .about("Service: identity|registry|build|storage|billing|monitor|audit|lobby|git")
                  .is_required())
          .arg(Arg::positional("url", "URL").is_required()));
  profile.require_subcommand();
  return profile;
}

std::expected<ProfileSubcommand, std::string> read_profile_command(const Matches& m) {
  const std::string* name = m.subcommand_name();
  const Matches* sub = m.subcommand_matches();
  if (name == nullptr || sub == nullptr) return std::unexpected(missing_subcommand_message());
  if (*name == "list") return ProfileList{};
  if (*name == "use") {
    auto profile = required_one(*sub, "name");
    if (!profile) return std::unexpected(profile.error());
    return ProfileUse{std::move(*profile)};
  }
  if (*name == "set-url") {
    ProfileSetUrl set_url;
    for (auto [id, field] :
         {std::pair{"name", &set_url.name}, std::pair{"service", &set_url.service},
          std::pair{"url", &set_url.url}}) {
      auto value = required_one(*sub, id);
      if (!value) return std::unexpected(value.error());
      *field = std::move(*value);
    }
    return set_url;
  }
  return std::unexpected(unrecognized_subcommand_message(*name));
}

}  // namespace

void define_config_command(Command& cmd) {
  cmd.add_subcommand(
      Command("show").set_about("Show the resolved configuration for the active profile"));
  cmd.add_subcommand(profile_command());
  cmd.require_subcommand();
}

std::expected<ConfigCmd, std::string> read_config_command(const Matches& m) {
  const std::string* name = m.subcommand_name();
  const Matches* sub = m.subcommand_matches();
  if (name == nullptr || sub == nullptr) return std::unexpected(missing_subcommand_message());
  if (*name == "show") return ConfigCmd{ConfigShow{}};
  if (*name == "profile") {
    auto profile = read_profile_command(*sub);
    if (!profile) return std::unexpected(profile.error());
    return ConfigCmd{ConfigProfileCmd{std::move(*profile)}};
  }
  return std::unexpected(unrecognized_subcommand_message(*name));
}

}  // namespace quorvanta::cli
