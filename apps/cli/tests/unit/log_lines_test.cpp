// The log printers' texts: plain lines in human format, the whole reply
// otherwise.

#include "commands/log_lines.hpp"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorvanta {
namespace {

using nlohmann::json;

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
      {R"({"lines":["\u001b]0;owned\u0007ok"]})", "\\x1b]0;owned\\x07ok\n",
       "\\x1b]0;owned\\x07ok\n"},
  };
  for (const auto& c : cases) {
    const json reply = json::parse(c.reply);
    EXPECT_EQ(log_lines_text(OutputFormat::Human, reply), c.deployment) << c.reply;
    EXPECT_EQ(build_logs_text(OutputFormat::Human, reply), c.build) << c.reply;
  }
}

TEST(LogLines, StructuredFormatsGetTheWholeReply) {
  const json reply = json::parse(R"({"lines":["a"],"logs":"x","next":null})");
  for (auto format : {OutputFormat::Json, OutputFormat::Yaml}) {
    const std::string whole = render_value_text(format, reply, std::nullopt);
    EXPECT_EQ(log_lines_text(format, reply), whole);
    EXPECT_EQ(build_logs_text(format, reply), whole);
  }
}

}  // namespace
}  // namespace quorvanta
