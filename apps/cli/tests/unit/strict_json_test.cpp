#include <nlohmann/json.hpp>

#include "strict_json.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "commands/log_lines.hpp"
#include "http/encoding.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <algorithm>
#include <atomic>
#include <functional>

// The sanitizer's allocator statistics and hooks (g++ ships no header for them).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
#else
#include <malloc.h>
#endif

#include <gtest/gtest.h>

namespace quorvanta::strict_json {
namespace {

// The token endpoint's answer, declared as its reader would declare it.
constexpr std::array<Field, 5> TOKEN_RESPONSE_FIELDS{{
    {"access_token", FieldKind::String, true},
    {"refresh_token", FieldKind::String, false},
    {"expires_in", FieldKind::I64, false},
    {"scope", FieldKind::String, false},
    {"token_type", FieldKind::String, false},
}};
constexpr Record TOKEN_RESPONSE{"TokenResponse", TOKEN_RESPONSE_FIELDS};

Values values(Value a, Value b = {}, Value c = {}, Value d = {}, Value e = {}) {
  return {std::move(a), std::move(b), std::move(c), std::move(d), std::move(e)};
}

TEST(StrictJsonTest, TokenResponseAcceptedForms) {
  struct Case {
    std::string text;
    Values expected;
  };
  const Case cases[] = {
      {R"({"access_token":"a"})", values("a")},
      {R"({"access_token":"a","refresh_token":null,"expires_in":null,"scope":null,"token_type":null})",
       values("a")},
      {R"({"token_type":"Bearer","scope":"s","expires_in":-30,"refresh_token":"r","access_token":"a"})",
       values("a", "r", std::int64_t{-30}, "s", "Bearer")},
      {R"({"access_token":"a","id_token":{"deep":[[[{}]]]},"other":-1.5e300})", values("a")},
      {"{\"access_token\":\"a\"}\n\n", values("a")},
      {R"(["a"])", values("a")},
      {R"(["a", null, 3600])", values("a", {}, std::int64_t{3600})},
      {R"(["a","r",1,"s","t"])", values("a", "r", std::int64_t{1}, "s", "t")},
  };
  for (const auto& c : cases) {
    auto r = read_record(c.text, TOKEN_RESPONSE);
    ASSERT_TRUE(r.has_value()) << c.text << "\n" << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
}

TEST(StrictJsonTest, TokenResponseRefusedForms) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"access_token":"a","expires_in":"60"})",
       "invalid type: string \"60\", expected i64 at line 1 column 37"},
      {R"({"access_token":"a","expires_in":60.0})",
       "invalid type: float `60.0`, expected i64 at line 1 column 37"},
      {R"({"access_token":"a","expires_in":6e1})",
       "invalid type: float `6e1`, expected i64 at line 1 column 36"},
      {R"({"access_token":"a","expires_in":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected i64 at line 1 column 53"},
      {R"({"access_token":null})", "invalid type: null, expected a string at line 1 column 20"},
      {R"({"access_token":1})", "invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({"scope":null,"access_token":"a","scope":"s"})",
       "duplicate field `scope` at line 1 column 40"},
      {R"({"refresh_token":"r"})", "missing field `access_token` at line 1 column 21"},
      {"[]", "invalid length 0, expected struct TokenResponse with 5 elements at line 1 column 2"},
      {R"(["a",null,null,null,null,null])",
       "invalid length 6, expected struct TokenResponse with 5 elements at line 1 column 30"},
      {"true", "invalid type: boolean `true`, expected struct TokenResponse at line 1 column 4"},
      {"1.5", "invalid type: float `1.5`, expected struct TokenResponse at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto r = read_record(c.text, TOKEN_RESPONSE);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  auto trailing = read_record("{\"access_token\":\"a\"} {}", TOKEN_RESPONSE);
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().starts_with("parse error at line 1, column 22: "))
      << trailing.error();
}

