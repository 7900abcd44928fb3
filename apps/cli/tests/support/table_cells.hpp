#pragma once

// Reads back the box table of human output for assertions: the header row
// and each data row as their cells, trimmed.

#include <string>
#include <vector>

namespace quorvanta::test {

// The rows of the first box table in `text` (header row first); empty when
// there is none.
std::vector<std::vector<std::string>> table_cells(const std::string& text);

}  // namespace quorvanta::test
