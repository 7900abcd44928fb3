// credentials.toml: the reader fails on nothing but its error, and what it
// reads survives being written and read again.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "config_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  fuzz::check_round_trip(fuzz::as_text(data, size), parse_credentials_toml,
                         render_credentials_toml);
  return 0;
}
