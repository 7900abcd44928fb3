#include "commands/log_lines.hpp"

#include <optional>

#include "platform/env.hpp"
#include "text.hpp"

namespace quorvanta {

namespace {

using nlohmann::json;

// A log line is data: it goes out as it came, unless a terminal would act on
// its controls. The filter sees the line break that ends the line, so a CRLF
// line ending stays one.
void append_line(std::string& out, const std::string& line, LogOutput output) {
  if (output == LogOutput::Data) {
    out += line;
    out += '\n';
  } else {
    out += escape_log_text(line + '\n');
  }
}

// The member `key` of an object reply, or nullptr.
const json* member(const json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

// The string elements of a "lines" array, or none when the reply has none.
std::optional<std::string> lines_text(const json& reply, LogOutput output) {
  const json* lines = member(reply, "lines");
  if (lines == nullptr || !lines->is_array()) return std::nullopt;
  std::string out;
  for (const json& line : *lines) {
    if (line.is_string()) append_line(out, line.get_ref<const std::string&>(), output);
  }
  return out;
}

LogOutput stdout_log_output() {
  return platform::stdout_is_terminal() ? LogOutput::Terminal : LogOutput::Data;
}

}  // namespace

std::string log_lines_text(OutputFormat format, const json& reply, LogOutput output) {
  if (format == OutputFormat::Human) {
    if (auto text = lines_text(reply, output)) return *text;
  }
  return render_value_text(format, reply, std::nullopt);
}

std::string build_logs_text(OutputFormat format, const json& reply, LogOutput output) {
  if (format == OutputFormat::Human) {
    if (const json* logs = member(reply, "logs"); logs != nullptr && logs->is_string()) {
      std::string out;
      append_line(out, logs->get_ref<const std::string&>(), output);
      return out;
    }
  }
  return log_lines_text(format, reply, output);
}

void print_log_lines(const Context& ctx, const json& reply) {
  write_stdout(log_lines_text(ctx.output, reply, stdout_log_output()));
}

void print_build_logs(const Context& ctx, const json& reply) {
  write_stdout(build_logs_text(ctx.output, reply, stdout_log_output()));
}

}  // namespace quorvanta
