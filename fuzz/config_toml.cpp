// config.toml: the reader never fails on anything but its error, and what it
// reads survives being written and read again.

#include <cstddef>
#include <cstdint>

#include "check.hpp"
#include "config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  auto config = parse_config_toml(fuzz::as_text(data, size));
  if (!config) return 0;
  std::string written = render_config_toml(*config);
  auto again = parse_config_toml(written);
  fuzz::check(again.has_value(), "a written config.toml reads back");
  fuzz::check(*again == *config, "a written config.toml reads back unchanged");
  fuzz::check(render_config_toml(*again) == written, "writing is stable");
  return 0;
}
