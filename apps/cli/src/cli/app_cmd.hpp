#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/engine/engine.hpp"

namespace quorvanta::cli {

// The log lines `logs` and `app logs` fetch when --tail is not given, and
// that value as help shows it.
inline constexpr std::int64_t DEFAULT_TAIL_LINES = 200;
inline constexpr std::string_view DEFAULT_TAIL = decimal_text<DEFAULT_TAIL_LINES>;

// `app` (hidden alias `deployment`): one deployment sub-command. Texts are
// exactly as typed; their meaning is the handler's to judge.
struct AppList {
  std::optional<std::string> project;
  std::optional<std::string> env;
  bool operator==(const AppList&) const = default;
};
struct AppView {
  std::string id;
  bool operator==(const AppView&) const = default;
};
struct AppDeploy {
  std::string id;
  std::string image;
  bool operator==(const AppDeploy&) const = default;
};
struct AppRedeploy {
  std::string id;
  bool operator==(const AppRedeploy&) const = default;
};
struct AppStop {
  std::string id;
  bool operator==(const AppStop&) const = default;
};
struct AppStart {
  std::string id;
  bool operator==(const AppStart&) const = default;
};
struct AppLogs {
  std::string id;
  std::int64_t tail = DEFAULT_TAIL_LINES;  // no bound is applied here
  bool operator==(const AppLogs&) const = default;
};
struct AppRevisions {
  std::string id;
  bool operator==(const AppRevisions&) const = default;
};
struct AppRollback {
  std::string id;
  std::string revision;
  bool operator==(const AppRollback&) const = default;
};
// In definition order.
using AppCmd = std::variant<AppList, AppView, AppDeploy, AppRedeploy, AppStop, AppStart, AppLogs,
                            AppRevisions, AppRollback>;

// `logs`: the shortcut for `app logs`.
struct LogsCmd {
  std::string id;
  std::int64_t tail = DEFAULT_TAIL_LINES;
  bool operator==(const LogsCmd&) const = default;
};

void define_app_command(Command& cmd);
void define_logs_command(Command& cmd);
std::expected<AppCmd, std::string> read_app_command(const Matches& m);
std::expected<LogsCmd, std::string> read_logs_command(const Matches& m);

}  // namespace quorvanta::cli
