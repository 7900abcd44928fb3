#include "output.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <fmt/format.h>
#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "strict_json.hpp"
#include "text.hpp"

namespace quorvanta {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Output format

std::expected<OutputFormat, CliError> OutputFormat::resolve(
    const std::optional<std::string>& text) {
  if (!text) return OutputFormat(Human);
  std::string lower = *text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "human" || lower == "text" || lower == "table") return OutputFormat(Human);
  if (lower == "json") return OutputFormat(Json);
  if (lower == "yaml" || lower == "yml") return OutputFormat(Yaml);
  return std::unexpected(
      CliError::usage(fmt::format("unknown output format '{}' (use human|json|yaml)", lower)));
}

// ---------------------------------------------------------------------------
// Serialisers

namespace {

constexpr std::string_view kBullet = "  \u2022 ";

std::string dump_json(const json& value, int indent) {
  try {
    return value.dump(indent, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
}

// One code point of `text` at `pos`: its value and byte length, or -1 and one
// byte for a malformed sequence.
struct Decoded {
  std::int32_t cp;
  std::size_t len;
};

Decoded decode_at(std::string_view text, std::size_t pos) {
  Utf8Char c = next_utf8_char(text, pos);
  if (!c.valid) return {-1, 1};
  return {static_cast<std::int32_t>(c.cp), c.len};
}

bool is_yaml_bool_or_null_word(std::string_view s) {
  // YAML 1.1 readers take these (in any of their casings) as booleans or null.
  static constexpr std::array<std::string_view, 9> kWords = {"y",     "yes", "n",   "no",  "true",
                                                             "false", "on",  "off", "null"};
  std::string lower(s);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (auto w : kWords) {
    if (lower == w) return true;
  }
  return false;
}

// Plain (unquoted) only when no YAML reader can take the text for anything
// but a string: a letter, "_" or "/" first, then letters, digits and "_./-".
bool is_plain_safe(std::string_view s) {
  if (s.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!(alpha(s[0]) || s[0] == '_' || s[0] == '/')) return false;
  for (char c : s) {
    if (!(alpha(c) || digit(c) || c == '_' || c == '.' || c == '/' || c == '-')) return false;
  }
  return !is_yaml_bool_or_null_word(s);
}

// YAML's printable set; everything else must be escaped inside double quotes.
bool is_yaml_printable(std::int32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0x7E) ||
         (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

std::string yaml_quoted(std::string_view s) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto [cp, len] = decode_at(s, pos);
    if (cp < 0) {
      out += "\uFFFD";  // like the JSON writer: malformed bytes become U+FFFD
      pos += len;
      continue;
    }
    if (auto escape = common_escape(static_cast<char32_t>(cp)); !escape.empty()) {
      out += escape;
      pos += len;
      continue;
    }
    switch (cp) {
      // Line breaks that YAML readers would fold or normalise.
      case 0x85:
        out += "\\N";
        break;
      case 0x2028:
        out += "\\L";
        break;
      case 0x2029:
        out += "\\P";
        break;
      default:
        if (!is_yaml_printable(cp)) {
          out += cp <= 0xFF ? fmt::format("\\x{:02X}", cp) : fmt::format("\\u{:04X}", cp);
        } else {
          out.append(s.substr(pos, len));
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

std::string yaml_string(std::string_view s) {
  return is_plain_safe(s) ? std::string(s) : yaml_quoted(s);
}

// The JSON writer's number text, with "1e+20" written "1.0e+20" so that YAML
// 1.1 readers (which need a dot in a float) read a float back.
std::string yaml_number(const json& value) {
  std::string text = dump_json(value, -1);
  if (value.is_number_float()) {
    auto e = text.find_first_of("eE");
    if (e != std::string::npos && text.find('.') == std::string::npos) text.insert(e, ".0");
  }
  return text;
}

bool is_block_container(const json& value) {
  return (value.is_object() || value.is_array()) && !value.empty();
}

std::string yaml_scalar(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case json::value_t::string:
      return yaml_string(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "[]";
    case json::value_t::object:
      return "{}";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return yaml_number(value);
    default:
      return "null";
  }
}

void newline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent), ' ');
}

// Block style. The cursor stands at column `indent` when a node starts, either
// at the start of a line or right after "- ".
void emit_yaml(std::string& out, const json& value, int indent) {
  if (!is_block_container(value)) {
    out += yaml_scalar(value);
    return;
  }
  bool first = true;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!first) newline(out, indent);
      first = false;
      out += "- ";
      emit_yaml(out, item, indent + 2);
    }
    return;
  }
  for (const auto& [key, item] : value.items()) {
    if (!first) newline(out, indent);
    first = false;
    std::string key_text = yaml_string(key);
    // Readers refuse implicit keys longer than 1024 characters.
    bool explicit_key = key_text.size() > 1000;
    if (explicit_key) {
      out += "? " + key_text;
      newline(out, indent);
      out += ':';
    } else {
      out += key_text + ':';
    }
    if (is_block_container(item)) {
      newline(out, indent + 2);
      emit_yaml(out, item, indent + 2);
    } else {
      out += ' ';
      out += yaml_scalar(item);
    }
  }
}

}  // namespace

