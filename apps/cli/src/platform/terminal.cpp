#include "platform/terminal.hpp"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <system_error>

#include "platform/files.hpp"
#include "text.hpp"

namespace quorvanta::platform {

namespace {

// What a signal handler needs to give the terminal its echo back before the
// signal ends the process. Only the handler and HiddenEcho touch these, and
// only one prompt is ever open at a time.
constexpr int RESTORING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
termios saved_terminal{};
struct sigaction previous_actions[std::size(RESTORING_SIGNALS)]{};
bool installed[std::size(RESTORING_SIGNALS)]{};
volatile sig_atomic_t restore_armed = 0;

// Async-signal-safe: puts the terminal back, then lets the signal do what it
// would have done without us.
void restore_and_reraise(int sig) {
  if (restore_armed) {
    ::tcsetattr(0, TCSANOW, &saved_terminal);
    // The line break the unechoed input never got; the result is irrelevant.
    [[maybe_unused]] ssize_t written = ::write(2, "\n", 1);
  }
  restore_armed = 0;
  for (std::size_t i = 0; i < std::size(RESTORING_SIGNALS); ++i) {
    if (RESTORING_SIGNALS[i] == sig) ::sigaction(sig, &previous_actions[i], nullptr);
  }
  ::raise(sig);
}

// Echo off for its lifetime, when standard input is a terminal.
class HiddenEcho {
 public:
  HiddenEcho() {
    termios current{};
    if (::tcgetattr(0, &current) != 0) return;
    saved_terminal = current;
    restore_armed = 1;
    install_handlers();
    termios hidden = current;
    hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    if (::tcsetattr(0, TCSANOW, &hidden) != 0) {
      disarm();
      return;
    }
    active_ = true;
  }
  ~HiddenEcho() {
    if (active_) ::tcsetattr(0, TCSANOW, &saved_terminal);
    disarm();
  }
  HiddenEcho(const HiddenEcho&) = delete;
  HiddenEcho& operator=(const HiddenEcho&) = delete;

  bool active() const { return active_; }

 private:
  static void install_handlers() {
    for (std::size_t i = 0; i < std::size(RESTORING_SIGNALS); ++i) {
      struct sigaction previous {};
      if (::sigaction(RESTORING_SIGNALS[i], nullptr, &previous) != 0) continue;
      // A signal we ignore, or one someone else handles, ends nothing.
      if (previous.sa_handler != SIG_DFL || (previous.sa_flags & SA_SIGINFO) != 0) continue;
      struct sigaction action {};
      action.sa_handler = restore_and_reraise;
      sigemptyset(&action.sa_mask);
      previous_actions[i] = previous;
      installed[i] = ::sigaction(RESTORING_SIGNALS[i], &action, nullptr) == 0;
    }
  }
  static void disarm() {
    restore_armed = 0;
    for (std::size_t i = 0; i < std::size(RESTORING_SIGNALS); ++i) {
      if (installed[i]) ::sigaction(RESTORING_SIGNALS[i], &previous_actions[i], nullptr);
      installed[i] = false;
    }
  }

  bool active_ = false;
};

// A prompt or a line break that cannot be written is no reason to fail.
void write_ignoring_errors(std::string_view text) {
  (void)write_all(STDERR_FILENO, text);
}

}  // namespace

std::expected<std::string, std::string> read_hidden_line(std::string_view prompt) {
  std::string line;
  std::optional<std::string> failure;
  bool hidden = false;
  {
    HiddenEcho echo_off;
    hidden = echo_off.active();
    write_ignoring_errors(prompt);
    // One byte at a time: nothing beyond the line is taken from standard input.
    for (;;) {
      char c = 0;
      ssize_t n = ::read(0, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = std::error_code(errno, std::system_category()).message();
        break;
      }
      if (n == 0 || c == '\n') break;
      line.push_back(c);
    }
  }
  if (hidden) write_ignoring_errors("\n");
  if (failure) return std::unexpected(std::move(*failure));
  if (!is_valid_utf8(line)) return std::unexpected("stream did not contain valid UTF-8");
  return line;
}

}  // namespace quorvanta::platform
