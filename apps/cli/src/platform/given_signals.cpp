#include "platform/given_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quorvanta::platform {

namespace {

// What the process was started with, as take_pipe_and_child_signals noted it:
// by default, nothing blocked and both signals acting as they do by default.
struct GivenSignals {
  sigset_t mask{};
  bool pipe_ignored = false;
  bool child_ignored = false;
};
GivenSignals given;

// Sets `sig` to `handler`; whether it was ignored before. Async-signal-safe.
bool set_action(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  struct sigaction previous {};
  return ::sigaction(sig, &action, &previous) == 0 && previous.sa_handler == SIG_IGN;
}

// `fd` as the child's `target`, if it is one. dup2 clears close-on-exec on the
// copy; a pipe that already is `target` needs it cleared by hand.
void give_fd(int fd, int target) {
  if (fd == target) {
    ::fcntl(fd, F_SETFD, 0);
  } else if (fd >= 0) {
    ::dup2(fd, target);
  }
}

// The file `program` names, found as execvp finds it: as it is where it
// holds a "/", else the first file of that name along PATH (the system's
// default path where PATH is unset; an empty entry is the working directory)
// that we may execute. Where none is, the errno execvp gives once it has
// searched all of PATH: EACCES where one was there that we may not execute
// (or a folder on the way that we may not search), else ENOENT. An entry that
// cannot be looked into for another reason is passed over, as one without the
// file is; there execvp differs: it ends its search at a symbolic-link loop
// (ELOOP) or a name too long (ENAMETOOLONG) with that errno, and glibc's
// reads an entry longer than PATH_MAX as an empty one, running the program
// it finds in the working directory.
std::expected<std::string, int> find_program(const char* program) {
  if (*program == '\0') return std::unexpected(ENOENT);
  if (std::strchr(program, '/') != nullptr) return program;
  std::string path;
  if (const char* set = std::getenv("PATH")) {
    path = set;
  } else {
    path.resize(::confstr(_CS_PATH, nullptr, 0));
    ::confstr(_CS_PATH, path.data(), path.size());
    if (!path.empty()) path.pop_back();  // the terminating null
  }
  int error = ENOENT;
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(path.find(':', begin), path.size());
    const std::string dir = path.substr(begin, end - begin);
    const std::string file = dir.empty() ? program : dir + "/" + program;
    struct stat info {};
    if (::stat(file.c_str(), &info) == 0) {
      if (S_ISREG(info.st_mode) && ::faccessat(AT_FDCWD, file.c_str(), X_OK, AT_EACCESS) == 0) {
        return file;
      }
      error = EACCES;
    } else if (errno == EACCES) {
      error = EACCES;
    }
    if (end == path.size()) return std::unexpected(error);
    begin = end + 1;
  }
}

// Runs in the child, between fork and exec: async-signal-safe calls only. It
// comes with every signal blocked, so no handler of ours runs here (one
// writes to a pipe we share with the parent) before they are all at their
// default. The file was found before the fork, as finding it allocates, and
// execve runs it with no shell to fall back on: a file the system cannot
// execute fails with its errno (ENOEXEC), which goes out on `report` as any
// failed exec's does.
[[noreturn]] void exec_as_given(const char* file, char* const argv[], int out, int err,
                                int report) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    if (::sigaction(sig, nullptr, &action) != 0) continue;
    if (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN) set_action(sig, SIG_DFL);
  }
  set_action(SIGPIPE, given.pipe_ignored ? SIG_IGN : SIG_DFL);
  set_action(SIGCHLD, given.child_ignored ? SIG_IGN : SIG_DFL);
  give_fd(out, STDOUT_FILENO);
  give_fd(err, STDERR_FILENO);
  ::sigprocmask(SIG_SETMASK, &given.mask, nullptr);
  ::execve(file, argv, environ);
  const int error = errno;
  [[maybe_unused]] ssize_t written = ::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

void take_pipe_and_child_signals() {
  ::pthread_sigmask(SIG_SETMASK, nullptr, &given.mask);
  given.pipe_ignored = set_action(SIGPIPE, SIG_IGN);
  given.child_ignored = set_action(SIGCHLD, SIG_DFL);
}

// fork, not posix_spawn: posix_spawn can start a child with a signal ignored
// only while we ignore it too, and an ignored SIGCHLD of ours, even for a
// moment, would lose the exit status of a child that ends then.
std::expected<pid_t, StartFailure> start_as_given(const char* program, char* const argv[], int out,
                                                  int err) {
  const auto file = find_program(program);
  if (!file) return std::unexpected(StartFailure{file.error(), {}});
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(StartFailure{errno, {}});
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) exec_as_given(file->c_str(), argv, out, err, report[1]);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(StartFailure{fork_error, {}});
  }
  int error = 0;
  ssize_t n = 0;
  do {
    n = ::read(report[0], &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // The exec closed the pipe with nothing written.
  if (n != sizeof error) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(StartFailure{error, *file});
}

}  // namespace quorvanta::platform