json optional_text(const std::optional<std::string>& value) {
  return value ? json(*value) : json(nullptr);
}

std::string to_pretty_json(const json& value) {
  return dump_json(value, 2);
}

std::string to_yaml(const json& value) {
  try {
    std::string out;
    emit_yaml(out, value, 0);
    return out;
  } catch (const std::exception&) {
    return {};
  }
}

// ---------------------------------------------------------------------------
// Cells, paths and the table

std::string cell_text(const json* value) {
  if (value == nullptr || value->is_null()) return "-";
  switch (value->type()) {
    case json::value_t::boolean:
      return value->get<bool>() ? "true" : "false";
    case json::value_t::string:
      return value->get<std::string>();
    case json::value_t::array: {
      std::string out;
      bool first = true;
      for (const auto& item : *value) {
        if (!first) out += ',';
        first = false;
        out += cell_text(&item);
      }
      return out;
    }
    default:
      return dump_json(*value, -1);  // numbers and objects
  }
}

const json* lookup_path(const json& value, std::string_view path) {
  const json* current = &value;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string_view piece =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!current->is_object()) return nullptr;
    auto it = current->find(piece);
    if (it == current->end()) return nullptr;
    current = &*it;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto [cp, len] = decode_at(text, pos);
    width += cp < 0 ? 1 : static_cast<std::size_t>(utf8proc_charwidth(cp));
    pos += len;
  }
  return width;
}

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string repeat(std::string_view piece, std::size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

// A horizontal rule: left end, fill over each column (with its padding), crossings, right end.
std::string rule(const std::vector<std::size_t>& widths, std::string_view left,
                 std::string_view fill, std::string_view cross, std::string_view right) {
  std::string line(left);
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) line += cross;
    line += repeat(fill, widths[c] + 2);
  }
  line += right;
  return line;
}

// One logical row, as tall as its tallest cell.
void draw_row(const std::function<void(std::string_view)>& emit,
              const std::vector<std::vector<std::string_view>>& cells,
              const std::vector<std::size_t>& widths) {
  std::size_t height = 1;
  for (const auto& cell : cells) height = std::max(height, cell.size());
  std::string line;
  for (std::size_t l = 0; l < height; ++l) {
    line = "\u2502";
    for (std::size_t c = 0; c < widths.size(); ++c) {
      if (c > 0) line += "\u2506";
      std::string_view text = c < cells.size() && l < cells[c].size() ? cells[c][l] : "";
      line += ' ';
      line += text;
      line.append(widths[c] - std::min(widths[c], display_width(text)) + 1, ' ');
    }
    line += "\u2502";
    emit(line);
  }
}

// A table kept compactly while its rows arrive (a list can hold a hundred
// thousand of them): the cell texts one after another in one buffer, and the
// column widths as they grow. Drawn line by line.
class Table {
 public:
  explicit Table(const std::vector<std::string>& headers) : widths_(headers.size(), 0) {
    add_row(headers);
  }

  void add_row(const std::vector<std::string>& row) {
    for (std::size_t c = 0; c < widths_.size(); ++c) {
      std::string_view text = c < row.size() ? std::string_view(row[c]) : std::string_view();
      for (auto line : split_lines(text)) widths_[c] = std::max(widths_[c], display_width(line));
      texts_ += text;
      ends_.push_back(texts_.size());
    }
    ++rows_;
  }

  // Every line without its line break: the top rule, the header row, the
  // header rule, the rows, the bottom rule.
  void draw(const std::function<void(std::string_view)>& emit) const {
    const std::size_t ncols = widths_.size();
    emit(rule(widths_, "\u250C", "\u2500", "\u252C", "\u2510"));
    std::vector<std::vector<std::string_view>> cells(ncols);
    for (std::size_t r = 0; r < rows_; ++r) {
      for (std::size_t c = 0; c < ncols; ++c) {
        const std::size_t i = r * ncols + c;
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        cells[c] = split_lines(std::string_view(texts_).substr(begin, ends_[i] - begin));
      }
      draw_row(emit, cells, widths_);
      if (r == 0) emit(rule(widths_, "\u255E", "\u2550", "\u256A", "\u2561"));
    }
    emit(rule(widths_, "\u2514", "\u2500", "\u2534", "\u2518"));
  }

