/*
 * Checks LogFilter::from_env, which turns an optional environment value into level directives,
 * against level and target queries, and checks the text format_log_line gives one record. The
 * cases show how the value is read: an unset or unparsable value falls back to warn, an empty one
 * enables nothing, level words ignore case, a target also covers its "::" sub-targets but not a
 * longer name such as "httpx", and a target directive beats a plain level whatever their order.
 */
#include "logging.hpp"

#include <gtest/gtest.h>

namespace quorvanta {
namespace {

// One query: the environment value (nullopt meaning unset), then the level and target asked about,
// and whether a record with them passes.
struct FilterCase {
  std::optional<std::string> env;
  LogLevel level;
  std::string target;
  bool enabled;
};

TEST(LogFilterTest, FollowsTheEnvironmentRules) {
  const FilterCase cases[] = {
      // Unset falls back to "warn".
      {std::nullopt, LogLevel::Warn, "http", true},
      {std::nullopt, LogLevel::Error, "http", true},
      {std::nullopt, LogLevel::Info, "http", false},
      // A directive that does not parse also falls back to "warn".
      {"!!", LogLevel::Warn, "http", true},
      {"http=shout", LogLevel::Warn, "http", true},
      {"http=shout", LogLevel::Debug, "http", false},
      {"debug,=x", LogLevel::Debug, "http", false},
      // Empty: no directive, nothing gets through.
      {"", LogLevel::Error, "http", false},
      // Plain levels, case-insensitive.
      {"DEBUG", LogLevel::Debug, "http", true},
      {"debug", LogLevel::Trace, "http", false},
      {"off", LogLevel::Error, "http", false},
      // Targets: the most specific directive wins, sub-targets included.
      {"warn,http=debug", LogLevel::Debug, "http", true},
      {"warn,http=debug", LogLevel::Debug, "http::tls", true},
      {"warn,http=debug", LogLevel::Debug, "httpx", false},
      {"warn,http=debug", LogLevel::Debug, "runtime", false},
      {"http=off,trace", LogLevel::Error, "http", false},
      {"http", LogLevel::Trace, "http", true},
      {"http", LogLevel::Error, "runtime", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>") + " " + c.target);
    EXPECT_EQ(LogFilter::from_env(c.env).enabled(c.level, c.target), c.enabled);
  }
}

// An unset value yields one directive, the warn default, while an empty string yields none at all.
TEST(LogFilterTest, EmptyValueHasNoDirectives) {
  EXPECT_TRUE(LogFilter::from_env(std::string()).directives().empty());
  EXPECT_EQ(LogFilter::from_env(std::nullopt).directives().size(), 1u);
}

// The level is right-aligned to five characters, so WARN gains a leading space and DEBUG none;
// with colour on, the line carries ESC [ sequences and still ends in the message and a newline.
TEST(LogLineTest, ShowsLevelTargetAndMessage) {
  EXPECT_EQ(format_log_line(LogLevel::Warn, "http", "slow answer", false),
            " WARN http: slow answer\n");
  EXPECT_EQ(format_log_line(LogLevel::Debug, "http", "> GET /", false), "DEBUG http: > GET /\n");
  std::string coloured = format_log_line(LogLevel::Error, "http", "boom", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
  EXPECT_NE(coloured.find("boom\n"), std::string::npos);
}

}  // namespace
}  // namespace quorvanta
