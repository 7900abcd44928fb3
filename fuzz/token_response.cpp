// The token endpoint's answer: read or refused with a message, never more.
// The message is shown to the user: text, whatever bytes the answer held.

#include <cstddef>
#include <cstdint>

#include "auth/token_response.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  auto response = parse_token_response(fuzz::as_text(data, size));
  if (!response) {
    fuzz::check(!response.error().empty(), "a refusal says why");
    fuzz::check(fuzz::is_well_formed_utf8(response.error()), "a refusal is UTF-8 text");
  }
  return 0;
}