 private:
  std::string texts_;
  std::vector<std::size_t> ends_;  // where each cell ends in texts_, row by row
  std::vector<std::size_t> widths_;
  std::size_t rows_ = 0;  // the header row included
};

// Collects output and hands it on in pieces of about 64 KiB; the last piece
// goes with flush().
class Chunked {
 public:
  explicit Chunked(const std::function<void(std::string_view)>& write) : write_(write) {}

  void add(std::string_view piece) {
    pending_ += piece;
    if (pending_.size() >= 64 * 1024) flush();
  }
  void flush() {
    if (pending_.empty()) return;
    write_(pending_);
    pending_.clear();
  }

 private:
  const std::function<void(std::string_view)>& write_;
  std::string pending_;
};

}  // namespace

std::string draw_table(const std::vector<std::string>& headers,
                       const std::vector<std::vector<std::string>>& rows) {
  Table table(headers);
  for (const auto& row : rows) table.add_row(row);
  std::string out;
  bool first = true;
  table.draw([&](std::string_view line) {
    if (!first) out += '\n';
    first = false;
    out += line;
  });
  return out;
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

// Human: every text from the value is made terminal-safe before its width is
// measured, so the escapes are what the table is laid out for.
std::string cell(const json& from, std::string_view path) {
  return escape_controls(cell_text(lookup_path(from, path)));
}

std::vector<std::string> headers_of(ColumnSet columns) {
  std::vector<std::string> headers;
  for (const auto& col : columns) headers.emplace_back(col.header);
  return headers;
}

std::vector<std::string> row_of(const json& item, ColumnSet columns) {
  std::vector<std::string> row;
  for (const auto& col : columns) row.push_back(cell(item, col.path));
  return row;
}

}  // namespace

std::string render_value_text(OutputFormat format, const json& value,
                              std::optional<ColumnSet> columns) {
  if (format == OutputFormat::Yaml) return to_yaml(value) + "\n";
  if (format == OutputFormat::Json) return to_pretty_json(value) + "\n";
  if (columns) {
    if (value.is_array()) {
      if (value.empty()) return "(no items)\n";
      std::vector<std::vector<std::string>> rows;
      rows.reserve(value.size());
      for (const auto& item : value) rows.push_back(row_of(item, *columns));
      return draw_table(headers_of(*columns), rows) + "\n";
    }
    if (value.is_object()) {
      std::vector<std::vector<std::string>> rows;
      for (const auto& col : *columns) {
        rows.push_back({std::string(col.header), cell(value, col.path)});
      }
      return draw_table({"FIELD", "VALUE"}, rows) + "\n";
    }
  }
  // The JSON writer escapes C0 controls but writes DEL and C1 controls as they are.
  return escape_controls(to_pretty_json(value)) + "\n";
}

std::size_t render_json_text(OutputFormat format, std::string_view text,
                             std::optional<ColumnSet> columns,
                             const std::function<void(std::string_view)>& write) {
  const bool table = format == OutputFormat::Human && columns.has_value();
  Chunked out(write);
  std::size_t count = 0;
  std::optional<Table> rows;
  const bool array = strict_json::for_each_array_element(text, [&](std::string_view piece) {
    const json item = json::parse(piece);
    ++count;
    if (table) {
      if (!rows) rows.emplace(headers_of(*columns));
      rows->add_row(row_of(item, *columns));
    } else if (format == OutputFormat::Yaml) {
      std::string node = count == 1 ? "- " : "\n- ";
      emit_yaml(node, item, 2);
      out.add(node);
    } else {
      // The array's own lines are indented by two; no string in the dump
      // holds a raw line break, so every one of them starts a line.
      std::string node = count == 1 ? "[\n  " : ",\n  ";
      for (char c : to_pretty_json(item)) {
        node += c;
        if (c == '\n') node += "  ";
      }
      out.add(format == OutputFormat::Human ? escape_controls(node) : node);
    }
  });
  if (!array) {
    out.add(render_value_text(format, json::parse(text), columns));
    out.flush();
    return 0;
  }
  if (table) {
    if (rows) {
      rows->draw([&out](std::string_view line) {
        out.add(line);
        out.add("\n");
      });
    } else {
      out.add("(no items)\n");
    }
  } else if (format == OutputFormat::Yaml) {
    out.add(count == 0 ? "[]\n" : "\n");
  } else {
    out.add(count == 0 ? "[]\n" : "\n]\n");
  }
  out.flush();
  return count;
}

