// The renderer of service answers: the answer is read as the program reads
// one (the strict JSON reader), then drawn as a table, JSON or YAML. The human
// form must be safe for a terminal whatever the answer holds.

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
  auto value = strict_json::parse_json_text(fuzz::as_text(data + 1, size - 1));
  if (!value) return 0;
  switch (data[0] % 4) {
    case 0: {
      auto text = render_value_text(OutputFormat::Human, *value, ColumnSet(COLUMNS));
      fuzz::check(fuzz::is_terminal_safe(text), "a table is terminal-safe");
      break;
    }
    case 1: {
      auto text = render_value_text(OutputFormat::Human, *value, std::nullopt);
      fuzz::check(fuzz::is_terminal_safe(text), "human JSON is terminal-safe");
      break;
    }
    case 2:
      fuzz::check(fuzz::is_well_formed_utf8(render_value_text(OutputFormat::Json, *value, {})),
                  "JSON output is UTF-8");
      break;
    default:
      fuzz::check(fuzz::is_well_formed_utf8(render_value_text(OutputFormat::Yaml, *value, {})),
                  "YAML output is UTF-8");
      break;
  }
  return 0;
}
