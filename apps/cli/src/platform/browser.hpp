#pragma once

// Opening a URL in the user's browser during the browser sign-in.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvanta::platform {

// The argument vector that opens `url`: the words of `browser` (the value of
// $BROWSER, split at blanks) with the URL appended as one more argument, or
// "xdg-open" and the URL when `browser` is unset or holds no word.
std::vector<std::string> browser_command(const std::optional<std::string>& browser,
                                         std::string_view url);

// Starts the browser command for `url` without a shell and without waiting
// for it: it runs in a session of its own with standard input, output and
// error on /dev/null, so it never holds the terminal, and it is not our child
// once started, so no zombie is left behind. False when it could not be
// started; callers fall back to printing the URL.
bool open_browser(std::string_view url);

}  // namespace quorvanta::platform
