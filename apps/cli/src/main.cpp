// Entry point: build the runtime, set up logging, parse the command line,
// resolve the output format, dispatch the one command and exit with its code.

#include <cstdio>
#include <exception>
#include <string>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/cli.hpp"
#include "commands/dispatch.hpp"
#include "http/client.hpp"
#include "logging.hpp"
#include "output.hpp"
#include "platform/given_signals.hpp"
#include "text.hpp"

namespace {

[[noreturn]] void fatal(const std::string& what, const std::string& detail) {
  std::string line = what + ": " + detail + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  std::_Exit(101);
}

// Git reads the credential helper's standard output as credential lines: an
// error there would be misread and its reason lost. The helper's errors go
// to standard error in plain words, whatever the output format.
bool answers_git(const quorvanta::cli::Cli& cli) {
  const auto* git = std::get_if<quorvanta::cli::GitCmd>(&cli.command);
  return git != nullptr && std::holds_alternative<quorvanta::cli::CredentialHelper>(*git);
}

// libcurl is loaded on first use; without it the installation is broken,
// which is a start-up failure however late it shows.
[[noreturn]] void libcurl_missing(const char* library, const std::string& reason) {
  fatal(std::string("cannot load libcurl (") + library + ")",
        reason + "; install the libcurl4 package");
}

boost::asio::awaitable<int> async_main(int argc, char** argv) {
  quorvanta::init_logging();
  quorvanta::http::on_libcurl_load_failure(libcurl_missing);
  auto parsed = quorvanta::cli::parse_cli(argc, argv);
  if (const auto* ended = std::get_if<quorvanta::cli::PrintedExit>(&parsed)) co_return ended->code;
  quorvanta::cli::Cli cli = std::get<quorvanta::cli::Cli>(std::move(parsed));

  auto format = quorvanta::OutputFormat::resolve(cli.global.output);
  if (!format) {
    quorvanta::write_stderr("error: " + quorvanta::escape_line(format.error().display()) + "\n");
    co_return 2;
  }

  const quorvanta::OutputFormat error_format =
      answers_git(cli) ? quorvanta::OutputFormat(quorvanta::OutputFormat::Human) : *format;
  auto result = co_await quorvanta::dispatch_command(std::move(cli), *format);
  if (result) co_return 0;
  quorvanta::render_error(error_format, result.error());
  co_return result.error().exit_code();
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe must surface as a failed write (exit 101), not kill us
  // silently, and git must be waited for even where the caller ignores
  // SIGCHLD; git, which we run for the user, gets the caller's two back.
  quorvanta::platform::take_pipe_and_child_signals();

  int exit_code = 0;
  try {
    boost::asio::io_context runtime;
    boost::asio::co_spawn(runtime, async_main(argc, argv), [&](std::exception_ptr e, int code) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          fatal("unexpected failure", ex.what());
        }
      }
      exit_code = code;
    });
    runtime.run();
  } catch (const std::exception& e) {
    fatal("Failed building the Runtime", e.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return exit_code;
}
