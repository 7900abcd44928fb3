#pragma once

// `project`: its record, definer and reader.

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

struct ProjectCreate {
  std::string slug;
  std::optional<std::string> name;  // absent: the handler falls back on the slug
  std::optional<std::string> description;
};
struct ProjectList {};
struct ProjectView {
  std::string slug;
};
struct ProjectUse {
  std::string id;
};
// In definition order: Create 0, List 1, View 2, Use 3.
using ProjectSubcommand = std::variant<ProjectCreate, ProjectList, ProjectView, ProjectUse>;
struct ProjectCmd {
  ProjectSubcommand command;
};

void define_project_command(Command& cmd);
std::expected<ProjectCmd, std::string> read_project_command(const Matches& m);

}  // namespace quorvanta::cli
