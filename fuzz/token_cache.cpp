// The token cache reader: strict, and what it reads survives being written
// and read again.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "token_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  fuzz::check_round_trip(fuzz::as_text(data, size), parse_cached_token, render_cached_token);
  return 0;
}
