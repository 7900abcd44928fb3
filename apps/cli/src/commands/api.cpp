/*
 * Runs `api`, sending one raw request and rendering the JSON answer as it came back. An optional
 * body is read first, from a file or from standard input, and parsed through http::read_body_file;
 * it then goes to http::raw_request with the method, target and -f fields. An error from either
 * step ends the command.
 */
#include "commands/api.hpp"

#include <fmt/format.h>

#include "api/raw.hpp"
#include "commands/handler.hpp"
#include "platform/files.hpp"

namespace quorvanta {

namespace {

using nlohmann::json;

// The --input body: "-" is standard input, anything else a path.
std::expected<json, CliError> read_input(const std::string& input) {
  if (input == "-") return read_body_stdin();
  // A read failure is a usage error that names the path.
  auto text = platform::read_text_file(input);
  if (!text)
    return std::unexpected(CliError::usage(fmt::format("cannot read {}: {}", input, text.error())));
  return http::read_body_file(*text);
}

}  // namespace

std::expected<nlohmann::json, CliError> read_body_stdin() {
  auto text = platform::read_stdin_text();
  if (!text) return std::unexpected(CliError::usage("cannot read stdin: " + text.error()));
  return http::read_body_file(*text);
}

Task run_api_command(cli::ApiCmd cmd, const Context& ctx) {
  // The body comes first: an unreadable input is reported before a bad method.
  std::optional<json> body;
  if (cmd.input) {
    auto read = read_input(*cmd.input);
    if (!read) co_return std::unexpected(read.error());
    body = std::move(*read);
  }

  auto request =
      http::raw_request(ctx.urls, ctx.tokens, ctx.http, ctx.tenant_id, std::move(cmd.method),
                        std::move(cmd.target), cmd.fields, std::move(body));
  auto answer = co_await std::move(request);
  if (!answer) co_return std::unexpected(answer.error());

  // No column set: the answer is rendered as a whole.
  render_value(ctx.output, *answer);
  print_guidance(
      ctx, "Raw API response emitted verbatim (no field selection).",
      {"Target syntax: <service>:/<path>, e.g. registry:/api/deployments, "
       "build:/api/repos/<app>/builds.",
       "Services: identity (default), registry, build, storage, billing, monitor, audit.",
       "Send a body with -f key=value (repeatable) or --input - (raw JSON on stdin)."},
      {});
  co_return Result{};
}

}  // namespace quorvanta
