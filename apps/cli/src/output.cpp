#include "output.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <fmt/format.h>
#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"
#include "strict_json.hpp"
#include "text.hpp"

namespace quorvanta {

using nlohmann::json;

// ---------------------------------------------------------------------------
// Output format

std::expected<OutputFormat, CliError> OutputFormat::resolve(
    const std::optional<std::string>& text) {
  if (!text) return OutputFormat(Human);
  const std::string lower = ascii_lower(*text);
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

using Write = std::function<void(std::string_view)>;

// Collects output and hands it on in pieces of about 64 KiB, so that no
// rendering is ever held whole (a value's pretty form can be many times its
// size); the rest goes with flush(). With `escape`, each piece goes through
// escape_controls() first and is cut only between characters.
class Pieces {
 public:
  explicit Pieces(const Write& write, bool escape = false) : write_(write), escape_(escape) {}

  // Where output is appended; spill() after appending.
  std::string& text() { return pending_; }
  void spill() {
    if (pending_.size() >= PIECE_SIZE) hand_on(false);
  }
  void add(std::string_view piece) {
    if (piece.size() >= PIECE_SIZE && !escape_) {
      // A large piece goes on as it is rather than through a copy.
      hand_on(true);
      write_(piece);
      return;
    }
    pending_ += piece;
    spill();
  }
  void flush() { hand_on(true); }

 private:
  static constexpr std::size_t PIECE_SIZE = 64 * 1024;

  void hand_on(bool all) {
    std::size_t cut = pending_.size();
    if (escape_ && !all && cut > 0) {
      // The last character may still be incomplete: it waits for the next piece.
      std::size_t last = cut - 1;
      while (last > 0 && (static_cast<unsigned char>(pending_[last]) & 0xC0) == 0x80) --last;
      if (last > 0) cut = last;
    }
    if (cut == 0) return;
    const std::string_view piece = std::string_view(pending_).substr(0, cut);
    if (escape_) {
      write_(escape_controls(piece));
    } else {
      write_(piece);
    }
    pending_.erase(0, cut);
  }

  const Write& write_;
  bool escape_;
  std::string pending_;
};

// The JSON writer's output, straight into pieces.
class PiecesAdapter final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit PiecesAdapter(Pieces& out) : out_(out) {}
  void write_character(char c) override {
    out_.text() += c;
    out_.spill();
  }
  void write_characters(const char* s, std::size_t length) override {
    out_.text().append(s, length);
    out_.spill();
  }

 private:
  Pieces& out_;
};

// What dump_json(value, indent) gives, written into `out`; a pretty form's
// inner lines start `current_indent` columns further in (its first line
// stands wherever the cursor is).
void dump_into(Pieces& out, const json& value, int indent, unsigned current_indent = 0) {
  nlohmann::detail::serializer<json> writer(std::make_shared<PiecesAdapter>(out), ' ',
                                            json::error_handler_t::replace);
  const bool pretty = indent >= 0;
  writer.dump(value, pretty, false, pretty ? static_cast<unsigned>(indent) : 0, current_indent);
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
  const std::string lower = ascii_lower(s);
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

// Appends rather than returns: a value's string can be hundreds of
// megabytes, and its quoted form is then not copied once more.
void append_yaml_quoted(std::string& out, std::string_view s) {
  out += '"';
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
}

void append_yaml_string(std::string& out, std::string_view s) {
  if (is_plain_safe(s)) {
    out += s;
  } else {
    append_yaml_quoted(out, s);
  }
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

void append_yaml_scalar(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::string:
      append_yaml_string(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::array:
      out += "[]";
      return;
    case json::value_t::object:
      out += "{}";
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      out += yaml_number(value);
      return;
    default:
      out += "null";
      return;
  }
}

void newline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent), ' ');
}

