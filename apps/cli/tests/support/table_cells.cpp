/*
 * Scans text line by line and keeps only lines that both start and end with the outer border. What
 * lies between is split at each inner border into space-trimmed cells, and each kept line becomes
 * one row, in order.
 */
#include "support/table_cells.hpp"

#include <sstream>
#include <string_view>

namespace quorvanta::test {

namespace {

constexpr std::string_view OUTER = "\u2502";  // │
constexpr std::string_view INNER = "\u2506";  // ┆

// Only the space character is trimmed; tabs and other whitespace stay in the cell.
std::string trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::vector<std::vector<std::string>> table_cells(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::string_view rest = line;
    if (!rest.starts_with(OUTER) || !rest.ends_with(OUTER)) continue;
    rest.remove_prefix(OUTER.size());
    rest.remove_suffix(OUTER.size());
    std::vector<std::string> cells;
    for (auto at = rest.find(INNER); at != std::string_view::npos; at = rest.find(INNER)) {
      cells.push_back(trimmed(rest.substr(0, at)));
      rest.remove_prefix(at + INNER.size());
    }
    // The text after the last inner border is the final cell. A line with no inner border
    // therefore yields one cell, and one with two inner borders yields three.
    cells.push_back(trimmed(rest));
    rows.push_back(std::move(cells));
  }
  return rows;
}

}  // namespace quorvanta::test
