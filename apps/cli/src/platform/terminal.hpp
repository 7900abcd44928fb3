#pragma once

// Reading a secret from the terminal.

#include <expected>
#include <string>
#include <string_view>

namespace quorvanta::platform {

// Writes `prompt` to standard error and reads one line from standard input
// without the terminal echoing it. Echo is turned off before the prompt shows
// (so nothing typed after it is ever echoed) and restored afterwards on every
// path, also when a signal ends the process while it waits; a line break then
// goes to standard error in place of the one the user's Enter did not echo.
// When standard input is no terminal the line is read as it is.
// The result has no line end; end of input ends the line (an empty one when
// nothing came). The error is the system's text, or a note on invalid UTF-8.
std::expected<std::string, std::string> read_hidden_line(std::string_view prompt);

}  // namespace quorvanta::platform
