// The log printers' texts: plain lines in human format, the whole reply
// otherwise.

#include "commands/log_lines.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvanta {
namespace {

using nlohmann::json;

// Human text prints each string in "lines" on its own line, skipping the number. When "lines" is
// not an array or the reply is not an object, it falls back to the whole reply as pretty JSON.
// build_logs_text takes a string "logs" first and adds a newline even after the one it already
// has, so "ends\n" ends in two.
TEST(LogLines, PrintsStringLinesOrFallsBackToTheReply) {
  struct Case {
    const char* reply;
    std::string deployment;  // log_lines_text, human
    std::string build;       // build_logs_text, human
  } cases[] = {
      {R"({"lines":["a",1,"b"]})", "a\nb\n", "a\nb\n"},
      {R"({"lines":[]})", "", ""},
      {R"({"lines":"a"})", "{\n  \"lines\": \"a\"\n}\n", "{\n  \"lines\": \"a\"\n}\n"},
      {R"(["a"])", "[\n  \"a\"\n]\n", "[\n  \"a\"\n]\n"},
      {R"({"logs":"x\ny","lines":["a"]})", "a\n", "x\ny\n"},
      {R"({"logs":null,"lines":["a"]})", "a\n", "a\n"},
      {R"({"logs":"ends\n"})", "{\n  \"logs\": \"ends\\n\"\n}\n", "ends\n\n"},
  };
  for (const auto& c : cases) {
    const json reply = json::parse(c.reply);
    // Without control bytes, both outputs give the same text.
    for (auto output : {LogOutput::Data, LogOutput::Terminal}) {
      EXPECT_EQ(log_lines_text(OutputFormat::Human, reply, output), c.deployment) << c.reply;
      EXPECT_EQ(build_logs_text(OutputFormat::Human, reply, output), c.build) << c.reply;
    }
  }
}

// Into a file or pipe a line is the service's text; a terminal sees its
// colours and CRLF endings but no other control.
TEST(LogLines, DataGoesOutAsSentAndATerminalGetsItFiltered) {
  // A terminal keeps colour sequences and a CR directly before LF. A lone CR becomes \x0d, and ESC
  // in any other sequence, BEL, NUL, DEL, U+202E and C1 characters become escapes.
  struct Case {
    const char* reply;
    std::string data;
    std::string terminal;
  } cases[] = {
      {R"({"lines":["a\r","b\u001b[1;32mok\u001b[0m"]})", "a\r\nb\x1b[1;32mok\x1b[0m\n",
       "a\r\nb\x1b[1;32mok\x1b[0m\n"},
      {R"({"lines":["\u001b]0;owned\u0007ok\rx","\u202e\u0000\u007f\u009b"]})",
       std::string("\x1b]0;owned\x07ok\rx\n\u202e\0\x7f\u009b\n", 23),
       "\\x1b]0;owned\\x07ok\\x0dx\n\\u202e\\x00\\x7f\\u009b\n"},
      {R"({"logs":"one\r\ntwo\r\n\u001b[2K"})", "one\r\ntwo\r\n\x1b[2K\n",
       "one\r\ntwo\r\n\\x1b[2K\n"},
  };
  for (const auto& c : cases) {
    const json reply = json::parse(c.reply);
    EXPECT_EQ(build_logs_text(OutputFormat::Human, reply, LogOutput::Data), c.data) << c.reply;
    EXPECT_EQ(build_logs_text(OutputFormat::Human, reply, LogOutput::Terminal), c.terminal)
        << c.reply;
  }
  // The same lines read through log_lines_text give the data text as well.
  const json lines = json::parse(cases[0].reply);
  EXPECT_EQ(log_lines_text(OutputFormat::Human, lines, LogOutput::Data), cases[0].data);
}

// JSON and YAML ignore the output kind and print render_value_text of the whole reply, including
// keys that the human text drops.
TEST(LogLines, StructuredFormatsGetTheWholeReply) {
  const json reply = json::parse(R"({"lines":["a"],"logs":"x","next":null})");
  for (auto format : {OutputFormat::Json, OutputFormat::Yaml}) {
    const std::string whole = render_value_text(format, reply, std::nullopt);
    EXPECT_EQ(log_lines_text(format, reply, LogOutput::Data), whole);
    EXPECT_EQ(build_logs_text(format, reply, LogOutput::Terminal), whole);
  }
}

}  // namespace
}  // namespace quorvanta