// The JSON reader ends its input at a NUL byte; a record must not be read
// from the text before one while the rest is ignored.
TEST(StrictJsonTest, NulByteIsRefusedWherever) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    std::string record_error;
    std::string text_error;
  };
  const Case cases[] = {
      {"{\"access_token\":\"a\"}\0{\"access_token\":\"b\"}"s,
       "unexpected NUL byte at line 1 column 21",
       "syntax error: unexpected NUL byte at line 1, column 21"},
      {"{\"access_token\":\"a\"}\n\0"s, "unexpected NUL byte at line 2 column 1",
       "syntax error: unexpected NUL byte at line 2, column 1"},
      {"\0"s, "unexpected NUL byte at line 1 column 1",
       "syntax error: unexpected NUL byte at line 1, column 1"},
      {"{\"access_token\":\"a\0b\"}"s, "unexpected NUL byte at line 1 column 19",
       "syntax error: unexpected NUL byte at line 1, column 19"},
  };
  for (const auto& c : cases) {
    auto record = read_record(c.text, TOKEN_RESPONSE);
    ASSERT_FALSE(record.has_value()) << c.record_error;
    EXPECT_EQ(record.error(), c.record_error);
    auto value = parse_json_text(c.text);
    ASSERT_FALSE(value.has_value()) << c.text_error;
    EXPECT_EQ(value.error(), c.text_error);
  }
}

// The check that keeps a large answer as text refuses exactly what the
// parse refuses, with the same message.
TEST(StrictJsonTest, CheckingATextAgreesWithParsingIt) {
  using namespace std::string_literals;
  const std::string texts[] = {
      "[1, {\"a\": [true, null, \"x\"]}, -2.5e3]",
      " {} ",
      "\"\\u00e9\"",
      "",
      "   ",
      "[1,]",
      "{\"a\" 1}",
      "[] []",
      "\"unterminated",
      "\"a\u0001b\"",
      "[\"\xff\"]",
      "1e999",
      "tru",
      "\xEF\xBB\xBF[]",
      "[1]\0[2]"s,
      std::string(MAX_DEPTH + 1, '[') + std::string(MAX_DEPTH + 1, ']'),
      std::string(MAX_DEPTH, '[') + std::string(MAX_DEPTH, ']'),
  };
  for (const auto& text : texts) {
    auto parsed = parse_json_text(text);
    auto checked = check_json_text(text);
    ASSERT_EQ(parsed.has_value(), checked.has_value()) << text;
    if (!parsed) {
      EXPECT_EQ(checked.error(), parsed.error()) << text;
    }
  }
}

// Nesting inside a skipped value counts: the record is level one.
TEST(StrictJsonTest, NestingLimit) {
  auto nested = [](int levels) {
    return R"({"access_token":"a","x":)" + std::string(levels, '[') + std::string(levels, ']') +
           "}";
  };
  EXPECT_TRUE(read_record(nested(MAX_DEPTH - 1), TOKEN_RESPONSE).has_value());
  auto r = read_record(nested(MAX_DEPTH), TOKEN_RESPONSE);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("recursion limit exceeded at line 1 column ")) << r.error();
  // Very deep input ends at the limit rather than exhausting anything.
  EXPECT_FALSE(read_record(nested(100000), TOKEN_RESPONSE).has_value());
}

// ---- what a text's value costs ------------------------------------------------------

// What the allocator holds now: requested bytes under AddressSanitizer, the
// heap's chunks (with their overhead) otherwise.
std::size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// `n` copies of `item` in one array.
std::string array_of(std::string_view item, std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) text += ',';
    text += item;
  }
  return text + "]";
}

