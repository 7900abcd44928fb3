// The renderer of service answers: the answer is read as the program reads
// one (the strict JSON reader), then drawn as a table, JSON or YAML. The human
// form must be safe for a terminal whatever the answer holds. A list kept as
// text and rendered element by element must be refused exactly where the
// parsed answer is, and print exactly what the parsed answer prints.

#include <array>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "output.hpp"
#include "strict_json.hpp"

namespace {

// Columns with the paths a command uses: plain, nested, missing and odd.
constexpr std::array<quorvanta::Column, 6> COLUMNS{{
    {"ID", "id"},
    {"NAME", "name"},
    {"OWNER", "owner.name"},
    {"DEEP", "a.b.c.d"},
    {"EMPTY", ""},
    {"DOTS", "a..b."},
}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  if (size == 0) return 0;
  // The first byte picks the form; the rest is the answer.
  const std::string_view answer = fuzz::as_text(data + 1, size - 1);
  auto value = strict_json::parse_json_text(answer);
  auto checked = strict_json::check_json_text(answer);
  fuzz::check(value.has_value() == checked.has_value(), "the check refuses what the parse does");
  if (!value) {
    fuzz::check(checked.error() == value.error(), "the check's message is the parse's");
    return 0;
  }
  std::string rendered;
  OutputFormat format = OutputFormat::Human;
  std::optional<ColumnSet> columns;
  switch (data[0] % 4) {
    case 0: {
      columns = ColumnSet(COLUMNS);
      rendered = render_value_text(format, *value, columns);
      fuzz::check(fuzz::is_terminal_safe(rendered), "a table is terminal-safe");
      break;
    }
    case 1: {
      rendered = render_value_text(format, *value, columns);
      fuzz::check(fuzz::is_terminal_safe(rendered), "human JSON is terminal-safe");
      break;
    }
    case 2:
      format = OutputFormat::Json;
      rendered = render_value_text(format, *value, columns);
      fuzz::check(fuzz::is_well_formed_utf8(rendered), "JSON output is UTF-8");
      break;
    default:
      format = OutputFormat::Yaml;
      rendered = render_value_text(format, *value, columns);
      fuzz::check(fuzz::is_well_formed_utf8(rendered), "YAML output is UTF-8");
      break;
  }
  std::string streamed;
  const std::size_t count =
      render_json_text(format, answer, columns, [&](std::string_view s) { streamed += s; });
  fuzz::check(streamed == rendered, "rendering the text prints what rendering the value does");
  fuzz::check(count == (value->is_array() ? value->size() : 0), "the count is the array's size");
  return 0;
}
