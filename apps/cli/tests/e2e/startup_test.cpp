// The program as a whole: help, version, usage errors, output formats and
// error output, run through the real binary.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace quorvanta::test {
namespace {

using nlohmann::json;

// `-V` and the `help` subcommand must match their long forms byte for byte. `-h` is only checked
// to be the shorter text: it carries the one-line description but not the QUICKSTART section that
// `--help` adds.
TEST(StartupTest, HelpAndVersionGoToStdoutWithExitZero) {
  TempHome home;
  auto version = run_cli(home, {"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "quorvanta 0.1.1\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(run_cli(home, {"-V"}).out, "quorvanta 0.1.1\n");

  auto long_help = run_cli(home, {"--help"});
  EXPECT_EQ(long_help.exit_code, 0);
  EXPECT_NE(long_help.out.find("EXIT CODES"), std::string::npos);
  EXPECT_NE(long_help.out.find("QUICKSTART"), std::string::npos);
  EXPECT_EQ(long_help.err, "");
  EXPECT_EQ(run_cli(home, {"help"}).out, long_help.out);

  auto short_help = run_cli(home, {"-h"});
  EXPECT_EQ(short_help.exit_code, 0);
  EXPECT_NE(short_help.out.find("Quorvanta platform CLI — drive the cloud platform from anywhere"),
            std::string::npos);
  EXPECT_EQ(short_help.out.find("QUICKSTART"), std::string::npos);
}

TEST(StartupTest, MissingSubcommandAndUsageErrorsExitTwoOnStderr) {
  TempHome home;
  auto bare = run_cli(home, {});
  // A bare run is a usage error, so it exits 2 like the table below. It prints the short usage to
  // stderr, never the long help and never to stdout.
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage:"), std::string::npos);
  EXPECT_EQ(bare.err.find("QUICKSTART"), std::string::npos);

  // An empty QUORVANTA_OUTPUT is itself an invalid format (see the end of the next test), yet here
  // the missing subcommand is still what gets reported.
  auto with_env = run_cli(home, {}, {{"QUORVANTA_OUTPUT", ""}});
  EXPECT_EQ(with_env.exit_code, 2);
  EXPECT_NE(with_env.err.find("requires a subcommand"), std::string::npos);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Subcommand names are matched case-sensitively ('Auth' fails), and a flag given twice is
  // refused. Each row's first argument differs, so the SCOPED_TRACE of `args.front()` alone names
  // a failing row.
  const Case cases[] = {
      {{"apps"}, "error: unrecognized subcommand 'apps'"},
      {{"Auth"}, "error: unrecognized subcommand 'Auth'"},
      {{"auth", "-V"}, "error: unexpected argument '-V' found"},
      {{"config", "show", "extra"}, "error: unexpected argument 'extra' found"},
      {{"--quiet", "--quiet", "config", "show"}, "cannot be used multiple times"},
      {{"completion", "tcsh"}, "invalid value 'tcsh'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = run_cli(home, c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Every parser error, whatever its cause, ends with the same pointer to --help.
    EXPECT_NE(r.err.find("For more information, try '--help'."), std::string::npos) << r.err;
  }
}

TEST(StartupTest, OutputFormatIsCaseInsensitiveAndRefusedBeforeAnyFileIsRead) {
  TempHome home;
  // Format names are matched in any case. Besides the three that the error message lists, yml,
  // table and text are accepted as well.
  for (const char* format : {"JSON", "Yml", "TABLE", "text", "human"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(run_cli(home, {"-o", format, "config", "show"}).exit_code, 0);
  }
  // An invalid config.toml proves no file is read before the format is checked.
  write_file(home.config_dir() / "config.toml", "this is = = not toml");
  // The flag is checked even when it comes after the subcommand. The refused name is echoed in
  // lower case ('xml' for XML), and the exit code is 2, the usage code.
  auto xml = run_cli(home, {"config", "show", "--output", "XML"});
  EXPECT_EQ(xml.exit_code, 2);
  EXPECT_EQ(xml.out, "");
  EXPECT_EQ(xml.err, "error: unknown output format 'xml' (use human|json|yaml)\n");

  // An empty variable is not taken as unset: it is refused as a format named ''.
  auto empty = run_cli(home, {"config", "show"}, {{"QUORVANTA_OUTPUT", ""}});
  EXPECT_EQ(empty.exit_code, 2);
  EXPECT_EQ(empty.err, "error: unknown output format '' (use human|json|yaml)\n");
}

// An Other error (invalid configuration) and a Usage error of a handler, in all three formats.
TEST(StartupTest, ErrorsRenderInEveryFormat) {
  TempHome home;
  // Service names, unlike output formats, are case-sensitive: 'Registry' is unknown. In human
  // format a handler's usage error adds a "Try:" section of next steps after a blank line.
  auto usage_human = run_cli(home, {"config", "profile", "set-url", "p", "Registry", "u"});
  EXPECT_EQ(usage_human.exit_code, 2);
  EXPECT_EQ(usage_human.out, "");
  EXPECT_EQ(usage_human.err,
            "error: unknown service 'Registry' "
            "(identity|registry|build|storage|billing|monitor|audit|lobby|git)\n\nTry:\n"
            "  \u2022 Append --help to the command for usage and examples.\n");

  // With -o json the error document goes to stdout and stderr stays empty. The "status" field is
  // null for an error that is not tied to a response status.
  auto usage_json = run_cli(home, {"-o", "json", "config", "profile", "set-url", "p", "x", "u"});
  EXPECT_EQ(usage_json.exit_code, 2);
  EXPECT_EQ(usage_json.err, "");
  json parsed = json::parse(usage_json.out);
  EXPECT_EQ(parsed["ok"], false);
  EXPECT_EQ(parsed["error"]["code"], "usage");
  EXPECT_EQ(parsed["error"]["status"], nullptr);
  EXPECT_EQ(parsed["error"]["next_steps"],
            json::array({"Append --help to the command for usage and examples."}));
  // This pins the exact layout: two-space indentation, "error" as the first key, and "code" first
  // inside it.
  EXPECT_EQ(usage_json.out.rfind("{\n  \"error\": {\n    \"code\": \"usage\",", 0), 0u);

  // A string field holding an integer makes the configuration invalid. That is a general error
  // with exit 1, not a usage error.
  write_file(home.config_dir() / "config.toml", "default_profile = 5\n");
  auto other_yaml = run_cli(home, {"config", "show", "-o", "yaml"});
  EXPECT_EQ(other_yaml.exit_code, 1);
  EXPECT_EQ(other_yaml.out, "");
  EXPECT_NE(other_yaml.err.find("code: error"), std::string::npos) << other_yaml.err;
  EXPECT_NE(other_yaml.err.find("ok: false"), std::string::npos);
  EXPECT_NE(other_yaml.err.find("next_steps: []"), std::string::npos);

  auto other_human = run_cli(home, {"config", "show"});
  EXPECT_EQ(other_human.exit_code, 1);
  // rfind with position 0 checks that the text starts with this prefix. With no next steps, the
  // human message has no "Try:" section.
  EXPECT_EQ(other_human.err.rfind("error: invalid config ", 0), 0u) << other_human.err;
  EXPECT_NE(other_human.err.find("invalid type: integer `5`, expected a string"), std::string::npos)
      << other_human.err;
  EXPECT_EQ(other_human.err.find("Try:"), std::string::npos);
}

TEST(StartupTest, FailedWriteToStdoutExits101) {
  TempHome home;
  RunOptions options;
  options.argv = {cli_binary(), "config", "show"};
  options.env = home.env();
  // Every write to /dev/full fails (ENOSPC), so the program's first flush to stdout fails. That
  // has its own exit code, 101.
  options.stdout_path = "/dev/full";
  auto r = run_process(options);
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.err.find("stdout"), std::string::npos) << r.err;
}

// A libcurl that cannot be loaded is a broken installation: named as such,
// with the package to install, and never taken for a network error. Made to
// fail by an empty file of its name first on the library search path.
TEST(StartupTest, ALibcurlThatCannotBeLoadedIsAStartupFailure) {
  TempHome home;
  const std::filesystem::path libs = home.root() / "libs";
  std::filesystem::create_directories(libs);
  // An empty file under the library's name is found first on the search path. The dynamic loader
  // rejects it as "file too short", which the expected message below quotes.
  write_file(libs / "libcurl.so.4", "");
  // The key and identity URL let `auth login --with-token` get as far as sending a request. That
  // is the point where the library is loaded.
  const std::map<std::string, std::string> broken = {
      {"LD_LIBRARY_PATH", libs.string()},
      {"QUORVANTA_API_KEY", "id:secret"},
      {"QUORVANTA_IDENTITY_URL", "http://127.0.0.1:9"},
  };
  for (const char* format : {"human", "json"}) {
    SCOPED_TRACE(format);
    auto r = run_cli(home, {"-o", format, "auth", "login", "--with-token"}, broken);
    // In both formats this is plain text on stderr and exit 101. It is not an error document, and
    // not exit 1 as a network failure would be.
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot load libcurl (libcurl.so.4): " + (libs / "libcurl.so.4").string() +
                         ": file too short; install the libcurl4 package\n");
  }
  // It is loaded when the first request is sent, not before.
  EXPECT_EQ(run_cli(home, {"config", "show"}, broken).exit_code, 0);
}

}  // namespace
}  // namespace quorvanta::test
