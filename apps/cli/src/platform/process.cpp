#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/child_watch.hpp"
#include "platform/given_signals.hpp"

namespace quorvanta::platform {

namespace {

std::string system_text(int err) {
  return std::system_category().message(err);
}

// A failure that names no file: the program was not found, or what failed
// was not its start.
RunFailure failed(int err) {
  return {{}, system_text(err)};
}

// Why `failure` happened, as the user needs it. execve gives ENOENT for a
// file that is there when what it names to run it is not (a "#!" line's
// interpreter, an executable's loader): said so, or the user looks in vain
// at the file.
RunFailure not_started(const StartFailure& failure) {
  RunFailure run{failure.file, system_text(failure.error)};
  struct stat info {};
  if (failure.error == ENOENT && !failure.file.empty() &&
      ::stat(failure.file.c_str(), &info) == 0) {
    run.reason += " (the interpreter it names is missing)";
  }
  return run;
}

}  // namespace

ChildSpawnAttributes::ChildSpawnAttributes(short extra_flags) {
  posix_spawnattr_init(&attr_);
  sigset_t to_default, mask;
  sigfillset(&to_default);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr_, &to_default);
  posix_spawnattr_setsigmask(&attr_, &mask);
  posix_spawnattr_setflags(
      &attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | extra_flags));
}

ChildSpawnAttributes::~ChildSpawnAttributes() {
  posix_spawnattr_destroy(&attr_);
}

std::optional<std::string> executable_path() {
  std::string buffer(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::string ChildExit::describe() const {
  if (code) return std::to_string(*code);
  return "signal " + std::to_string(signal);
}

namespace {

// The child's argument vector: `program`, then `args`. The pointers point
// into `words`.
std::vector<char*> argument_vector(std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  return argv;
}

std::vector<std::string> words_of(const std::string& program,
                                  const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

}  // namespace

namespace {

// Returns once the child `pid` has ended (not yet reaped); a caught ending
// signal ends us here, with the child.
void await_end(pid_t pid) {
  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd fds[2] = {{ChildWatch::wake_fd(), POLLIN, 0}, {pidfd, POLLIN, 0}};
  for (;;) {
    // Without a pidfd (an older kernel) the child is looked at now and then.
    const int ready = ::poll(fds, 2, pidfd >= 0 ? -1 : 50);
    ChildWatch::end_if_signalled();
    if (ready < 0 && errno != EINTR) break;  // the blocking wait still ends it
    if (pidfd >= 0) {
      if (ready > 0 && fds[1].revents != 0) break;
      continue;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
        info.si_pid == pid) {
      break;
    }
  }
  if (pidfd >= 0) ::close(pidfd);
}

std::expected<ChildExit, RunFailure> wait_for(pid_t pid) {
  await_end(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno == EINTR) continue;
    ChildWatch::forget(pid);
    return std::unexpected(failed(errno));
  }
  ChildWatch::forget(pid);
  ChildExit exit;
  if (WIFEXITED(status)) {
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

// Both ends of a pipe, closed when destroyed.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  void close_read() {
    if (read >= 0) ::close(std::exchange(read, -1));
  }
  void close_write() {
    if (write >= 0) ::close(std::exchange(write, -1));
  }
};

// Reads both pipes to their ends, keeping up to `max_bytes` of each.
std::expected<void, RunFailure> drain(Pipe& out_pipe, std::string& out, Pipe& err_pipe,
                                      std::string& err, std::size_t max_bytes) {
  char buffer[65536];
  while (out_pipe.read >= 0 || err_pipe.read >= 0) {
    pollfd fds[3] = {
        {out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}, {ChildWatch::wake_fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, -1);
    ChildWatch::end_if_signalled();
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failed(errno));
    }
    const std::pair<Pipe*, std::string*> streams[2] = {{&out_pipe, &out}, {&err_pipe, &err}};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      auto [pipe, text] = streams[i];
      const ssize_t n = ::read(pipe->read, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        pipe->close_read();
        continue;
      }
      const std::size_t room = max_bytes - std::min(max_bytes, text->size());
      text->append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
  }
  return {};
}

}  // namespace

std::expected<ChildExit, RunFailure> run_inherited(const std::string& program,
                                                   const std::vector<std::string>& args) {
  std::vector<std::string> words = words_of(program, args);
  std::vector<char*> argv = argument_vector(words);

  ChildWatch watch;
  const auto pid = start_as_given(program.c_str(), argv.data(), -1, -1);
  if (!pid) return std::unexpected(not_started(pid.error()));
  ChildWatch::started(*pid);
  return wait_for(*pid);
}

std::expected<ChildOutput, RunFailure> run_captured(const std::string& program,
                                                    const std::vector<std::string>& args,
                                                    std::size_t max_bytes) {
  std::vector<std::string> words = words_of(program, args);
  std::vector<char*> argv = argument_vector(words);

  Pipe out_pipe, err_pipe;
  for (Pipe* pipe : {&out_pipe, &err_pipe}) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(failed(errno));
    pipe->read = ends[0];
    pipe->write = ends[1];
  }
  ChildWatch watch;
  // The child keeps only its copies as fds 1 and 2: the pipes close on exec.
  const auto started = start_as_given(program.c_str(), argv.data(), out_pipe.write, err_pipe.write);
  if (!started) return std::unexpected(not_started(started.error()));
  const pid_t pid = *started;
  ChildWatch::started(pid);
  // Our copies of the write ends go, so the reads end when the child's do.
  out_pipe.close_write();
  err_pipe.close_write();

  ChildOutput output;
  auto drained = drain(out_pipe, output.out, err_pipe, output.err, max_bytes);
  auto exit = wait_for(pid);
  if (!drained) return std::unexpected(drained.error());
  if (!exit) return std::unexpected(exit.error());
  output.exit = *exit;
  return output;
}

std::expected<std::string, std::string> read_all_stdin(std::size_t max_bytes) {
  std::string data;
  char buffer[65536];
  while (data.size() <= max_bytes) {
    const std::size_t want = std::min(sizeof buffer, max_bytes + 1 - data.size());
    ssize_t n = ::read(STDIN_FILENO, buffer, want);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
    }
    data.append(buffer, static_cast<std::size_t>(n));
  }
  return data;
}

}  // namespace quorvanta::platform
