// The filter for text from servers: whatever comes in, what goes out is safe
// for a terminal, and text that was already safe passes unchanged.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  auto input = fuzz::as_text(data, size);
  std::string out = escape_controls(input);
  fuzz::check(fuzz::is_terminal_safe(out), "escaped text is terminal-safe");
  fuzz::check(!fuzz::is_terminal_safe(input) || out == input, "safe text passes unchanged");
  fuzz::check(is_valid_utf8(input) == fuzz::is_well_formed_utf8(input),
              "is_valid_utf8 agrees with the table of well-formed sequences");
  return 0;
}
