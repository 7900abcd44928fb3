#pragma once

// Where `agent proxy` tells its user what the lobby session does. The session
// only reports; the command that owns the console decides where the lines go
// and which of them --quiet silences.

#include <string_view>

namespace quorvanta::lobby {

// Every line comes whole and already filtered for a terminal (text from the
// lobby through escape_line, a message body through escape_controls), without
// its line break.
class Console {
 public:
  Console() = default;
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  virtual ~Console() = default;

  // The session's account: connected, each message and its reply, an
  // attachment that could not be echoed, a reconnect.
  virtual void report(std::string_view line) const = 0;
  // What the user must see even when quiet: the lobby's own errors and
  // frames the session does not know.
  virtual void warn(std::string_view line) const = 0;
};

}  // namespace quorvanta::lobby
