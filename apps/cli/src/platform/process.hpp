#pragma once

// Child processes that share our terminal, the path of our own executable,
// and standard input read whole.

#include <spawn.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quorvanta::platform {

// The full path of the running executable as the system reports it; none
// when it cannot be had.
std::optional<std::string> executable_path();

// posix_spawn attributes for a child on its own: default signal handling and
// nothing blocked, as an ignored signal of ours (SIGPIPE) would otherwise
// survive the exec. `extra_flags` adds further POSIX_SPAWN_* flags whose
// settings the caller makes on get().
class ChildSpawnAttributes {
 public:
  explicit ChildSpawnAttributes(short extra_flags = 0);
  ~ChildSpawnAttributes();
  ChildSpawnAttributes(const ChildSpawnAttributes&) = delete;
  ChildSpawnAttributes& operator=(const ChildSpawnAttributes&) = delete;

  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// How a child process ended: its exit code, or the signal that killed it.
struct ChildExit {
  std::optional<int> code;
  int signal = 0;

  bool success() const { return code == 0; }
  // The exit code in decimal, or "signal N" for a child killed by a signal.
  std::string describe() const;
};

// Why a program did not run: the system's text, and the file found for it
// where running that file is what failed, so that the user learns which one
// it was (empty where none was found, or something else failed).
struct RunFailure {
  std::string file;
  std::string reason;
};

// Runs `program` (looked up on PATH unless it holds a "/") with `args`, in our
// working directory and environment, with standard input, output and error
// inherited and the signal handling we were given (start_as_given), and
// waits for it to end. No shell is involved: each argument reaches the child
// as it is, and a file the system cannot execute is refused, never run as a
// shell script. The error's reason is the system's text when the program
// could not be started ("Exec format error" for such a file), with why where
// that text alone misleads (a file that is there, but names an interpreter
// that is not, fails as "No such file or directory"). Blocks: await it
// through run_blocking.
//
// A SIGINT, SIGTERM, SIGHUP or SIGALRM that would end us while a child runs
// (sent to us alone, or to our whole group) ends the child first: it, and
// every process it started, whatever its process group, get the same signal
// (SIGTERM for an alarm) and SIGCONT (all at once where our process group
// holds nothing else, else one by one, each before what it started, but the
// child itself once what it started has ended, or within a fraction of a
// second), then SIGKILL after a grace longer than ENDING_HOLD;
// once they are gone we end by that signal. The call never returns then.
// Where the kernel sent the signal to our whole group (a terminal's Ctrl-C),
// those in our group have it already: they get only SIGCONT, and what they
// start in answer is spared. Nothing is stopped on the way. Processes we did
// not start, and what they leave behind, are left alone.
std::expected<ChildExit, RunFailure> run_inherited(const std::string& program,
                                                   const std::vector<std::string>& args);

// What a child wrote on its standard output and error, and how it ended.
struct ChildOutput {
  ChildExit exit;
  std::string out;
  std::string err;
};

// run_inherited, but with the child's standard output and standard error
// read into memory (standard input stays shared). Each keeps at most
// `max_bytes`; the rest is read and dropped, so a chatty child never stalls
// on a full pipe. An ending signal ends the child and us, as there. Blocks:
// await it through run_blocking.
std::expected<ChildOutput, RunFailure> run_captured(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::size_t max_bytes);

// Standard input up to its end, as bytes: no line-end translation in
// either direction, so a protocol spoken over the standard streams sees
// exactly the LF-ended lines that were sent. Reading stops after
// `max_bytes` + 1 bytes: a result longer than `max_bytes` means the input
// went past it. The error is the system's text. Blocks: await it through
// run_blocking.
std::expected<std::string, std::string> read_all_stdin(std::size_t max_bytes);

}  // namespace quorvanta::platform
