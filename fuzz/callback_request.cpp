// The loopback sign-in listener's request parser: any request line is judged
// to a callback or a page, and what reaches the user's terminal from it holds
// no control character.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/callback_listener.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  auto line = fuzz::as_text(data, size);
  constexpr std::string_view state = "s";
  auto verdict = judge_request_line(line);
  std::string_view page = callback_page(verdict, state);
  fuzz::check(!page.empty(), "every request gets a page");
  if (verdict) {
    auto code = check_callback(*verdict, state);
    fuzz::check(code.has_value() == (page == PAGE_SIGNED_IN),
                "the signed-in page goes with an accepted callback");
    if (!code) fuzz::check(fuzz::is_terminal_safe(code.error().message()), "safe message");
  }
  for (const auto& [key, value] : parse_callback_query(line)) {
    fuzz::check(fuzz::is_well_formed_utf8(key) && fuzz::is_well_formed_utf8(value),
                "query pairs are UTF-8");
  }
  return 0;
}
