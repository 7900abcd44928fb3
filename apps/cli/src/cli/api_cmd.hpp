#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

// `api`: the raw passthrough. Nothing here is checked beyond presence; the
// handler judges the method, splits the target and reads the body.
struct ApiCmd {
  std::string method;
  std::string target;
  std::vector<std::string> fields;   // every -f/--field value, in order
  std::optional<std::string> input;  // "-" for stdin, else a file path
  bool operator==(const ApiCmd&) const = default;
};

void define_api_command(Command& cmd);
std::expected<ApiCmd, std::string> read_api_command(const Matches& m);

}  // namespace quorvanta::cli
