/*
 * Turns QUORVANTA_LOG directives into a filter, installs one process-wide logger built from the
 * environment, and writes each enabled event as a single line on standard error. init_logging
 * builds a Logger holding the filter and a colour flag, then publishes it through an atomic
 * pointer. log_enabled and log_event read that pointer and report or write nothing while it is
 * unset. LogFilter::enabled chooses the most specific matching directive, and format_log_line lays
 * out the text.
 */
#include "logging.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "text.hpp"

namespace quorvanta {

namespace {

// "off" maps to 0, below Error's 1, so a directive set to off admits no level under enabled's
// level <= max_level test.
std::optional<int> parse_level(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower == "off") return 0;
  if (lower == "error") return static_cast<int>(LogLevel::Error);
  if (lower == "warn") return static_cast<int>(LogLevel::Warn);
  if (lower == "info") return static_cast<int>(LogLevel::Info);
  if (lower == "debug") return static_cast<int>(LogLevel::Debug);
  if (lower == "trace") return static_cast<int>(LogLevel::Trace);
  return std::nullopt;
}

// Targets use module-path characters, so "http::client" passes, while an empty text or one with a
// space fails.
bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

struct Logger {
  LogFilter filter;
  bool color = true;
};

// The one process-wide logger, installed once at start-up and read-only after.
std::atomic<const Logger*> g_logger{nullptr};

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  std::size_t start = 0;
  // The <= lets the segment after the last comma be read. For "warn,http=debug", "warn" ends at 4,
  // start becomes 5, and the second part runs to the end of the text.
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    if (comma == std::string_view::npos) comma = directives.size();
    std::string_view part = trim(directives.substr(start, comma - start));
    start = comma + 1;
    // Empty segments, as in "warn,,info" or a trailing comma, are skipped. An empty input yields a
    // filter with no directives.
    if (part.empty()) {
      if (comma == directives.size()) break;
      continue;
    }
    LogDirective d;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      std::string_view target = trim(part.substr(0, eq));
      auto level = parse_level(trim(part.substr(eq + 1)));
      // One bad directive rejects the whole string, so from_env falls back to "warn".
      if (!level || !valid_target(target)) return std::nullopt;
      d.target = std::string(target);
      d.max_level = *level;
    } else if (auto level = parse_level(part)) {
      d.max_level = *level;
    } else if (valid_target(part)) {
      d.target = std::string(part);  // a bare target lets everything of it through
      d.max_level = static_cast<int>(LogLevel::Trace);
    } else {
      return std::nullopt;
    }
    filter.directives_.push_back(std::move(d));
  }
  return filter;
}

LogFilter LogFilter::from_env(const std::optional<std::string>& value) {
  if (value) {
    if (auto parsed = parse(*value)) return *parsed;
  }
  return *parse("warn");
}

bool LogFilter::enabled(LogLevel level, std::string_view target) const {
  // The most specific directive wins: the longest matching target, then a global level.
  const LogDirective* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& d : directives_) {
    if (!d.target) {
      if (best == nullptr) best = &d;
      continue;
    }
    const std::string& t = *d.target;
    // A directive "http" matches "http" and "http::client", but not "httpx" or "http:x".
    bool matches = target == t || (target.size() > t.size() && target.substr(0, t.size()) == t &&
                                   target.substr(t.size(), 2) == "::");
    // The first global directive is kept unless a target matches; a matching target replaces it,
    // and a longer target replaces a shorter one. With no match at all, the event is disabled.
    if (matches && (best == nullptr || !best->target || t.size() > best_len)) {
      best = &d;
      best_len = t.size();
    }
  }
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

std::string format_log_line(LogLevel level, std::string_view target, std::string_view message,
                            bool color) {
  // Both arrays are indexed by the LogLevel value 1 to 5, with slot 0 unused. The names are padded
  // to five characters so targets line up.
  static constexpr const char* kNames[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr const char* kColors[] = {"",         "\x1b[31m", "\x1b[33m",
                                            "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  int i = static_cast<int>(level);
  std::string line;
  if (color) {
    line += kColors[i];
    line += kNames[i];
    line += "\x1b[0m \x1b[2m";
    line += target;
    line += ":\x1b[0m ";
  } else {
    line += kNames[i];
    line += ' ';
    line += target;
    line += ": ";
  }
  line += message;
  line += '\n';
  return line;
}

void init_logging() {
  auto logger = std::make_unique<Logger>();
  logger->filter = LogFilter::from_env(platform::env_var("QUORVANTA_LOG"));
  auto no_color = platform::env_var("NO_COLOR");
  // A NO_COLOR that is set but empty keeps colour on.
  logger->color = !(no_color && !no_color->empty());
  const Logger* expected = nullptr;
  // Installed once; the logger lives until the process ends.
  if (g_logger.compare_exchange_strong(expected, logger.get())) logger.release();
}

bool log_enabled(LogLevel level, std::string_view target) {
  const Logger* logger = g_logger.load();
  return logger != nullptr && logger->filter.enabled(level, target);
}

void log_event(LogLevel level, std::string_view target, std::string_view message) {
  const Logger* logger = g_logger.load();
  if (logger == nullptr || !logger->filter.enabled(level, target)) return;
  std::string line = format_log_line(level, target, message, logger->color);
  // One write per line so lines from several threads never interleave; a
  // failed diagnostic write is not worth ending the command for.
  (void)platform::write_all(STDERR_FILENO, line);
}

}  // namespace quorvanta
