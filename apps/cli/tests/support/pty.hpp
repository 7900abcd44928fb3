#pragma once

// Runs a program on a pseudo-terminal for end-to-end tests: what only
// happens on a terminal (line editors, a prompt that hides what is typed, a
// sign-in that needs an interactive session) can be driven and observed.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/hang_guard.hpp"

namespace quorvanta::test {

// Once `expect` has appeared in the output (after the previous step's match),
// `send` is typed on the terminal.
struct PtyStep {
  std::string expect;
  std::string send;
};

struct PtyOptions {
  std::vector<std::string> argv;           // argv[0]: an absolute path
  std::map<std::string, std::string> env;  // the whole environment of the child
  std::optional<std::filesystem::path> cwd;
  std::vector<PtyStep> steps;
  // Where set, no step is taken before this has held once (a file the child
  // writes is there); it is asked at least every 50 ms until then.
  std::function<bool()> ready;
  // Once every step is taken, the terminal is hung up: its other side is
  // closed, as when its window is.
  bool hang_up = false;
  // Standard output and error go to pipes of their own; the terminal then
  // carries standard input and its echo only.
  bool separate_streams = false;
  std::chrono::milliseconds timeout = HANG_GUARD;
};

struct PtyResult {
  int exit_code = -1;  // the exit status, 128 + signal number, or -1 when timed out
  bool timed_out = false;
  std::string terminal;  // everything the terminal showed
  std::string out;       // with separate_streams: standard output
  std::string err;       // with separate_streams: standard error
  // Steps whose text never appeared (their input was not sent).
  std::vector<std::string> unmet;
};

// The child leads a new session whose controlling terminal is the pseudo-
// terminal. It is waited for until it exits and the terminal is closed by its
// last user; past the timeout the child's whole process group is killed and
// the test fails, named as timed out.
PtyResult run_in_pty(const PtyOptions& options);

// The common case: no input, terminal output only.
PtyResult run_in_pty(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     const std::filesystem::path& cwd,
                     std::chrono::milliseconds timeout = HANG_GUARD);

}  // namespace quorvanta::test