// Block style. The cursor stands at column `indent` when a node starts, either
// at the start of a line or right after "- ".
void emit_yaml(Pieces& pieces, const json& value, int indent) {
  std::string& out = pieces.text();
  if (!is_block_container(value)) {
    append_yaml_scalar(out, value);
    pieces.spill();
    return;
  }
  bool first = true;
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!first) newline(out, indent);
      first = false;
      out += "- ";
      emit_yaml(pieces, item, indent + 2);
    }
    return;
  }
  for (const auto& [key, item] : value.items()) {
    if (!first) newline(out, indent);
    first = false;
    const std::size_t key_start = out.size();
    append_yaml_string(out, key);
    // Readers refuse implicit keys longer than 1024 characters.
    if (out.size() - key_start > 1000) {
      out.insert(key_start, "? ");
      newline(out, indent);
    }
    out += ':';
    if (is_block_container(item)) {
      newline(out, indent + 2);
      emit_yaml(pieces, item, indent + 2);
    } else {
      out += ' ';
      append_yaml_scalar(out, item);
      pieces.spill();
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
    const Write write = [&out](std::string_view piece) { out += piece; };
    Pieces pieces(write);
    emit_yaml(pieces, value, 0);
    pieces.flush();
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

// The lines of a cell, one at a time: a cell can hold millions of them.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  // The next line, or none after the last.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    const std::size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    std::string_view line = rest_.substr(0, nl);
    rest_.remove_prefix(nl + 1);
    return line;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

std::size_t line_count(std::string_view text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

// `piece` `count` times, in bounded pieces: a column can be millions wide.
void put_repeated(Pieces& out, std::string_view piece, std::size_t count) {
  while (count > 0) {
    const std::size_t batch = std::min<std::size_t>(count, 4096);
    std::string& text = out.text();
    if (piece.size() == 1) {
      text.append(batch, piece.front());
    } else {
      for (std::size_t i = 0; i < batch; ++i) text += piece;
    }
    count -= batch;
    out.spill();
  }
}

// A horizontal rule and its line break: left end, fill over each column
// (with its padding), crossings, right end.
void put_rule(Pieces& out, const std::vector<std::size_t>& widths, std::string_view left,
              std::string_view fill, std::string_view cross, std::string_view right) {
  out.text() += left;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    if (c > 0) out.text() += cross;
    put_repeated(out, fill, widths[c] + 2);
  }
  out.add(right);
  out.add("\n");
}

void put_top(Pieces& out, const std::vector<std::size_t>& widths) {
  put_rule(out, widths, "\u250C", "\u2500", "\u252C", "\u2510");
}
void put_header_rule(Pieces& out, const std::vector<std::size_t>& widths) {
  put_rule(out, widths, "\u255E", "\u2550", "\u256A", "\u2561");
}
void put_bottom(Pieces& out, const std::vector<std::size_t>& widths) {
  put_rule(out, widths, "\u2514", "\u2500", "\u2534", "\u2518");
}

// One logical row, as tall as its tallest cell, each line with its line
// break; a column past the cells given is empty.
void put_row(Pieces& out, const std::vector<std::string_view>& cells,
             const std::vector<std::size_t>& widths) {
  std::size_t height = 1;
  std::vector<Lines> lines;
  for (std::size_t c = 0; c < widths.size(); ++c) {
    const std::string_view text = c < cells.size() ? cells[c] : std::string_view();
    height = std::max(height, line_count(text));
    lines.emplace_back(text);
  }
  for (std::size_t l = 0; l < height; ++l) {
    out.text() += "\u2502";
    for (std::size_t c = 0; c < widths.size(); ++c) {
      if (c > 0) out.text() += "\u2506";
      const std::string_view text = lines[c].next().value_or(std::string_view());
      out.text() += ' ';
      out.add(text);
      put_repeated(out, " ", widths[c] - std::min(widths[c], display_width(text)) + 1);
    }
    out.add("\u2502\n");
  }
}

using Row = std::vector<std::string>;

// Widens the columns to what the row's cells need (as many columns as there
// are widths; a short row has empty cells).
void widen(std::vector<std::size_t>& widths, const Row& row) {
  for (std::size_t c = 0; c < widths.size(); ++c) {
    Lines lines(c < row.size() ? std::string_view(row[c]) : std::string_view());
    while (auto line = lines.next()) widths[c] = std::max(widths[c], display_width(*line));
  }
}

void put_cells(Pieces& out, const Row& row, const std::vector<std::size_t>& widths) {
  put_row(out, std::vector<std::string_view>(row.begin(), row.end()), widths);
}

// Calls its argument with every row of a table, in order, each time it is called.
using EachRow = std::function<void(const std::function<void(const Row&)>&)>;

// A table whose rows are made twice, once to measure and once to draw, and
// never held: as much memory for a million rows as for one.
void put_table_twice(Pieces& out, const Row& headers, const EachRow& each_row) {
  std::vector<std::size_t> widths(headers.size(), 0);
  widen(widths, headers);
  each_row([&](const Row& row) { widen(widths, row); });
  put_top(out, widths);
  put_cells(out, headers, widths);
  put_header_rule(out, widths);
  each_row([&](const Row& row) { put_cells(out, row, widths); });
  put_bottom(out, widths);
}

// A table kept compactly while its rows arrive (a list can hold a hundred
// thousand of them): the cell texts one after another in one buffer, and the
// column widths as they grow. Drawn line by line.
class Table {
 public:
  explicit Table(const Row& headers) : widths_(headers.size(), 0) { add_row(headers); }

  void add_row(const Row& row) {
    widen(widths_, row);
    for (std::size_t c = 0; c < widths_.size(); ++c) {
      texts_ += c < row.size() ? std::string_view(row[c]) : std::string_view();
      ends_.push_back(texts_.size());
    }
    ++rows_;
  }

  // What the table holds, in bytes, with `row` added.
  std::size_t size_with(const Row& row) const {
    std::size_t bytes = texts_.size() + (ends_.size() + widths_.size()) * sizeof(std::size_t);
    for (const auto& text : row) bytes += text.size();
    return bytes;
  }

  // The top rule, the header row, the header rule, the rows, the bottom rule.
  void draw(Pieces& out) const {
    const std::size_t ncols = widths_.size();
    put_top(out, widths_);
    std::vector<std::string_view> cells(ncols);
    for (std::size_t r = 0; r < rows_; ++r) {
      for (std::size_t c = 0; c < ncols; ++c) {
        const std::size_t i = r * ncols + c;
        const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
        cells[c] = std::string_view(texts_).substr(begin, ends_[i] - begin);
      }
      put_row(out, cells, widths_);
      if (r == 0) put_header_rule(out, widths_);
    }
    put_bottom(out, widths_);
  }

 private:
  std::string texts_;
  std::vector<std::size_t> ends_;  // where each cell ends in texts_, row by row
  std::vector<std::size_t> widths_;
  std::size_t rows_ = 0;  // the header row included
};

}  // namespace

std::string draw_table(const std::vector<std::string>& headers,
                       const std::vector<std::vector<std::string>>& rows) {
  Table table(headers);
  for (const auto& row : rows) table.add_row(row);
  std::string out;
  const Write write = [&out](std::string_view piece) { out += piece; };
  Pieces pieces(write);
  table.draw(pieces);
  pieces.flush();
  out.pop_back();  // the last line has no line break
  return out;
}

// ---------------------------------------------------------------------------
// Rendering

namespace {

// cell_text() made terminal-safe (every text from the value is escaped before
// its width is measured, so the escapes are what the table is laid out for),
// without holding an unescaped copy of a large value first.
void append_cell(std::string& out, const json* value) {
  if (value == nullptr || value->is_null()) {
    out += '-';
    return;
  }
  switch (value->type()) {
    case json::value_t::boolean:
      out += value->get<bool>() ? "true" : "false";
      return;
    case json::value_t::string:
      if (out.empty()) {
        out = escape_cell(value->get_ref<const std::string&>());
      } else {
        out += escape_cell(value->get_ref<const std::string&>());
      }
      return;
    case json::value_t::array: {
      bool first = true;
      for (const auto& item : *value) {
        if (!first) out += ',';
        first = false;
        append_cell(out, &item);
      }
      return;
    }
    default: {  // numbers and objects
      const Write write = [&out](std::string_view piece) { out += piece; };
      Pieces pieces(write, true);
      dump_into(pieces, *value, -1);
      pieces.flush();
    }
  }
}

std::string cell(const json& from, std::string_view path) {
  std::string out;
  append_cell(out, lookup_path(from, path));
  return out;
}

Row headers_of(ColumnSet columns) {
  Row headers;
  for (const auto& col : columns) headers.emplace_back(col.header);
  return headers;
}

Row row_of(const json& item, ColumnSet columns) {
  Row row;
  for (const auto& col : columns) row.push_back(cell(item, col.path));
  return row;
}

// What render_value_text gives, through `write` in pieces.
void write_value(OutputFormat format, const json& value, std::optional<ColumnSet> columns,
                 const Write& write) {
  if (format == OutputFormat::Human && columns && (value.is_array() || value.is_object())) {
    Pieces out(write);
    if (value.is_array() && value.empty()) {
      out.add("(no items)\n");
    } else if (value.is_array()) {
      const EachRow each_row = [&](const std::function<void(const Row&)>& row) {
        for (const auto& item : value) row(row_of(item, *columns));
      };
      put_table_twice(out, headers_of(*columns), each_row);
    } else {
      Table table({"FIELD", "VALUE"});
      for (const auto& col : *columns)
        table.add_row({std::string(col.header), cell(value, col.path)});
      table.draw(out);
    }
    out.flush();
    return;
  }
  // The JSON writer escapes C0 controls but writes DEL and C1 controls as
  // they are: the human form goes through the terminal filter.
  Pieces out(write, format == OutputFormat::Human);
  if (format == OutputFormat::Yaml) {
    emit_yaml(out, value, 0);
  } else {
    dump_into(out, value, 2);
  }
  out.add("\n");
  out.flush();
}

}  // namespace

std::string render_value_text(OutputFormat format, const json& value,
                              std::optional<ColumnSet> columns) {
  std::string out;
  write_value(format, value, columns, [&out](std::string_view piece) { out += piece; });
  return out;
}

std::size_t render_json_text(OutputFormat format, std::string_view text,
                             std::optional<ColumnSet> columns,
                             const std::function<void(std::string_view)>& write,
                             std::size_t table_limit) {
  const bool table = format == OutputFormat::Human && columns.has_value();
  Pieces out(write, format == OutputFormat::Human && !table);
  std::size_t count = 0;
  std::optional<Table> rows;
  bool too_many_rows = false;
  const bool array = strict_json::for_each_array_element(text, [&](std::string_view piece) {
    ++count;
    if (too_many_rows) return;
    const json item = json::parse(piece);
    if (table) {
      if (!rows) rows.emplace(headers_of(*columns));
      Row row = row_of(item, *columns);
      if (rows->size_with(row) > table_limit) {
        rows.reset();
        too_many_rows = true;
      } else {
        rows->add_row(row);
      }
    } else if (format == OutputFormat::Yaml) {
      out.add(count == 1 ? "- " : "\n- ");
      emit_yaml(out, item, 2);
    } else {
      // The array's own lines are indented by two.
      out.add(count == 1 ? "[\n  " : ",\n  ");
      dump_into(out, item, 2, 2);
    }
  });
  if (!array) {
    write_value(format, json::parse(text), columns, write);
    return 0;
  }
  if (too_many_rows) {
    const EachRow each_row = [&](const std::function<void(const Row&)>& row) {
      strict_json::for_each_array_element(
          text, [&](std::string_view piece) { row(row_of(json::parse(piece), *columns)); });
    };
    put_table_twice(out, headers_of(*columns), each_row);
  } else if (rows) {
    rows->draw(out);
  } else if (table) {
    out.add("(no items)\n");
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

void render_value_to(OutputFormat format, const json& value, std::optional<ColumnSet> columns,
                     const std::function<void(std::string_view)>& write) {
  write_value(format, value, columns, write);
}

void render_value(OutputFormat format, const json& value, std::optional<ColumnSet> columns) {
  write_value(format, value, columns, write_stdout);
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

[[noreturn]] void fail_write(std::string_view stream, int err) {
  std::string message =
      fmt::format("error: failed writing to {}: {}\n", stream, std::strerror(err));
  (void)platform::write_all(STDERR_FILENO, message);
  // No exit handlers or buffered flushes: the stream is already broken.
  ::_exit(101);
}

}  // namespace

void write_stdout(std::string_view text) {
  if (auto written = platform::write_all(STDOUT_FILENO, text); !written) {
    fail_write("stdout", written.error());
  }
}

void write_stderr(std::string_view text) {
  if (auto written = platform::write_all(STDERR_FILENO, text); !written) {
    fail_write("stderr", written.error());
  }
}

}  // namespace quorvanta
