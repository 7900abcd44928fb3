#include "platform/given_signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

// Runs in the child, between fork and exec: async-signal-safe calls only. It
// comes with every signal blocked, so no handler of ours runs here (one
// writes to a pipe we share with the parent) before they are all at their
// default; glibc's execvp is safe here, as posix_spawnp runs the same code in
// its child. A failed exec reports its errno on `report`.
[[noreturn]] void exec_as_given(const char* program, char* const argv[], int out, int err,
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
  ::execvp(program, argv);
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
std::expected<pid_t, int> start_as_given(const char* program, char* const argv[], int out,
                                         int err) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = ::fork();
  if (pid == 0) exec_as_given(program, argv, out, err, report[1]);
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(fork_error);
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
  return std::unexpected(error);
}

}  // namespace quorvanta::platform
