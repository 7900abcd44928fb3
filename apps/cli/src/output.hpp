#pragma once

// Output formats, value rendering, guidance footers and error output.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "error.hpp"

namespace quorvanta {

class OutputFormat {
 public:
  enum Value : std::uint8_t { Human, Json, Yaml };

  constexpr OutputFormat(Value v = Human) : value_(v) {}
  constexpr operator Value() const { return value_; }

  // Maps the global --output text (ASCII case-insensitive): human|text|table,
  // json, yaml|yml; none is human. Resolved once, in main, and passed on.
  static std::expected<OutputFormat, CliError> resolve(const std::optional<std::string>& text);

 private:
  Value value_;
};

// (header, dotted JSON path) pairs choosing the table columns in human format.
struct Column {
  std::string_view header;
  std::string_view path;
};
using ColumnSet = std::span<const Column>;

// The texts, built in memory; the print functions write them in one piece.
std::string render_value_text(OutputFormat format, const nlohmann::json& value,
                              std::optional<ColumnSet> columns);
std::string render_error_text(OutputFormat format, const CliError& error);
std::string footer_text(bool quiet, const std::optional<std::string>& summary,
                        const std::vector<std::string>& next_steps,
                        const std::vector<std::string>& notes);

// Text that came from outside the program (a service's answer, a token claim,
// a stored value) reaches a terminal only through these: in human form they
// pass every such text through escape_controls() (text.hpp), cells before
// their width is measured, and through escape_line() where the text stands
// on one line (an error message, a footer line, a printed line); JSON and
// YAML keep their own exact escaping.

// Writes what render_value_text gives for the parsed `text`, which
// strict_json::check_json_text has accepted, through `write` in pieces. A
// top-level array is read and written one element at a time, so a list of a
// hundred thousand rows is never held as one parsed value nor as one text.
// Returns the number of elements of an array, 0 for any other value. A
// table that would hold more than `table_limit` bytes of cells is not kept:
// the text is read twice more instead, once to measure, once to draw.
inline constexpr std::size_t TABLE_LIMIT = std::size_t{48} * 1024 * 1024;
std::size_t render_json_text(OutputFormat format, std::string_view text,
                             std::optional<ColumnSet> columns,
                             const std::function<void(std::string_view)>& write,
                             std::size_t table_limit = TABLE_LIMIT);

// What render_value_text gives, through `write` in pieces of about 64 KiB.
void render_value_to(OutputFormat format, const nlohmann::json& value,
                     std::optional<ColumnSet> columns,
                     const std::function<void(std::string_view)>& write);
// Writes to standard output, as render_value_to does.
void render_value(OutputFormat format, const nlohmann::json& value,
                  std::optional<ColumnSet> columns = std::nullopt);
// Human and YAML forms go to standard error, the JSON form to standard output.
void render_error(OutputFormat format, const CliError& error);
// Writes the footer to standard error unless quiet.
void print_footer(bool quiet, const std::optional<std::string>& summary,
                  const std::vector<std::string>& next_steps,
                  const std::vector<std::string>& notes);
// A plain line of human output (a confirmation, a message) on standard
// output, with its line break; for any line that quotes an outside value.
void print_line(std::string_view line);

// The table-cell text of one value (nullptr for a missing value).
std::string cell_text(const nlohmann::json* value);
// Dotted path look-up; nullptr when missing. Arrays are not indexed.
const nlohmann::json* lookup_path(const nlohmann::json& value, std::string_view path);
// Draws the box table; the last line has no line break.
std::string draw_table(const std::vector<std::string>& headers,
                       const std::vector<std::vector<std::string>>& rows);
// Display width in terminal columns (wide characters count two).
std::size_t display_width(std::string_view text);

// Serialisers shared by every command.
std::string to_pretty_json(const nlohmann::json& value);
// A text, or null when there is none.
nlohmann::json optional_text(const std::optional<std::string>& value);
std::string to_yaml(const nlohmann::json& value);

// Writes everything to stdout/stderr or ends the process with 101 naming the
// stream: a lost write must never look like success.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

}  // namespace quorvanta
