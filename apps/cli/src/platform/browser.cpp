#include "platform/browser.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/env.hpp"

extern char** environ;

namespace quorvanta::platform {

namespace {

bool is_blank_char(char c) {
  return c == ' ' || c == '\t';
}

// The executable `program` names: itself when it holds a "/", else the first
// executable of that name on PATH. Looked up before forking, because a forked
// child of a threaded process may only make async-signal-safe calls.
std::optional<std::string> find_executable(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    return ::access(program.c_str(), X_OK) == 0 ? std::optional(program) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Runs in the grandchild, between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_detached(const char* path, char* const* argv) {
  ::setsid();
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, 0);
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  // Nothing of ours (the callback listener, a transfer's socket) may live on
  // in the browser and keep a port bound after we are gone.
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < 4096; ++fd) ::close(fd);
  }
  // The browser starts with default signal handling, whatever we ignore or block.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(path, argv, environ);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> browser_command(const std::optional<std::string>& browser,
                                         std::string_view url) {
  std::vector<std::string> argv;
  if (browser) {
    std::string_view rest = *browser;
    for (;;) {
      while (!rest.empty() && is_blank_char(rest.front())) rest.remove_prefix(1);
      if (rest.empty()) break;
      std::size_t end = 0;
      while (end < rest.size() && !is_blank_char(rest[end])) ++end;
      argv.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end);
    }
  }
  if (argv.empty()) argv.emplace_back("xdg-open");
  argv.emplace_back(url);
  return argv;
}

bool open_browser(std::string_view url) {
  std::vector<std::string> words = browser_command(env_var("BROWSER"), url);
  auto path = find_executable(words.front());
  if (!path) return false;
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // Fork twice: the middle child starts the browser and exits at once, so the
  // browser is handed to init and this process never has to wait for it.
  pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    pid_t browser = ::fork();
    if (browser == 0) exec_detached(path->c_str(), argv.data());
    ::_exit(browser < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quorvanta::platform
