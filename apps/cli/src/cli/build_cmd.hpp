#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

// The runs `build list` and `ci list` show when --limit is not given, and
// that value as help shows it.
inline constexpr std::uint32_t DEFAULT_LIST_LIMIT = 20;
inline constexpr std::string_view DEFAULT_LIMIT = decimal_text<DEFAULT_LIST_LIMIT>;

// `build`: the builds of one app (a repository on the build service).
struct BuildList {
  std::string app;
  std::uint32_t limit = DEFAULT_LIST_LIMIT;
  bool operator==(const BuildList&) const = default;
};
struct BuildView {
  std::string app;
  std::string id;
  bool operator==(const BuildView&) const = default;
};
struct BuildLogs {
  std::string app;
  std::string id;
  bool operator==(const BuildLogs&) const = default;
};
// In definition order.
using BuildCmd = std::variant<BuildList, BuildView, BuildLogs>;

// `ci`: the CI runs of one app.
struct CiList {
  std::string app;
  std::uint32_t limit = DEFAULT_LIST_LIMIT;
  bool operator==(const CiList&) const = default;
};
struct CiView {
  std::string app;
  std::string run_id;
  bool operator==(const CiView&) const = default;
};
// In definition order.
using CiCmd = std::variant<CiList, CiView>;

void define_build_command(Command& cmd);
void define_ci_command(Command& cmd);
std::expected<BuildCmd, std::string> read_build_command(const Matches& m);
std::expected<CiCmd, std::string> read_ci_command(const Matches& m);

}  // namespace quorvanta::cli
