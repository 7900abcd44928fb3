// credentials.toml: the reader never fails on anything but its error, and
// what it reads survives being written and read again.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  auto file = parse_credentials_toml(fuzz::as_text(data, size));
  if (!file) return 0;
  std::string written = render_credentials_toml(*file);
  auto again = parse_credentials_toml(written);
  fuzz::check(again.has_value(), "a written credentials.toml reads back");
  fuzz::check(*again == *file, "a written credentials.toml reads back unchanged");
  fuzz::check(render_credentials_toml(*again) == written, "writing is stable");
  return 0;
}
