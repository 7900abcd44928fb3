#pragma once

// Reading a whole file or all of standard input as UTF-8 text, for input the
// user names on the command line.

#include <expected>
#include <filesystem>
#include <string>

namespace quorvanta::platform {

// The whole file at `path` (a directory, a missing file or bytes that are not
// UTF-8 are failures). The error is the system's text.
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

// All of standard input, up to its end, blocking; the same checks and errors.
std::expected<std::string, std::string> read_stdin_text();

}  // namespace quorvanta::platform
