#pragma once

// `org` and `workspace`: their records, definers and readers.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

struct OrgList {};
struct OrgView {
  std::string id;
};
struct OrgSwitch {
  std::string id;
};
// Exactly one sub-command, in definition order (List 0, View 1, Switch 2).
using OrgCmd = std::variant<OrgList, OrgView, OrgSwitch>;

struct WorkspaceCreate {
  std::string name;
  std::optional<std::string> description;
  std::string kind;  // "app" when --kind is not given
  std::optional<std::string> project;
  // At most one of the three sources is present.
  std::optional<std::string> template_;
  std::optional<std::string> from_template;
  std::optional<std::string> import_url;
};
struct WorkspaceList {
  std::optional<std::string> project;
};
// Exactly one sub-command, in definition order (Create 0, List 1).
using WorkspaceCmd = std::variant<WorkspaceCreate, WorkspaceList>;

void define_org_command(Command& cmd);
void define_workspace_command(Command& cmd);
std::expected<OrgCmd, std::string> read_org_command(const Matches& m);
std::expected<WorkspaceCmd, std::string> read_workspace_command(const Matches& m);

}  // namespace quorvanta::cli
