#pragma once

// `git`: its record, definer and reader.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

struct SetupArgs {
  bool local = false;  // write to ./.git/config instead of the global configuration
};
struct CloneArgs {
  std::string repo;  // a workspace name or org/name
  std::optional<std::string> dir;
  std::optional<std::uint32_t> depth;
};
// The hidden entry point git itself calls.
struct CredentialHelper {
  std::string operation;  // as git passes it: get, store or erase (not checked here)
};
// Exactly one sub-command, in definition order (Setup 0, Clone 1, CredentialHelper 2).
using GitCmd = std::variant<SetupArgs, CloneArgs, CredentialHelper>;

void define_git_command(Command& cmd);
std::expected<GitCmd, std::string> read_git_command(const Matches& m);

}  // namespace quorvanta::cli
