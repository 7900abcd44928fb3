#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

// `email create`: the parse guarantees at least one agent; whether any access
// rule was given at all is the handler's check.
struct EmailCreate {
  std::string alias;
  std::vector<std::string> agents;
  std::optional<std::string> default_agent;
  bool identity = false;
  std::vector<std::string> allow_domains;
  std::vector<std::string> allow_addresses;
  bool operator==(const EmailCreate&) const = default;
};
struct EmailList {
  bool operator==(const EmailList&) const = default;
};
struct EmailDelete {
  std::string alias;
  bool operator==(const EmailDelete&) const = default;
};
// In definition order.
using EmailSubcommand = std::variant<EmailCreate, EmailList, EmailDelete>;
struct EmailCmd {
  EmailSubcommand command;
  bool operator==(const EmailCmd&) const = default;
};

void define_email_command(Command& cmd);
std::expected<EmailCmd, std::string> read_email_command(const Matches& m);

}  // namespace quorvanta::cli
