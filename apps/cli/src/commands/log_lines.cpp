#include "commands/log_lines.hpp"

#include "platform/env.hpp"
#include "text.hpp"

namespace quorvanta {

namespace {

using nlohmann::json;

// Hands text on in pieces of about 64 KiB: an answer of many lines is never
// held twice, once parsed and once as its output.
class LineSink {
 public:
  explicit LineSink(const LogWrite& write) : write_(write) {}
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  void add(std::string_view text) {
    if (text.size() >= PIECE_SIZE) {
      flush();
      write_(text);
      return;
    }
    pending_ += text;
    if (pending_.size() >= PIECE_SIZE) flush();
  }
  void flush() {
    if (pending_.empty()) return;
    write_(pending_);
    pending_.clear();
  }

 private:
  static constexpr std::size_t PIECE_SIZE = 64 * 1024;
  const LogWrite& write_;
  std::string pending_;
};

// A log line is data: it goes out as it came, unless a terminal would act on
// its controls. The filter sees the line break that ends the line, so a CRLF
// line ending stays one.
void append_line(LineSink& out, const std::string& line, LogOutput output) {
  if (output == LogOutput::Data) {
    out.add(line);
    out.add("\n");
  } else {
    out.add(escape_log_text(line + '\n'));
  }
}

// The member `key` of an object reply, or nullptr.
const json* member(const json& reply, const char* key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it == reply.end() ? nullptr : &*it;
}

// Writes the string elements of a "lines" array; false when the reply has none.
bool write_lines(const json& reply, LogOutput output, const LogWrite& write) {
  const json* lines = member(reply, "lines");
  if (lines == nullptr || !lines->is_array()) return false;
  LineSink out(write);
  for (const json& line : *lines) {
    if (line.is_string()) append_line(out, line.get_ref<const std::string&>(), output);
  }
  out.flush();
  return true;
}

LogOutput stdout_log_output() {
  return platform::stdout_is_terminal() ? LogOutput::Terminal : LogOutput::Data;
}

std::string collected(const std::function<void(const LogWrite&)>& writer) {
  std::string out;
  writer([&out](std::string_view piece) { out += piece; });
  return out;
}

}  // namespace

void write_log_lines(OutputFormat format, const json& reply, LogOutput output,
                     const LogWrite& write) {
  if (format == OutputFormat::Human && write_lines(reply, output, write)) return;
  // Rendered in pieces, as every value is: its pretty form can be many
  // times the answer (each level of nesting indents every line inside it).
  render_value_to(format, reply, std::nullopt, write);
}

void write_build_logs(OutputFormat format, const json& reply, LogOutput output,
                      const LogWrite& write) {
  if (format == OutputFormat::Human) {
    if (const json* logs = member(reply, "logs"); logs != nullptr && logs->is_string()) {
      LineSink out(write);
      append_line(out, logs->get_ref<const std::string&>(), output);
      out.flush();
      return;
    }
  }
  write_log_lines(format, reply, output, write);
}

std::string log_lines_text(OutputFormat format, const json& reply, LogOutput output) {
  return collected([&](const LogWrite& write) { write_log_lines(format, reply, output, write); });
}

std::string build_logs_text(OutputFormat format, const json& reply, LogOutput output) {
  return collected([&](const LogWrite& write) { write_build_logs(format, reply, output, write); });
}

void print_log_lines(const Context& ctx, const json& reply) {
  write_log_lines(ctx.output, reply, stdout_log_output(), write_stdout);
}

void print_build_logs(const Context& ctx, const json& reply) {
  write_build_logs(ctx.output, reply, stdout_log_output(), write_stdout);
}

}  // namespace quorvanta
