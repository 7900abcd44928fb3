#pragma once

// Diagnostic logging: whole lines on standard error, "LEVEL target: message",
// filtered by QUORVANTA_LOG. The program's own code logs nothing; only the
// platform facilities (the HTTP client) feed it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta {

enum class LogLevel : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

struct LogDirective {
  std::optional<std::string> target;  // none: applies to every target
  int max_level = 0;                  // 0 = off, else the most verbose LogLevel let through
};

class LogFilter {
 public:
  // Comma-separated directives: LEVEL, TARGET or TARGET=LEVEL (levels: off,
  // error, warn, info, debug, trace; case-insensitive). Returns none when a
  // directive does not parse.
  static std::optional<LogFilter> parse(std::string_view directives);
  // The filter for a QUORVANTA_LOG value: unset or invalid gives "warn"; an
  // empty value gives a filter without directives, which lets nothing through.
  static LogFilter from_env(const std::optional<std::string>& value);

  bool enabled(LogLevel level, std::string_view target) const;
  const std::vector<LogDirective>& directives() const { return directives_; }

 private:
  std::vector<LogDirective> directives_;
};

// The line written for an event (without colour when `color` is false).
std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            bool color);

// Installs the process-wide logger from QUORVANTA_LOG and NO_COLOR.
void init_logging();
// Logs one event through the installed filter; a no-op before init_logging.
void log_event(LogLevel level, std::string_view target, std::string_view message);
bool log_enabled(LogLevel level, std::string_view target);

}  // namespace quorvanta