// The estimate is what callers compare with their limit: below what the
// parsed value really holds, a text could pass and still exhaust memory;
// far above it, answers that fit would be refused.
TEST(JsonCostTest, EstimateCoversWhatTheParsedValueHolds) {
  const std::string row =
      R"({"id":"dep-0123456789abcdef","name":"checkout service","environment":"production",)"
      R"("status":"running","image_tag":"registry.example.com/shop/checkout:2024.06.01",)"
      R"("replicas":3,"hostname":"checkout.example.com","labels":{"team":"payments"}})";
  const std::string deep = std::string(100, '[') + "0" + std::string(100, ']');
  const std::pair<const char*, std::string> cases[] = {
      {"empty arrays", array_of("[]", 20000)},
      {"empty objects", array_of("{}", 20000)},
      {"numbers", array_of("-1.5e3", 20000)},
      {"small arrays", array_of("[0,0,0,0,0]", 5000)},
      {"short strings", array_of(R"("ab")", 20000)},
      {"long strings", array_of('"' + std::string(100, 'x') + '"', 5000)},
      {"one member", array_of(R"({"a":0})", 20000)},
      {"long keys", array_of(R"({")" + std::string(40, 'k') + R"(":null})", 20000)},
      {"deep nesting", array_of(deep, 200)},
      {"deployment rows", array_of(row, 2000)},
      // A long string costs what reading it holds, more than its value keeps:
      // EstimateCoversWhatReadingALongTokenHolds measures that peak.
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::size_t cost = json_cost(text).value;
    const std::size_t before = allocated_bytes();
    const nlohmann::json value = nlohmann::json::parse(text);
    const std::size_t held = allocated_bytes() - before;
    EXPECT_GE(cost, held);
    EXPECT_LE(cost, 4 * held);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// The most the allocator held at once while `work` ran, above what it held
// before: what a reader really needs, its growing buffers and copies included.
// Signed: a block allocated before may be freed during `work`.
std::atomic<std::ptrdiff_t> held_now{0};
std::atomic<std::ptrdiff_t> held_peak{0};
std::atomic<bool> counting{false};
void count_malloc(const volatile void*, std::size_t size) {
  if (!counting) return;
  const std::ptrdiff_t now = held_now += static_cast<std::ptrdiff_t>(size);
  std::ptrdiff_t peak = held_peak.load();
  while (now > peak && !held_peak.compare_exchange_weak(peak, now)) {
  }
}
void count_free(const volatile void* p) {
  if (!counting) return;
  held_now -= static_cast<std::ptrdiff_t>(__sanitizer_get_allocated_size(p));
}

std::size_t peak_held_by(const std::function<void()>& work) {
  // The sanitizer keeps installed hooks for good: they are installed once.
  static const int installed = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free);
  EXPECT_NE(installed, 0);
  held_now = 0;
  held_peak = 0;
  counting = true;
  work();
  counting = false;
  return static_cast<std::size_t>(held_peak.load());
}

// Literals and bytes cost what the reader holds while it reads them, not
// what the value keeps: a number is copied twice as it is read, and an error
// quotes its token in several copies of its message before any of it is cut.
TEST(JsonCostTest, EstimateCoversWhatReadingALongTokenHolds) {
  constexpr std::size_t LONG = 1 << 20;
  const std::string digits(LONG, '0');
  const std::string xs(LONG, 'x');
  const std::pair<const char*, std::string> cases[] = {
      {"long fraction", "0." + digits + "1"},
      {"long integer that overflows", "1" + digits},
      {"long number in an array", "[1," + std::string("-0.") + digits + "5,2]"},
      {"long string", '"' + xs + '"'},
      {"long string cut short", '"' + xs},
      {"long string then a syntax error", R"({"a":")" + xs + R"(" x})"},
      {"long number then a syntax error", "[1" + digits + " x]"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::size_t cost = json_cost(text).value;
    const std::size_t parsed = peak_held_by([&] { (void)parse_json_text(text); });
    const std::size_t checked = peak_held_by([&] { (void)check_json_text(text); });
    EXPECT_GE(cost, std::max(parsed, checked));
    EXPECT_LE(cost, 4 * std::max(parsed, checked));
  }
}

// An array's values live in a vector that doubles as it grows, and freeing a
// nested array moves its values onto a growing stack while the array still
// holds its room: with one more than a power of two values, each peaks at
// several times what it keeps. The peak of reading and freeing is charged,
// not only the value that remains.
TEST(JsonCostTest, EstimateCoversThePeakOfAGrowingArray) {
  constexpr std::size_t COUNT = (1 << 16) + 1;
  const std::pair<const char*, std::string> cases[] = {
      {"zeros", array_of("0", COUNT)},
      {"empty strings", array_of(R"("")", COUNT)},
      {"empty arrays", array_of("[]", COUNT)},
      {"empty objects", array_of("{}", COUNT)},
      {"nulls in a nested array", "[" + array_of("null", COUNT) + "]"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    const std::size_t cost = json_cost(text).value;
    const std::size_t parsed = peak_held_by([&] { (void)parse_json_text(text); });
    EXPECT_GE(cost, parsed);
    EXPECT_LE(cost, 4 * parsed);
  }
}

// Invalid bytes become three-byte replacements: what decoding holds is charged
// beside the bytes before it happens, and the value of the decoded text then
// costs what its estimate says.
TEST(JsonCostTest, InvalidBytesAreChargedBeforeTheyAreDecoded) {
  const std::string bytes = '"' + std::string(1 << 20, '\xff') + '"';
  const std::size_t charged = http::lossy_utf8_size(bytes);
  EXPECT_EQ(charged, 3 * (bytes.size() - 2) + 2);
  std::string text;
  const std::size_t decoding = peak_held_by([&] { text = http::decode_utf8_lossy(bytes); });
  EXPECT_EQ(text.size(), charged);
  // The allocation holds the text's terminating NUL too.
  EXPECT_GE(charged + 1, decoding);
  EXPECT_LE(charged, 4 * decoding);
  const std::size_t cost = json_cost(text).value;
  const std::size_t parsed = peak_held_by([&] { (void)parse_json_text(text); });
  EXPECT_GE(cost, parsed);
  EXPECT_LE(cost, 4 * parsed);
}

// The log commands' output is written in pieces: rendering an answer whose
// pretty form is many times its size holds no more than its estimate, the
// value's reading included.
TEST(JsonCostTest, LogRenderingStaysWithinTheEstimate) {
  const std::string deep = std::string(120, '[') + std::string(120, ']');
  std::string nested = "[" + deep;
  for (int i = 1; i < 200; ++i) nested += "," + deep;
  nested += "]";
  const std::string lines =
      R"({"lines":[)" + array_of('"' + std::string(200, '\x7f') + '"', 2000).substr(1) + "}";
  const std::pair<const char*, std::string> cases[] = {
      {"nested answer", nested},
      {"lines of controls", lines},
  };
  const OutputFormat formats[] = {OutputFormat::Human, OutputFormat::Json, OutputFormat::Yaml};
  for (const auto& [name, text] : cases) {
    for (OutputFormat format : formats) {
      for (LogOutput output : {LogOutput::Data, LogOutput::Terminal}) {
        SCOPED_TRACE(testing::Message() << name << " format " << static_cast<int>(format)
                                        << " output " << static_cast<int>(output));
        std::size_t written = 0;
        const std::size_t cost = json_cost(text).value;
        const std::size_t held = peak_held_by([&] {
          const auto value = parse_json_text(text);
          ASSERT_TRUE(value.has_value());
          write_build_logs(format, *value, output,
                           [&](std::string_view piece) { written += piece.size(); });
        });
        EXPECT_GE(cost, held);
        EXPECT_LE(cost, 4 * held);
        EXPECT_GT(written, 0u);
      }
    }
  }
}
#endif

TEST(JsonCostTest, AnArrayIsMeasuredByItsLargestElementWithItsText) {
  const std::string big = array_of("[]", 1000);
  const std::string text = "[ 1, " + big + " ,{\"a\":[]} ]";
  const JsonCost cost = json_cost(text);
  EXPECT_TRUE(cost.is_array);
  EXPECT_GE(cost.largest_element, json_cost(big).value + big.size());
  EXPECT_LT(cost.largest_element, json_cost(big).value + big.size() + 16);

  EXPECT_FALSE(json_cost(R"({"a":[1,2,3]})").is_array);
  EXPECT_EQ(json_cost(R"({"a":[1,2,3]})").largest_element, 0u);
  EXPECT_FALSE(json_cost("").is_array);
}

// A raw DEL byte is shown as "\x7f", a C1 control as "\u0085", a direction
// override or mark as "\u202e" or "\u061c": the growth counts. An escape
// written in the text is already as long as what it becomes.
TEST(JsonCostTest, WhatTheTerminalFilterAddsCounts) {
  auto string_cost = [](const std::string& inner) { return json_cost('"' + inner + '"').value; };
  const std::size_t plain = string_cost(std::string(1200, 'a'));
  EXPECT_EQ(string_cost(std::string(1200, '\x7f')), plain + 3 * 1200);
  std::string c1, bidi, written;
  for (int i = 0; i < 600; ++i) c1 += "\xC2\x85";
  for (int i = 0; i < 400; ++i) bidi += "\xE2\x80\xAE";
  std::string marks;  // U+200E, U+200F, U+061C
  for (int i = 0; i < 150; ++i) marks += "\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C";
  for (int i = 0; i < 200; ++i) written += "\\u007f";
  EXPECT_EQ(string_cost(c1), plain + 4 * 600);
  EXPECT_EQ(string_cost(bidi), plain + 3 * 400);
  EXPECT_EQ(string_cost(marks), plain + (3 + 3 + 4) * 150);
  EXPECT_EQ(string_cost(written), plain);
}

TEST(JsonCostTest, BeyondTheLimitSaysHowMuchWouldBeNeeded) {
  constexpr std::size_t MIB = 1024 * 1024;
  const std::string text(MIB, ' ');
  EXPECT_EQ(beyond_memory_limit(text, MIB, 2 * MIB), std::nullopt);
  EXPECT_EQ(beyond_memory_limit(text, MIB + 1, 2 * MIB),
            "it would need about 2097153 bytes of memory, more than the 2 MiB allowed");
  EXPECT_EQ(beyond_memory_limit(text, 2 * MIB - 1, 2 * MIB),
            "it would need about 2.9 MiB of memory, more than the 2 MiB allowed");
}

// A found token is quoted by its first 40 bytes and "…": a number or string
// of hundreds of megabytes would otherwise be a message as large.
TEST(StrictJsonTest, MessagesQuoteOnlyAnExcerptOfAToken) {
  const std::string digits = "1" + std::string(400, '0');
  const std::string cut = digits.substr(0, 40) + "\u2026";
  const std::string token = R"({"access_token":"a","expires_in":)";
  struct Case {
    const char* name;
    std::string error;
    std::string expected;
  } cases[] = {
      {"record, overflowing number", read_record(token + digits + "}", TOKEN_RESPONSE).error(),
       "number overflow parsing '" + cut + "'"},
      {"record, number past i64",
       read_record(token + digits.substr(0, 300) + "}", TOKEN_RESPONSE).error(),
       "invalid value: integer `" + cut + "`, expected i64 at line 1 column 333"},
      {"record, long string",
       read_record(token + '"' + std::string(100, 'x') + "\"}", TOKEN_RESPONSE).error(),
       "invalid type: string \"" + std::string(40, 'x') +
           "\u2026\", expected i64 at line 1 column 135"},
      {"value", parse_json_text(digits).error(), "number overflow parsing '" + cut + "'"},
      {"check", check_json_text("[" + digits + "]").error(),
       "number overflow parsing '" + cut + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.error.ends_with(c.expected)) << c.error;
    EXPECT_LT(c.error.size(), 160u);
  }
  // Cut between characters: a two-byte character at the cut stays whole or goes.
  EXPECT_EQ(excerpt(std::string(39, 'a') + "\u00e9\u00e9"), std::string(39, 'a') + "\u2026");
  EXPECT_EQ(excerpt(std::string(40, 'a')), std::string(40, 'a'));
}

TEST(StrictJsonTest, DebugQuoted) {
  EXPECT_EQ(debug_quoted("a\"b\\c\nd\te\r\x01\x7f é"), "\"a\\\"b\\\\c\\nd\\te\\r\\u{1}\\u{7f} é\"");
}

}  // namespace
}  // namespace quorvanta::strict_json
