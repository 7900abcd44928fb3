/*
 * Decides whether output may be styled from NO_COLOR, CLICOLOR_FORCE, CLICOLOR and TERM, in that
 * order of precedence, together with whether the stream is a terminal.
 */
#include "platform/styles.hpp"

#include <unistd.h>

#include "platform/env.hpp"

namespace quorvanta::platform {

namespace {

bool non_empty(const std::optional<std::string>& value) {
  return value && !value->empty();
}

}  // namespace

bool wants_styles(bool is_terminal, const StyleEnv& env) {
  if (non_empty(env.no_color)) return false;
  if (non_empty(env.clicolor_force) && *env.clicolor_force != "0") return true;
  // An unset CLICOLOR is an empty optional, which never equals "0", so the check falls through to
  // the terminal test.
  if (env.clicolor == "0") return false;
  return is_terminal && non_empty(env.term) && *env.term != "dumb";
}

bool stream_wants_styles(int fd) {
  const StyleEnv from_process{env_var("NO_COLOR"), env_var("CLICOLOR"), env_var("CLICOLOR_FORCE"),
                              env_var("TERM")};
  return wants_styles(::isatty(fd) == 1, from_process);
}

}  // namespace quorvanta::platform
