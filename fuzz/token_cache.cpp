// The token cache reader: strict, and what it reads survives being written
// and read again.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  auto token = parse_cached_token(fuzz::as_text(data, size));
  if (!token) return 0;
  std::string written = render_cached_token(*token);
  auto again = parse_cached_token(written);
  fuzz::check(again.has_value(), "a written token file reads back");
  fuzz::check(*again == *token, "a written token file reads back unchanged");
  return 0;
}
