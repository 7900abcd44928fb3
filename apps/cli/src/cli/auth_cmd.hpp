#pragma once

// `auth`: its record, definer and reader.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

struct LoginArgs {
  bool with_token = false;
  bool browser = false;  // may be true together with with_token: the handler decides
  std::optional<std::string> org;
  std::optional<std::string> scope;
  // Both present or both absent.
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
};
struct AuthLogout {};
struct AuthStatus {};
struct AuthWhoami {};
struct AuthRefresh {};
// In definition order: Login 0, Logout 1, Status 2, Whoami 3, Refresh 4.
using AuthSubcommand = std::variant<LoginArgs, AuthLogout, AuthStatus, AuthWhoami, AuthRefresh>;
struct AuthCmd {
  AuthSubcommand command;
};

void define_auth_command(Command& cmd);
std::expected<AuthCmd, std::string> read_auth_command(const Matches& m);

}  // namespace quorvanta::cli
