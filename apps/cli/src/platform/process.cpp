#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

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

std::expected<ChildExit, std::string> run_inherited(const std::string& program,
                                                    const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  ChildSpawnAttributes attributes;
  pid_t pid = 0;
  int err = ::posix_spawnp(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (err != 0) return std::unexpected(system_text(err));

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
