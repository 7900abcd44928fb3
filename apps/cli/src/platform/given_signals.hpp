#pragma once

// The signal handling this process was started with, and the programs we run
// for the user (git) started with it, as if the caller had run them itself.

#include <sys/types.h>

#include <expected>
#include <string>

namespace quorvanta::platform {

// Notes the signal mask and the SIGPIPE and SIGCHLD dispositions this process
// was started with, then takes the two signals for itself: SIGPIPE ignored (a
// closed pipe must surface as a failed write) and SIGCHLD at its default (a
// caller's ignored SIGCHLD would have the kernel reap our children before we
// could wait for them). Call it once, first thing in main, before any thread
// is started.
void take_pipe_and_child_signals();

// A start that failed: its errno, and the file found for the program where
// running that file is what failed (empty where none was found, or the start
// failed before it came to that).
struct StartFailure {
  int error = 0;
  std::string file;
};

// Starts `program` with `argv` (the program first, then a null), with the
// signal handling noted above: the caller's mask and SIGPIPE and SIGCHLD
// dispositions, and every signal we catch at its default. `program` is looked
// up on PATH much as execvp does, unless it holds a "/", but run by the
// system alone: a file it cannot execute fails with ENOEXEC, never handed to
// a shell. `out` and `err`, unless -1, become its standard output and error.
// The child's id, for the caller to wait for; or why the start failed, the
// child then reaped.
std::expected<pid_t, StartFailure> start_as_given(const char* program, char* const argv[], int out,
                                                  int err);

}  // namespace quorvanta::platform
