#pragma once

// Whether text bound for a stream may carry terminal styles (bold, underline,
// colour), by the conventions users set in their environment.

#include <optional>
#include <string>

namespace quorvanta::platform {

// The environment variables that decide; absent when unset.
struct StyleEnv {
  std::optional<std::string> no_color;
  std::optional<std::string> clicolor;
  std::optional<std::string> clicolor_force;
  std::optional<std::string> term;
};

// NO_COLOR non-empty: never. CLICOLOR_FORCE non-empty and not "0": always,
// terminal or not. CLICOLOR "0": never. Otherwise only on a terminal whose
// TERM is set and not "dumb".
bool wants_styles(bool is_terminal, const StyleEnv& env);

// wants_styles for the open file descriptor `fd`, from this process's environment.
bool stream_wants_styles(int fd);

}  // namespace quorvanta::platform
