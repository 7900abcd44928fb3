/*
 * Defines the `api` passthrough command's arguments and turns parsed matches into an ApiCmd
 * record. define_api_command registers two required positionals, a repeatable field option, an
 * input option and an examples block shown after the long help. read_api_command then looks those
 * same names back up, so the names used in the two functions must stay in step.
 */
#include "cli/api_cmd.hpp"

#include <string_view>
#include <utility>

namespace quorvanta::cli {

namespace {

// Appended only after the long help; placeholders such as `<app>` and `<org>` are literal text for
// the reader to replace.
constexpr std::string_view API_EXAMPLES =
    "EXAMPLES\n"
    "quorvanta api GET registry:/api/deployments\n"
    "quorvanta api GET build:/api/repos/<app>/builds?limit=5\n"
    "quorvanta api POST identity:/organizations/<org>/credentials -f name=ci -f "
    "'scopes[]=deployment:read'\n"
    "echo '{\"name\":\"ci\"}' | quorvanta api POST identity:/organizations/<org>/credentials "
    "--input -\n"
    "\n"
    "TARGET = <service>:/<path>. Services: identity (default), registry, build, storage, billing,\n"
    "monitor, audit. Auth is injected automatically. Output is the raw JSON response.";

}  // namespace

void define_api_command(Command& cmd) {
  cmd.add_arg(Arg::positional("method", "METHOD")
                  .about("HTTP method (GET, POST, PUT, PATCH, DELETE)")
                  .is_required());
  // Stored as one opaque string; splitting the service from the path is left to whoever handles
  // ApiCmd.
  cmd.add_arg(Arg::positional("target", "TARGET")
                  .about("Target as `service:/path`, e.g. `registry:/api/deployments`. Omitting "
                         "the `service:` prefix targets identity. Absolute URLs are also accepted")
                  .is_required());
  // Each occurrence is one value, never split at commas: a JSON value may hold them.
  cmd.add_arg(Arg::option("fields", "field", "FIELDS")
                  .short_('f')
                  .about("Request body field(s) `key=value`. Values parse as JSON when possible")
                  .repeatable());
  cmd.add_arg(Arg::option("input", "input", "INPUT")
                  .about("Raw JSON request body: a file path, or `-` to read stdin"));
  cmd.set_after_long_help(std::string(API_EXAMPLES));
}

// Method and target go through required_one, and the first one missing returns its error
// unchanged, with method checked first. Fields come back as every occurrence in order, possibly
// none, and input is absent when not given, so neither can fail here.
std::expected<ApiCmd, std::string> read_api_command(const Matches& m) {
  auto method = required_one(m, "method");
  if (!method) return std::unexpected(method.error());
  auto target = required_one(m, "target");
  if (!target) return std::unexpected(target.error());
  return ApiCmd{std::move(*method), std::move(*target), m.many("fields"), m.one("input")};
}

}  // namespace quorvanta::cli
