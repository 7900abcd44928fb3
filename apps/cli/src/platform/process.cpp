#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

extern char** environ;

namespace quorvanta::platform {

namespace {

std::string system_text(int err) {
  return std::system_category().message(err);
}

}  // namespace

ChildSpawnAttributes::ChildSpawnAttributes(short extra_flags) {
  posix_spawnattr_init(&attr_);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr_, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr_, &none);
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

std::expected<ChildExit, std::string> wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(system_text(errno));
  }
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
std::expected<void, std::string> drain(Pipe& out_pipe, std::string& out, Pipe& err_pipe,
                                       std::string& err, std::size_t max_bytes) {
  char buffer[65536];
  while (out_pipe.read >= 0 || err_pipe.read >= 0) {
    pollfd fds[2] = {{out_pipe.read, POLLIN, 0}, {err_pipe.read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_text(errno));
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

std::expected<ChildExit, std::string> run_inherited(const std::string& program,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> words = words_of(program, args);
  std::vector<char*> argv = argument_vector(words);

  ChildSpawnAttributes attributes;
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (err != 0) return std::unexpected(system_text(err));
  return wait_for(pid);
}

std::expected<ChildOutput, std::string> run_captured(const std::string& program,
                                                     const std::vector<std::string>& args,
                                                     std::size_t max_bytes) {
  std::vector<std::string> words = words_of(program, args);
  std::vector<char*> argv = argument_vector(words);

  Pipe out_pipe, err_pipe;
  for (Pipe* pipe : {&out_pipe, &err_pipe}) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(system_text(errno));
    pipe->read = ends[0];
    pipe->write = ends[1];
  }
  posix_spawn_file_actions_t actions;
  if (int err = ::posix_spawn_file_actions_init(&actions); err != 0) {
    return std::unexpected(system_text(err));
  }
  // dup2 clears close-on-exec on the copy: the child keeps only fds 1 and 2.
  ::posix_spawn_file_actions_adddup2(&actions, out_pipe.write, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, err_pipe.write, STDERR_FILENO);
  ChildSpawnAttributes attributes;
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, program.c_str(), &actions, attributes.get(), argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::unexpected(system_text(spawned));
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
