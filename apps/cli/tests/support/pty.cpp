/*
 * Runs a program on a pseudo-terminal made by forkpty, optionally with stdout and stderr on their
 * own pipes, and plays a script against it. Each step waits for its expected text in everything
 * read so far, then types its reply into the terminal; after the last one the terminal may be hung
 * up. One poll loop reads every stream until all close, the child exits and goes quiet, or the
 * deadline passes, and the child is then reaped into a PtyResult.
 */
#include "support/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "support/process.hpp"

namespace quorvanta::test {

namespace {

using Clock = std::chrono::steady_clock;

// Retries at once on EINTR or EAGAIN; a zero write or any other error drops the rest of the text
// silently.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Waits for the child until the deadline, then kills its process group.
int reap(pid_t pid, Clock::time_point deadline, bool& timed_out) {
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // -1 when waitpid fails, for example when the child was already reaped elsewhere.
    if (w < 0 && errno != EINTR) return -1;
    if (Clock::now() > deadline) {
      timed_out = true;
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

PtyResult run_in_pty(const PtyOptions& options) {
  // Everything the child needs is prepared before the fork: a forked child of
  // a threaded process may only make async-signal-safe calls.
  std::vector<std::string> argv_store = options.argv;
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (const auto& [k, v] : options.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  // An empty string stands for no cwd, so the child skips chdir.
  const std::string dir = options.cwd ? options.cwd->string() : std::string();

  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Close-on-exec, so only the dup2 copies of the write ends survive in the program.
  if (options.separate_streams &&
      (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("run_in_pty: pipe failed");
  }

  winsize size{};
  // A fixed 50 by 200 window, so line wrapping in the output does not depend on the machine.
  size.ws_row = 50;
  size.ws_col = 200;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("run_in_pty: forkpty failed");
  if (pid == 0) {
    // forkpty already made the terminal the child's stdin, stdout and stderr; dup2 moves only
    // stdout and stderr onto the pipes.
    if (options.separate_streams) {
      ::dup2(out_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
    }
    // 126 marks a failed chdir and 127 a failed exec; execve does not search PATH, so argv[0] must
    // be a path.
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (options.separate_streams) {
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
  }

  PtyResult result;
  struct Stream {
    int fd;
    std::string* sink;
  };
  // The terminal comes first, so streams[0] is always the master that hang_up closes.
  std::vector<Stream> streams = {{master, &result.terminal}};
  if (options.separate_streams) {
    streams.push_back({out_pipe[0], &result.out});
    streams.push_back({err_pipe[0], &result.err});
  }

  const auto deadline = Clock::now() + options.timeout;
  std::string seen;  // every stream, in arrival order: what the steps wait for
  std::size_t matched_up_to = 0;
  std::size_t step = 0;
  // Without a ready callback the steps may start at once.
  bool ready = !options.ready;
  bool exited = false;
  int status = 0;
  char buf[4096];
  for (;;) {
    if (!ready) ready = options.ready();
    while (ready && step < options.steps.size()) {
      // Searching from the end of the previous match means each expected text must arrive after
      // it: two steps both expecting "> " need two prompts.
      auto at = seen.find(options.steps[step].expect, matched_up_to);
      if (at == std::string::npos) break;
      matched_up_to = at + options.steps[step].expect.size();
      // Written to the master, so it reaches the child as typed input.
      write_all(master, options.steps[step].send);
      ++step;
    }
    // Hanging up only after every step, so the child reads end of input exactly when the script is
    // done.
    if (ready && step == options.steps.size() && options.hang_up && streams[0].fd >= 0) {
      ::close(std::exchange(streams[0].fd, -1));
    }
    // Checked before polling, so a quiet poll after the exit ends the loop.
    if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) exited = true;

    std::vector<pollfd> fds;
    for (const auto& s : streams) {
      if (s.fd >= 0) fds.push_back({s.fd, POLLIN, 0});
    }
    if (fds.empty()) break;
    // A 50 ms wait: the exit, the deadline and the ready callback are rechecked at least that
    // often.
    const int ready = ::poll(fds.data(), fds.size(), 50);
    if (ready > 0) {
      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        for (auto& s : streams) {
          if (s.fd != p.fd) continue;
          const ssize_t n = ::read(s.fd, buf, sizeof buf);
          if (n > 0) {
            s.sink->append(buf, static_cast<std::size_t>(n));
            seen.append(buf, static_cast<std::size_t>(n));
          } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // EIO on the terminal: its last user is gone.
            ::close(s.fd);
            s.fd = -1;
          }
        }
      }
      // Data arrived, so the loop restarts without checking the exit or the deadline.
      continue;
    }
    // Quiet for a moment after the exit: whatever still holds a stream open
    // (a detached grandchild) is not waited for.
    if (exited) break;
    if (Clock::now() > deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
  }
  for (const auto& s : streams) {
    if (s.fd >= 0) ::close(s.fd);
  }
  // When the loop ended before the exit was seen, reap waits up to the same deadline.
  if (exited) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.exit_code = 128 + WTERMSIG(status);
  } else {
    result.exit_code = reap(pid, deadline, result.timed_out);
  }
  // Every step never reached is listed, the first being the one whose text never appeared.
  for (; step < options.steps.size(); ++step) result.unmet.push_back(options.steps[step].expect);
  if (result.timed_out) {
    result.exit_code = -1;  // the kill was ours: no exit of the program's
    report_time_out(describe_command(options.argv), options.timeout,
                    options.separate_streams ? result.err : result.terminal);
  }
  return result;
}

PtyResult run_in_pty(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env,
                     const std::filesystem::path& cwd, std::chrono::milliseconds timeout) {
  // The shorter form: no steps, no ready callback, no hang-up and no separate streams.
  PtyOptions options;
  options.argv = argv;
  options.env = env;
  options.cwd = cwd;
  options.timeout = timeout;
  return run_in_pty(options);
}

}  // namespace quorvanta::test
