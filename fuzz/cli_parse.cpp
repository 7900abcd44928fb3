// The command-line parse: the input cut at NUL bytes is the argument vector.
// Every vector ends in a command record, or in help, the version or a usage
// error with its text and exit code; nothing else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "check.hpp"
#include "cli/cli.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quorvanta;
  std::vector<std::string> args{"quorvanta"};
  if (size > 0) {
    for (auto& piece : fuzz::split_at_nul(fuzz::as_text(data, size))) {
      args.push_back(std::move(piece));
    }
  }
  // The first byte, when it is a digit, picks the styling; help and usage
  // errors are drawn both ways.
  cli::Styling styling{.out = size > 0 && data[0] == '1', .err = size > 0 && data[0] == '2'};
  auto outcome = cli::parse_cli_args(args, styling);
  if (auto* exit = std::get_if<cli::ParseExit>(&outcome)) {
    fuzz::check(exit->code == 0 || exit->code == 2, "help, version or usage error");
    fuzz::check(exit->code == 0 ? !exit->out.empty() : !exit->err.empty(),
                "the exit says something");
  }
  return 0;
}
