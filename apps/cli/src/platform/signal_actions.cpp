/*
 * Installs a handler for a signal only while that signal keeps its default action, and ends the
 * process by a signal. Both catch_if_default overloads fill a sigaction and hand it to
 * install_if_default, which reads the current action first and refuses when it is ignored or
 * already handled. end_by puts the default back before it raises.
 */
#include "platform/signal_actions.hpp"

#include <signal.h>

#include <cstdlib>

namespace quorvanta::platform {

namespace {

bool install_if_default(int sig, struct sigaction& action) {
  struct sigaction previous {};
  if (::sigaction(sig, nullptr, &previous) != 0) return false;
  if (previous.sa_handler != SIG_DFL || (previous.sa_flags & SA_SIGINFO) != 0) return false;
  // SA_RESTART makes system calls interrupted by the handler resume instead of failing with EINTR.
  action.sa_flags |= SA_RESTART;
  sigemptyset(&action.sa_mask);
  return ::sigaction(sig, &action, nullptr) == 0;
}

}  // namespace

bool catch_if_default(int sig, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  return install_if_default(sig, action);
}

bool catch_if_default(int sig, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO;
  return install_if_default(sig, action);
}

void release_signal(int sig) {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(sig, &default_action, nullptr);
}

[[noreturn]] void end_by(int sig) {
  release_signal(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(sig);
  // Reached only if the raised signal did not end the process; 128 plus the signal number is the
  // shell's exit status for a death by that signal.
  std::_Exit(128 + sig);
}

}  // namespace quorvanta::platform