namespace {

struct ErrorHints {
  std::string_view code;
  std::vector<std::string_view> hints;
};

// Indexed by CliError::Kind. The dashes line up after the 32nd character.
const std::array<ErrorHints, 10>& hint_table() {
  static const std::array<ErrorHints, 10> table = {{
      {"usage", {"Append --help to the command for usage and examples."}},
      {"unauthorized",
       {"quorvanta auth login            \u2014 sign in with a browser",
        "quorvanta auth login --with-token  \u2014 sign in with an API key (headless/agents)",
        "quorvanta auth status           \u2014 check whether you are logged in"}},
      {"forbidden",
       {"This action likely needs a `:manage` scope, which user (browser) tokens do not carry.",
        "Create an API key with the needed scope in the portal, then: quorvanta auth login "
        "--with-token",
        "quorvanta auth status           \u2014 see the scopes on your current token"}},
      {"not_found",
       {"quorvanta app list              \u2014 list deployments and copy a valid id",
        "quorvanta org list / quorvanta project list  \u2014 confirm you are in the right "
        "org/project"}},
      {"conflict",
       {"Re-check current state (e.g. `quorvanta app view <id>`) \u2014 the resource may already "
        "be in the target state."}},
      {"rate_limited", {"Wait a few seconds and retry; back off if it persists."}},
      {"network",
       {"quorvanta config show           \u2014 verify the service URLs for this profile",
        "Check connectivity / any QUORVANTA_*_URL overrides."}},
      {"server_error",
       {"Server-side error; retry shortly. If it persists, report it with the message above."}},
      {"", {}},  // Api: the service's own code, no hints
      {"error", {}},
  }};
  return table;
}

}  // namespace

std::string render_error_text(OutputFormat format, const CliError& error) {
  const ErrorHints& entry = hint_table()[static_cast<std::size_t>(error.kind())];
  if (format == OutputFormat::Human) {
    // Messages quote service answers, token claims and stored values; a line
    // break in one must not start a line of its own.
    const std::string message = error.display();
    std::string out =
        "error: " + (error.multiline() ? escape_controls(message) : escape_line(message)) + "\n";
    if (!entry.hints.empty()) {
      out += "\nTry:\n";
      for (auto hint : entry.hints) {
        out += kBullet;
        out += hint;
        out += '\n';
      }
    }
    return out;
  }
  json next_steps = json::array();
  for (auto hint : entry.hints) next_steps.push_back(std::string(hint));
  bool is_api = error.kind() == CliError::Kind::Api;
  json body = {
      {"error",
       {{"code", is_api ? error.code() : std::string(entry.code)},
        {"message", error.display()},
        {"next_steps", std::move(next_steps)},
        {"status", is_api ? json(error.status()) : json(nullptr)}}},
      {"ok", false},
  };
  return (format == OutputFormat::Json ? to_pretty_json(body) : to_yaml(body)) + "\n";
}

std::string footer_text(bool quiet, const std::optional<std::string>& summary,
                        const std::vector<std::string>& next_steps,
                        const std::vector<std::string>& notes) {
  if (quiet) return {};
  // Guidance may name what a service returned; it reaches the terminal safe,
  // each text on its one line.
  std::string out;
  if (summary) out += escape_line(*summary) + "\n";
  auto section = [&out](std::string_view title, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += title;
    out += '\n';
    for (const auto& item : items) {
      out += kBullet;
      out += escape_line(item);
      out += '\n';
    }
  };
  section("Next steps:", next_steps);
  section("Notes:", notes);
  return out;
}

void render_value(OutputFormat format, const json& value, std::optional<ColumnSet> columns) {
  write_stdout(render_value_text(format, value, columns));
}

void render_error(OutputFormat format, const CliError& error) {
  std::string text = render_error_text(format, error);
  if (format == OutputFormat::Json) {
    write_stdout(text);
  } else {
    write_stderr(text);
  }
}

void print_footer(bool quiet, const std::optional<std::string>& summary,
                  const std::vector<std::string>& next_steps,
                  const std::vector<std::string>& notes) {
  std::string text = footer_text(quiet, summary, next_steps, notes);
  if (!text.empty()) write_stderr(text);
}

void print_line(std::string_view line) {
  write_stdout(escape_line(line) + "\n");
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Writes all of `text`; returns 0 or the errno of the failure.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

[[noreturn]] void fail_write(std::string_view stream, int err) {
  std::string message =
      fmt::format("error: failed writing to {}: {}\n", stream, std::strerror(err));
  (void)write_all(STDERR_FILENO, message);
  // No exit handlers or buffered flushes: the stream is already broken.
  ::_exit(101);
}

}  // namespace

void write_stdout(std::string_view text) {
  if (int err = write_all(STDOUT_FILENO, text); err != 0) fail_write("stdout", err);
}

void write_stderr(std::string_view text) {
  if (int err = write_all(STDERR_FILENO, text); err != 0) fail_write("stderr", err);
}

}  // namespace quorvanta
