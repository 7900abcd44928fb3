/*
 * Exercises the output layer end to end. OutputFormat::resolve turns the user's text into a
 * format; render_error_text, render_value_text and footer_text build whole texts, which
 * render_error, render_value, print_footer and print_line send to stdout or stderr.
 * render_json_text renders unparsed JSON text in pieces through a callback and must print exactly
 * what render_value_text prints for the parsed value. Human text escapes control characters with
 * escape_controls before display_width and draw_table measure it, while JSON and YAML keep their
 * own exact escaping; the YAML is read back by Python's yaml module when it is installed. Death
 * tests check that a failed write ends the process with exit code 101.
 */
#include "output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "strict_json.hpp"
#include "text.hpp"

namespace quorvanta {
namespace {

using nlohmann::json;

// ---------------------------------------------------------------------------
// OutputFormat::resolve

TEST(OutputFormatTest, ResolvesCaseInsensitively) {
  struct Case {
    std::optional<std::string> text;
    OutputFormat::Value want;
  };
  // Any case of human, text or table means human, yml is taken as yaml, and no text at all gives
  // human.
  const Case cases[] = {
      {std::nullopt, OutputFormat::Human}, {"human", OutputFormat::Human},
      {"text", OutputFormat::Human},       {"TABLE", OutputFormat::Human},
      {"JSON", OutputFormat::Json},        {"json", OutputFormat::Json},
      {"yaml", OutputFormat::Yaml},        {"Yml", OutputFormat::Yaml},
  };
  for (const auto& c : cases) {
    auto got = OutputFormat::resolve(c.text);
    ASSERT_TRUE(got.has_value()) << c.text.value_or("<none>");
    EXPECT_EQ(*got, c.want) << c.text.value_or("<none>");
  }
}

TEST(OutputFormatTest, RejectsUnknownWithLowerCasedText) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The message lower-cases only ASCII letters and keeps spaces, so ' json' stays unknown and 'Ö'
  // is unchanged; every refusal is a usage error with exit code 2.
  const Case cases[] = {
      {"XML", "unknown output format 'xml' (use human|json|yaml)"},
      {"", "unknown output format '' (use human|json|yaml)"},
      {" json", "unknown output format ' json' (use human|json|yaml)"},
      // Only ASCII letters are lower-cased.
      {"JSÖN", "unknown output format 'jsÖn' (use human|json|yaml)"},
  };
  for (const auto& c : cases) {
    auto got = OutputFormat::resolve(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().kind(), CliError::Kind::Usage);
    EXPECT_EQ(got.error().message(), c.message);
    EXPECT_EQ(got.error().exit_code(), 2);
  }
}

// ---------------------------------------------------------------------------
// render_error

const std::string kAuthHints =
    "  \u2022 quorvanta auth login            \u2014 sign in with a browser\n"
    "  \u2022 quorvanta auth login --with-token  \u2014 sign in with an API key "
    "(headless/agents)\n"
    "  \u2022 quorvanta auth status           \u2014 check whether you are logged in\n";
const std::string kForbiddenHints =
    "  \u2022 This action likely needs a `:manage` scope, which user (browser) tokens do not "
    "carry.\n"
    "  \u2022 Create an API key with the needed scope in the portal, then: quorvanta auth login "
    "--with-token\n"
    "  \u2022 quorvanta auth status           \u2014 see the scopes on your current token\n";
const std::string kNotFoundHints =
    "  \u2022 quorvanta app list              \u2014 list deployments and copy a valid id\n"
    "  \u2022 quorvanta org list / quorvanta project list  \u2014 confirm you are in the right "
    "org/project\n";

// Each kind except api and other adds a Try: block of bullet hints after a blank line; an api
// error shows only its message, with neither its code nor its status.
TEST(RenderErrorTest, HumanFormPerKind) {
  struct Case {
    CliError error;
    std::string want;
  };
  const Case cases[] = {
      {CliError::usage("bad flag"),
       "error: bad flag\n\nTry:\n  \u2022 Append --help to the command for usage and "
       "examples.\n"},
      {CliError::auth("expired"), "error: authentication error: expired\n\nTry:\n" + kAuthHints},
      {CliError::forbidden("no"), "error: forbidden: no\n\nTry:\n" + kForbiddenHints},
      {CliError::not_found("app x"), "error: not found: app x\n\nTry:\n" + kNotFoundHints},
      {CliError::conflict("busy"),
       "error: conflict: busy\n\nTry:\n  \u2022 Re-check current state (e.g. `quorvanta app view "
       "<id>`) \u2014 the resource may already be in the target state.\n"},
      {CliError::rate_limited("slow"),
       "error: rate limited: slow\n\nTry:\n  \u2022 Wait a few seconds and retry; back off if it "
       "persists.\n"},
      {CliError::network("refused"),
       "error: network error: refused\n\nTry:\n"
       "  \u2022 quorvanta config show           \u2014 verify the service URLs for this profile\n"
       "  \u2022 Check connectivity / any QUORVANTA_*_URL overrides.\n"},
      {CliError::server("boom"),
       "error: server error: boom\n\nTry:\n  \u2022 Server-side error; retry shortly. If it "
       "persists, report it with the message above.\n"},
      {CliError::api(422, "invalid", "bad input"), "error: bad input\n"},
      {CliError::other("disk"), "error: disk\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_error_text(OutputFormat::Human, c.error), c.want) << c.error.debug();
  }
}

TEST(RenderErrorTest, DashesOfAlignedHintsStandAfterColumn32) {
  // The aligned hints put their dash right after the 32nd character.
  for (auto error : {CliError::auth("m"), CliError::forbidden("m"), CliError::not_found("m"),
                     CliError::network("m")}) {
    json body = json::parse(render_error_text(OutputFormat::Json, error));
    for (const auto& hint : body["error"]["next_steps"]) {
      const auto& text = hint.get_ref<const std::string&>();
      auto dash = text.find("\u2014");
      // The text before the dash is ASCII, so the dash's byte index is its column, 32 for the
      // aligned commands. The two longer commands run past column 32, so here the character three
      // before the dash must be non-blank and the two right before it blanks: exactly two spaces.
      if (text.starts_with("quorvanta auth login --with-token") ||
          text.starts_with("quorvanta org list")) {
        EXPECT_EQ(text.substr(dash - 3, 3).find_last_not_of(' '), 0u) << text;
      } else if (text.starts_with("quorvanta ")) {
        EXPECT_EQ(dash, 32u) << text;
      }
    }
  }
}

// The JSON body has exactly ok and error, and error has exactly code, message, next_steps and
// status; status is null except for api errors, whose code may be empty, and other errors use the
// code 'error'.
TEST(RenderErrorTest, StructuredFormsPerKind) {
  struct Case {
    CliError error;
    std::string code;
    std::size_t hints;
    json status;
  };
  const Case cases[] = {
      {CliError::usage("m"), "usage", 1, nullptr},
      {CliError::auth("m"), "unauthorized", 3, nullptr},
      {CliError::forbidden("m"), "forbidden", 3, nullptr},
      {CliError::not_found("m"), "not_found", 2, nullptr},
      {CliError::conflict("m"), "conflict", 1, nullptr},
      {CliError::rate_limited("m"), "rate_limited", 1, nullptr},
      {CliError::network("m"), "network", 2, nullptr},
      {CliError::server("m"), "server_error", 1, nullptr},
      {CliError::api(422, "C", "m"), "C", 0, 422},
      {CliError::api(400, "", "m"), "", 0, 400},
      {CliError::other("m"), "error", 0, nullptr},
  };
  for (const auto& c : cases) {
    std::string text = render_error_text(OutputFormat::Json, c.error);
    // The text ends in the closing brace and a single newline, the same ending the JSON of a
    // rendered value gets.
    ASSERT_TRUE(text.ends_with("}\n")) << text;
    json body = json::parse(text);
    EXPECT_EQ(body["ok"], false);
    EXPECT_EQ(body.size(), 2u);
    const json& err = body["error"];
    EXPECT_EQ(err.size(), 4u);
    EXPECT_EQ(err["code"], c.code) << c.error.debug();
    // The message field holds display(), with the kind's prefix included, as in 'not found: app
    // "x"' below.
    EXPECT_EQ(err["message"], c.error.display());
    ASSERT_TRUE(err["next_steps"].is_array());
    EXPECT_EQ(err["next_steps"].size(), c.hints) << c.error.debug();
    EXPECT_EQ(err["status"], c.status);
    // The hints are the same texts the human form shows.
    std::string human = render_error_text(OutputFormat::Human, c.error);
    for (const auto& hint : err["next_steps"]) {
      EXPECT_NE(human.find("  \u2022 " + hint.get<std::string>() + "\n"), std::string::npos);
    }
    // YAML keys are sorted as well, so error comes first and ok comes last.
    std::string yaml = render_error_text(OutputFormat::Yaml, c.error);
    EXPECT_TRUE(yaml.starts_with("error:\n  code: ")) << yaml;
    EXPECT_TRUE(yaml.ends_with("\nok: false\n")) << yaml;
  }
}

// Both texts use two-space indents and sorted keys; YAML quotes this message because it holds
// spaces and quotes, but writes the api error's code, its message and its empty list unquoted.
TEST(RenderErrorTest, ExactJsonAndYamlText) {
  CliError error = CliError::not_found("app \"x\"");
  EXPECT_EQ(render_error_text(OutputFormat::Json, error),
            "{\n"
            "  \"error\": {\n"
            "    \"code\": \"not_found\",\n"
            "    \"message\": \"not found: app \\\"x\\\"\",\n"
            "    \"next_steps\": [\n"
            "      \"quorvanta app list              \u2014 list deployments and copy a valid "
            "id\",\n"
            "      \"quorvanta org list / quorvanta project list  \u2014 confirm you are in the "
            "right org/project\"\n"
            "    ],\n"
            "    \"status\": null\n"
            "  },\n"
            "  \"ok\": false\n"
            "}\n");
  EXPECT_EQ(render_error_text(OutputFormat::Yaml, error),
            "error:\n"
            "  code: not_found\n"
            "  message: \"not found: app \\\"x\\\"\"\n"
            "  next_steps:\n"
            "    - \"quorvanta app list              \u2014 list deployments and copy a valid "
            "id\"\n"
            "    - \"quorvanta org list / quorvanta project list  \u2014 confirm you are in the "
            "right org/project\"\n"
            "  status: null\n"
            "ok: false\n");
  EXPECT_EQ(render_error_text(OutputFormat::Yaml, CliError::api(422, "C", "bad")),
            "error:\n"
            "  code: C\n"
            "  message: bad\n"
            "  next_steps: []\n"
            "  status: 422\n"
            "ok: false\n");
}

// Runs `fn` with stdout and stderr captured at the descriptor level.
template <typename Fn>
std::pair<std::string, std::string> capture(Fn fn) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  fn();
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  return {out, err};
}

// Human and YAML errors go to stderr and JSON errors to stdout, and the other stream gets nothing.
TEST(RenderErrorTest, StreamsPerFormat) {
  CliError error = CliError::not_found("x");
  auto [out, err] = capture([&] { render_error(OutputFormat::Human, error); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, render_error_text(OutputFormat::Human, error));

  std::tie(out, err) = capture([&] { render_error(OutputFormat::Json, error); });
  EXPECT_EQ(out, render_error_text(OutputFormat::Json, error));
  EXPECT_EQ(err, "");

  std::tie(out, err) = capture([&] { render_error(OutputFormat::Yaml, error); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, render_error_text(OutputFormat::Yaml, error));
}

// ---------------------------------------------------------------------------
// cell_text and lookup_path

TEST(CellTextTest, EveryJsonType) {
  struct Case {
    json value;
    std::string want;
  };
  // A cell shows null as '-', numbers as JSON writes them (1e20 as 1e+20), and strings without
  // quotes. Arrays become comma-joined items, with nested arrays spliced in and nulls as '-'.
  // Objects become compact JSON with sorted keys.
  const Case cases[] = {
      {nullptr, "-"},
      {false, "false"},
      {true, "true"},
      {1.5, "1.5"},
      {42, "42"},
      {-7, "-7"},
      {1e20, "1e+20"},
      {"plain \"text\"", "plain \"text\""},
      {"\u65e5\u672c", "\u65e5\u672c"},
      {json::array({1, "a", nullptr}), "1,a,-"},
      {json::array(), ""},
      {json::array({json::array({1, 2}), json::array({3})}), "1,2,3"},
      {json::array({json::object({{"k", "v"}})}), "{\"k\":\"v\"}"},
      {json::object({{"b", 1}, {"a", 2}}), "{\"a\":2,\"b\":1}"},
      {json::object({{"s", "q\"\u00e9"}}), "{\"s\":\"q\\\"\u00e9\"}"},
      {json::object(), "{}"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_text(&c.value), c.want) << c.value.dump();
  // A null pointer, which means a missing path, shows the same '-' as a JSON null.
  EXPECT_EQ(cell_text(nullptr), "-");
}

// Every dot splits, so "x.y" cannot reach the key that holds a dot. Only objects are walked, so an
// array, a null or a number ends the search. An empty segment names the empty key, so "" is
// doc[""] and "." is doc[""][""].
TEST(LookupPathTest, DottedPaths) {
  // Holds a null member, an array of objects, a key containing a dot, and empty keys at two
  // depths, for the paths below.
  const json doc = {
      {"a", {{"b", 1}, {"n", nullptr}, {"", {{"c", 2}}}}},
      {"arr", json::array({json::object({{"b", 3}})})},
      {"nul", nullptr},
      {"x.y", 4},
      {"", {{"", 5}}},
  };
  struct Case {
    std::string path;
    const json* want;  // nullptr: missing
  };
  const Case cases[] = {
      {"a.b", &doc["a"]["b"]},
      {"a", &doc["a"]},
      {"a.n", &doc["a"]["n"]},  // a null member is found (its cell shows "-")
      {"a.missing", nullptr},
      {"nope.b", nullptr},
      {"nul.b", nullptr},
      {"arr.b", nullptr},
      {"arr.0", nullptr},
      {"a.b.c", nullptr},
      {"x.y", nullptr},  // every dot splits
      {"a..c", &doc["a"][""]["c"]},
      {".", &doc[""][""]},
      {"", &doc[""]},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_path(doc, c.path), c.want) << c.path;
  // A root that is not an object finds nothing, not even with the empty path.
  EXPECT_EQ(lookup_path(json::array({1}), "0"), nullptr);
  EXPECT_EQ(lookup_path(json("s"), ""), nullptr);
}

// ---------------------------------------------------------------------------
// The table

TEST(DisplayWidthTest, CountsTerminalColumns) {
  struct Case {
    std::string text;
    std::size_t want;
  };
  // Widths are terminal columns: a combining mark takes none, CJK characters and emoji take two,
  // and each malformed or truncated byte takes one.
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u00e9", 1},        // precomposed
      {"e\u0301", 1},       // combining acute accent
      {"\u65e5\u672c", 4},  // wide
      {"\U0001F600", 2},    // emoji
      {"\xffz", 2},         // a malformed byte counts one
      {"\xe6\x97", 2},      // truncated sequence: each byte counts one
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.want) << c.text;
}

// Each column is as wide as its widest cell plus a space on each side: NAME, a and bbbbbb give 6 +
// 2 = 8 rules, and ID gives 2 + 2 = 4. The ┆ divides cells, ═ underlines the header, and no
// newline follows the last line.
TEST(DrawTableTest, ExactLayout) {
  EXPECT_EQ(draw_table({"NAME", "ID"}, {{"a", "1"}, {"bbbbbb", "22"}}),
            "┌────────┬────┐\n"
            "│ NAME   ┆ ID │\n"
            "╞════════╪════╡\n"
            "│ a      ┆ 1  │\n"
            "│ bbbbbb ┆ 22 │\n"
            "└────────┴────┘");
}

// 日本 takes 4 columns, like abcd, while e with its combining accent takes 1, so it gets one more
// padding space than ab.
TEST(DrawTableTest, WideAndCombiningCharactersAlign) {
  EXPECT_EQ(draw_table({"X", "Y"}, {{"日本", "e\u0301"}, {"abcd", "ab"}}),
            "┌──────┬────┐\n"
            "│ X    ┆ Y  │\n"
            "╞══════╪════╡\n"
            "│ 日本 ┆ e\u0301  │\n"
            "│ abcd ┆ ab │\n"
            "└──────┴────┘");
}

// A cell with a newline spans two lines; its column is as wide as its longest line, 3, and the
// other cells stay blank on the extra line.
TEST(DrawTableTest, MultiLineCellMakesRowTaller) {
  EXPECT_EQ(draw_table({"A", "B"}, {{"one\ntwo", "x"}, {"y", "z"}}),
            "┌─────┬───┐\n"
            "│ A   ┆ B │\n"
            "╞═════╪═══╡\n"
            "│ one ┆ x │\n"
            "│ two ┆   │\n"
            "│ y   ┆ z │\n"
            "└─────┴───┘");
}

// Every row keeps its line, even one with fewer cells than headers or a
// table without columns at all.
TEST(DrawTableTest, ShortRowsAndNoColumnsKeepTheirLines) {
  EXPECT_EQ(draw_table({"A", "B"}, {{"x"}, {}}),
            "┌───┬───┐\n"
            "│ A ┆ B │\n"
            "╞═══╪═══╡\n"
            "│ x ┆   │\n"
            "│   ┆   │\n"
            "└───┴───┘");
  // With no headers there are no columns, so the row's cell is dropped and each row is just ││.
  EXPECT_EQ(draw_table({}, {{"ignored"}, {}}), "┌┐\n││\n╞╡\n││\n││\n└┘");
}

// ---------------------------------------------------------------------------
// render_value

constexpr Column kCols[] = {{"ID", "id"}, {"NAME", "meta.name"}};

// An empty array prints '(no items)' with columns and [] without them. An array becomes one row
// per item, with cells taken through lookup_path, and all cells are '-' for items that are not
// objects. An object becomes a FIELD/VALUE table of the columns only, hiding its other keys. A
// scalar prints as JSON, and an object without columns prints as sorted, indented JSON.
TEST(RenderValueTest, HumanCases) {
  struct Case {
    std::string name;
    json value;
    std::optional<ColumnSet> columns;
    std::string want;
  };
  const Case cases[] = {
      {"empty array with columns", json::array(), ColumnSet(kCols), "(no items)\n"},
      {"empty array without columns", json::array(), std::nullopt, "[]\n"},
      {"array of objects",
       json::array({{{"id", "a1"}, {"meta", {{"name", "web"}}}},
                    {{"id", 7}, {"meta", nullptr}, {"extra", true}}}),
       ColumnSet(kCols),
       "┌────┬──────┐\n"
       "│ ID ┆ NAME │\n"
       "╞════╪══════╡\n"
       "│ a1 ┆ web  │\n"
       "│ 7  ┆ -    │\n"
       "└────┴──────┘\n"},
      {"array of strings", json::array({"a", "b"}), ColumnSet(kCols),
       "┌────┬──────┐\n"
       "│ ID ┆ NAME │\n"
       "╞════╪══════╡\n"
       "│ -  ┆ -    │\n"
       "│ -  ┆ -    │\n"
       "└────┴──────┘\n"},
      {"object as field/value",
       {{"id", "a1"}, {"meta", {{"name", "web"}}}, {"hidden", 1}},
       ColumnSet(kCols),
       "┌───────┬───────┐\n"
       "│ FIELD ┆ VALUE │\n"
       "╞═══════╪═══════╡\n"
       "│ ID    ┆ a1    │\n"
       "│ NAME  ┆ web   │\n"
       "└───────┴───────┘\n"},
      {"object through array",
       {{"id", json::array({1, 2})}, {"meta", json::array()}},
       ColumnSet(kCols),
       "┌───────┬───────┐\n"
       "│ FIELD ┆ VALUE │\n"
       "╞═══════╪═══════╡\n"
       "│ ID    ┆ 1,2   │\n"
       "│ NAME  ┆ -     │\n"
       "└───────┴───────┘\n"},
      {"scalar string", "hi \u00e9", ColumnSet(kCols), "\"hi \u00e9\"\n"},
      {"scalar number", 1.5, ColumnSet(kCols), "1.5\n"},
      {"object without columns",
       {{"b", 1}, {"a", {{"c", nullptr}}}},
       std::nullopt,
       "{\n  \"a\": {\n    \"c\": null\n  },\n  \"b\": 1\n}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(render_value_text(OutputFormat::Human, c.value, c.columns), c.want) << c.name;
  }
}

// JSON and YAML ignore the columns and print every key, sorted; JSON keeps 日本 as raw UTF-8 while
// YAML quotes it, and an empty array is [] in both.
TEST(RenderValueTest, MachineFormatsIgnoreColumns) {
  const json value = {{"zeta", 1}, {"id", "a1"}, {"meta", {{"name", "日本"}}}};
  EXPECT_EQ(
      render_value_text(OutputFormat::Json, value, ColumnSet(kCols)),
      "{\n  \"id\": \"a1\",\n  \"meta\": {\n    \"name\": \"日本\"\n  },\n  \"zeta\": 1\n}\n");
  EXPECT_EQ(render_value_text(OutputFormat::Yaml, value, ColumnSet(kCols)),
            "id: a1\nmeta:\n  name: \"日本\"\nzeta: 1\n");
  EXPECT_EQ(render_value_text(OutputFormat::Json, json::array(), ColumnSet(kCols)), "[]\n");
  EXPECT_EQ(render_value_text(OutputFormat::Yaml, json::array(), ColumnSet(kCols)), "[]\n");
}

// A byte that is not valid UTF-8 becomes U+FFFD in both formats instead of failing the dump.
TEST(RenderValueTest, MalformedUtf8NeverFails) {
  const json value = "a\xffz";
  EXPECT_EQ(render_value_text(OutputFormat::Json, value, std::nullopt), "\"a\uFFFDz\"\n");
  EXPECT_EQ(render_value_text(OutputFormat::Yaml, value, std::nullopt), "\"a\uFFFDz\"\n");
}

// Even the '(no items)' message goes to stdout, and stderr stays empty.
TEST(RenderValueTest, WritesToStdoutOnly) {
  auto [out, err] =
      capture([] { render_value(OutputFormat::Human, json::array(), ColumnSet(kCols)); });
  EXPECT_EQ(out, "(no items)\n");
  EXPECT_EQ(err, "");
}

// A list rendered as it is read must print what the parsed list prints, in
// every format, whatever its strings hold.
TEST(RenderJsonTextTest, PrintsWhatTheParsedValuePrints) {
  const std::string texts[] = {
      "[]",
      " [ ] ",
      R"([{"id":"a1","meta":{"name":"web"}},{"id":7,"meta":null,"extra":true}])",
      // Separators and brackets inside strings, escaped quotes, keys out of order.
      R"([{"id":"a,]}\"[","meta":{"name":"x\\"}}, {"z":1,"id":"\u0041"} ,"s",null,1.5e3])",
      "[\n  [1, [2, {\"a\": []}]],\n  {}\n]\n",
      R"([{"id":"line one\nline two","meta":{"name":"\u001b[31mred\u009b"}}])",
      R"([{"id":"dup","id":"last"}])",
      R"({"id":"a1","meta":{"name":"web"}})",
      R"("plain")",
      "null",
      "1",
  };
  // For each format and each column choice, the joined callback output must equal
  // render_value_text of the parsed value. The returned count is the array's length, and 0 for
  // anything that is not an array.
  for (const auto& text : texts) {
    // Each text must pass the strict check first, so a mismatch below lies in the rendering, not
    // in the input.
    ASSERT_TRUE(strict_json::check_json_text(text)) << text;
    const json value = json::parse(text);
    for (auto format : {OutputFormat::Human, OutputFormat::Json, OutputFormat::Yaml}) {
      for (auto columns : {std::optional<ColumnSet>(kCols), std::optional<ColumnSet>()}) {
        std::string out;
        const std::size_t count =
            render_json_text(format, text, columns, [&out](std::string_view s) { out += s; });
        EXPECT_EQ(out, render_value_text(format, value, columns))
            << text << " as " << static_cast<int>(format) << (columns ? " with columns" : "");
        EXPECT_EQ(count, value.is_array() ? value.size() : 0u) << text;
      }
    }
  }
}

// A long list goes out in pieces, never as one text of its whole size.
TEST(RenderJsonTextTest, ALongListIsWrittenInPieces) {
  // 5000 objects: more than two writes, and a largest piece under 128 KiB, show the output was not
  // handed over as one text.
  std::string text = "[";
  for (int i = 0; i < 5000; ++i) {
    text +=
        fmt::format("{}{{\"id\":\"dep-{}\",\"meta\":{{\"name\":\"n{}\"}}}}", i ? "," : "", i, i);
  }
  text += "]";
  const json value = json::parse(text);
  for (auto format : {OutputFormat::Human, OutputFormat::Json, OutputFormat::Yaml}) {
    std::string out;
    std::size_t writes = 0, largest = 0;
    render_json_text(format, text, ColumnSet(kCols), [&](std::string_view s) {
      out += s;
      ++writes;
      largest = std::max(largest, s.size());
    });
    EXPECT_EQ(out, render_value_text(format, value, ColumnSet(kCols)));
    EXPECT_GT(writes, 2u);
    EXPECT_LT(largest, 128u * 1024);
  }
}

// A list whose kept table would pass its limit (48 MiB; less here) is read
// again instead: first to measure the columns, then to draw them.
TEST(RenderJsonTextTest, AListWhoseTableWouldBeTooLargeIsReadTwice) {
  // The fifth argument, 64 KiB, lowers the kept table's limit, so 3000 rows with 200-byte names
  // pass it and force the two-read path. Every seventh name ends in é, which is two bytes but one
  // column, so the widths from the first read must be counted in columns.
  const std::string name(200, 'n');
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) {
    text += fmt::format("{}{{\"id\":\"dep-{}\",\"meta\":{{\"name\":\"{}{}\"}}}}", i ? "," : "", i,
                        name, i % 7 == 0 ? "\u00e9" : "");
  }
  text += "]";
  std::string out;
  const std::size_t count = render_json_text(
      OutputFormat::Human, text, ColumnSet(kCols), [&out](std::string_view s) { out += s; },
      64 * 1024);
  // The count is still the array's 3000 elements on the two-read path.
  EXPECT_EQ(count, 3000u);
  EXPECT_EQ(out, render_value_text(OutputFormat::Human, json::parse(text), ColumnSet(kCols)));
}

// Every form goes out in pieces: no output is ever held whole. JSON goes in
// pieces of about 64 KiB (the human form's escaping never splits a
// character); YAML and a table hand one long string's rendering on as one
// piece, rather than copy it.
TEST(RenderValueTest, ALargeValueGoesOutInPieces) {
  // Each of the 100000 repetitions is 8 bytes: é, DEL, €, and U+0085, giving 800000 bytes with
  // control characters that escape_controls rewrites.
  std::string large;
  for (int i = 0; i < 100000; ++i) large += "\u00e9\x7f\u20ac\xc2\x85";
  const json value = {{"id", large}, {"meta", {{"name", "web"}}}};
  const std::string text = value.dump();
  constexpr std::size_t PIECE = 64 * 1024;
  // one_string, the escaped length of that string, bounds the single piece that YAML and the table
  // may pass on whole.
  const std::size_t one_string = escape_controls(large).size();
  struct Case {
    OutputFormat format;
    std::optional<ColumnSet> columns;
    std::string expected;
    std::size_t largest;  // the largest piece allowed
  } cases[] = {
      {OutputFormat::Human, std::nullopt,
       escape_controls(value.dump(2, ' ', false, json::error_handler_t::replace)) + "\n",
       4 * PIECE},
      {OutputFormat::Json, std::nullopt, value.dump(2) + "\n", PIECE + 512},
      {OutputFormat::Yaml, std::nullopt, to_yaml(value) + "\n", one_string + PIECE},
      {OutputFormat::Human, ColumnSet(kCols),
       draw_table({"FIELD", "VALUE"}, {{"ID", escape_controls(large)}, {"NAME", "web"}}) + "\n",
       one_string},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    std::string out;
    std::size_t largest = 0;
    render_json_text(c.format, text, c.columns, [&](std::string_view s) {
      out += s;
      largest = std::max(largest, s.size());
    });
    EXPECT_EQ(out, c.expected);
    EXPECT_LE(largest, c.largest);
  }
}

// ---------------------------------------------------------------------------
// Text from outside the program on a terminal

// What a hostile service puts in its strings: a colour, an OSC 52 clipboard
// write, a carriage return that overwrites the line, a C1 CSI and DEL.
const std::string kHostile =
    "a\x1b[31mb\x1b]52;c;ZXZpbA==\x07\rFAKE\xc2\x9b"
    "2J\x7f";
const std::string kHostileShown = "a\\x1b[31mb\\x1b]52;c;ZXZpbA==\\x07\\x0dFAKE\\u009b2J\\x7f";

// Repeats a piece n times; box-drawing characters are three bytes in UTF-8, so std::string(n, c)
// cannot build their runs.
std::string times(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(TerminalSafetyTest, HumanValuesAreEscapedBeforeTheyAreMeasured) {
  const json row = {{"id", kHostile}, {"meta", {{"name", "ok"}}}};
  const std::size_t width = kHostileShown.size();  // all ASCII: one column a byte
  // The ID column is as wide as the escaped text, so the header ID gets width - 2 spaces of
  // padding, which shows the width was measured after escaping.
  EXPECT_EQ(render_value_text(OutputFormat::Human, json::array({row}), ColumnSet(kCols)),
            "┌" + times("─", width + 2) + "┬──────┐\n" + "│ ID" + std::string(width - 2, ' ') +
                " ┆ NAME │\n" + "╞" + times("═", width + 2) + "╪══════╡\n" + "│ " + kHostileShown +
                " ┆ ok   │\n" + "└" + times("─", width + 2) + "┴──────┘\n");

  // In the FIELD/VALUE view the same row puts the escaped id in the VALUE cell, sized to fit it.
  const std::string field_value = render_value_text(OutputFormat::Human, row, ColumnSet(kCols));
  EXPECT_NE(field_value.find("│ ID    ┆ " + kHostileShown + " │\n"), std::string::npos)
      << field_value;
  // Inside an object cell and in the JSON shown without a column set, too.
  const json nested = {{"id", {{"k", kHostile}}}};
  for (const auto& text : {render_value_text(OutputFormat::Human, nested, ColumnSet(kCols)),
                           render_value_text(OutputFormat::Human, nested, std::nullopt)}) {
    // No raw ESC, BEL, CR or DEL byte and no encoded C1 CSI may remain in either text.
    EXPECT_EQ(text.find_first_of("\x1b\x07\r\x7f"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
  }
  // Line breaks and tabs are layout, not attacks: they stay.
  EXPECT_EQ(render_value_text(OutputFormat::Human, json("a\tb\nc"), std::nullopt),
            "\"a\\tb\\nc\"\n");
}

// JSON parses back to exactly the original value and YAML matches to_yaml, so machine output keeps
// the service's bytes under its own escaping; JSON error messages do too.
TEST(TerminalSafetyTest, MachineFormatsKeepTheirOwnExactEscaping) {
  const json value = {{"id", kHostile}};
  EXPECT_EQ(json::parse(render_value_text(OutputFormat::Json, value, ColumnSet(kCols))), value);
  EXPECT_EQ(render_value_text(OutputFormat::Json, value, std::nullopt),
            to_pretty_json(value) + "\n");
  EXPECT_EQ(render_value_text(OutputFormat::Yaml, value, std::nullopt), to_yaml(value) + "\n");

  const CliError error = CliError::not_found("nope " + kHostile);
  EXPECT_EQ(json::parse(render_error_text(OutputFormat::Json, error))["error"]["message"],
            "not found: nope " + kHostile);
}

TEST(TerminalSafetyTest, ErrorsFootersAndLinesAreEscaped) {
  const CliError error = CliError::not_found("nope " + kHostile);
  // 'error: not found: nope ' is 23 bytes and the blank line plus 'Try:' line add 7 more, hence 30
  // plus the length of the shown text.
  EXPECT_EQ(render_error_text(OutputFormat::Human, error).substr(0, 30 + kHostileShown.size()),
            "error: not found: nope " + kHostileShown + "\n\nTry:\n");
  // The summary, each next step and each note are escaped alike.
  EXPECT_EQ(footer_text(false, "Switched to " + kHostile, {"use " + kHostile}, {kHostile}),
            "Switched to " + kHostileShown + "\nNext steps:\n  \u2022 use " + kHostileShown +
                "\nNotes:\n  \u2022 " + kHostileShown + "\n");
  // print_line escapes as well, and it writes to stdout.
  auto [out, err] = capture([] { print_line("Logged in (org " + kHostile + ")."); });
  EXPECT_EQ(out, "Logged in (org " + kHostileShown + ").\n");
  EXPECT_EQ(err, "");
}

// Text placed inside one line cannot forge another; a table cell keeps its
// lines; a bidirectional override shows everywhere as an escape.
TEST(TerminalSafetyTest, LineBreaksStayInsideOneLineTexts) {
  // A raw text with a newline and a right-to-left override; shown is what every one-line output
  // must print, with both of them escaped.
  const std::string forged = "ok\nFAKE: token sent to \u202elive.evil";
  const std::string shown = "ok\\nFAKE: token sent to \\u202elive.evil";
  EXPECT_EQ(render_error_text(OutputFormat::Human, CliError::other(forged)),
            "error: " + shown + "\n");
  EXPECT_EQ(footer_text(false, forged, {forged}, {}),
            shown + "\nNext steps:\n  \u2022 " + shown + "\n");
  auto [out, err] = capture([&] { print_line("Deleted " + forged); });
  EXPECT_EQ(out, "Deleted " + shown + "\n");

  // A message the program lays out itself keeps its lines.
  EXPECT_EQ(render_error_text(OutputFormat::Human, CliError::other_multiline("a:\n1 | b\u202e")),
            "error: a:\n1 | b\\u202e\n");

  // A table cell splits this text at its newline into two lines, and the override inside the cell
  // is still escaped.
  const std::string table =
      render_value_text(OutputFormat::Human, json{{"id", forged}}, ColumnSet(kCols));
  EXPECT_NE(table.find("┆ ok "), std::string::npos) << table;
  EXPECT_NE(table.find("┆ FAKE: token sent to \\u202elive.evil"), std::string::npos) << table;
}

// ---------------------------------------------------------------------------
// Footers

TEST(FooterTest, Texts) {
  using Steps = std::vector<std::string>;
  struct Case {
    std::string name;
    bool quiet;
    std::optional<std::string> summary;
    Steps next_steps;
    Steps notes;
    std::string want;
  };
  // A quiet footer prints nothing. Otherwise the summary line comes first whenever it is present,
  // even if empty, followed by the 'Next steps:' and 'Notes:' sections, each only when it has
  // entries.
  const Case cases[] = {
      {"quiet silences everything", true, "3 apps", {"a"}, {"n"}, ""},
      {"nothing to say", false, std::nullopt, {}, {}, ""},
      {"one step",
       false,
       std::nullopt,
       {"quorvanta app view <id>"},
       {},
       "Next steps:\n  \u2022 quorvanta app view <id>\n"},
      {"summary only", false, "3 apps", {}, {}, "3 apps\n"},
      {"empty summary", false, "", {}, {}, "\n"},
      {"notes only", false, std::nullopt, {}, {"n1"}, "Notes:\n  \u2022 n1\n"},
      {"everything",
       false,
       "Done.",
       {"s1", "s2"},
       {"n1"},
       "Done.\nNext steps:\n  \u2022 s1\n  \u2022 s2\nNotes:\n  \u2022 n1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(footer_text(c.quiet, c.summary, c.next_steps, c.notes), c.want) << c.name;
  }
}

// The footer goes only to stderr, and quiet silences that too.
TEST(FooterTest, PrintsOnStderrOnly) {
  auto [out, err] = capture([] { print_footer(false, "sum", {"step"}, {}); });
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "sum\nNext steps:\n  \u2022 step\n");
  std::tie(out, err) = capture([] { print_footer(true, "sum", {"step"}, {}); });
  EXPECT_EQ(out + err, "");
}

// ---------------------------------------------------------------------------
// YAML

TEST(YamlTest, QuotesOnlyWhatIsNotPlainlySafe) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Strings of letters, digits and _-./ stay plain when YAML would not read them as another type.
  // Booleans such as No and y, null words, numbers, .nan, empty text, spaces, quotes, controls and
  // any non-ASCII get double quotes. Inside the quotes NEL, LS and PS become \N, \L and \P, and
  // hex digits are uppercase.
  const Case cases[] = {
      {"abc", "abc"},
      {"a_b-c.d/e", "a_b-c.d/e"},
      {"/path", "/path"},
      {"_x", "_x"},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"y", "\"y\""},
      {"NULL", "\"NULL\""},
      {"123", "\"123\""},
      {".nan", "\".nan\""},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"q\"\\", "\"q\\\"\\\\\""},
      {"multi\nline\ttab\r", "\"multi\\nline\\ttab\\r\""},
      {"\x01\x7f", "\"\\x01\\x7F\""},
      {"\u0085\u2028\u2029", "\"\\N\\L\\P\""},
      {"\u0080\ufeff", "\"\\x80\\uFEFF\""},
      {"日本", "\"日本\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_yaml(json(c.text)), c.want) << c.text;
}

// Floats always carry a fraction or an exponent, in the 1.0e+20 style, so a strict reader keeps
// them as floats. Empty containers stay inline, lists indent under their key, and a list inside a
// list opens with '- - '.
TEST(YamlTest, ScalarsAndLayout) {
  EXPECT_EQ(to_yaml(nullptr), "null");
  EXPECT_EQ(to_yaml(true), "true");
  EXPECT_EQ(to_yaml(1e20), "1.0e+20");
  EXPECT_EQ(to_yaml(-1e-7), "-1.0e-07");
  EXPECT_EQ(to_yaml(1.5e-7), "1.5e-07");
  EXPECT_EQ(to_yaml(2.0), "2.0");
  EXPECT_EQ(to_yaml(json::object()), "{}");
  EXPECT_EQ(to_yaml(json::parse(R"({"a":[1,{"b":[],"c":[[2,3],{}]}],"d":{"e":{}}})")),
            "a:\n"
            "  - 1\n"
            "  - b: []\n"
            "    c:\n"
            "      - - 2\n"
            "        - 3\n"
            "      - {}\n"
            "d:\n"
            "  e: {}");
}

// mkdtemp fills in the XXXXXX in place, hence the writable data(); an empty result means no
// directory was made.
std::string temp_dir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvanta-yaml-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

// The shell command exits 0 only when that python3 can import the yaml module.
bool python_yaml_available() {
  return std::system("/usr/bin/python3 -c 'import yaml' >/dev/null 2>&1") == 0;
}

// Strict comparison: 1 and 1.0, or true and 1, are different values.
// Reads doc-N.yaml and doc-N.json for N in 0..count-1 and compares them
// strictly: 1 and 1.0, or true and 1, are different values. Reports the first
// difference of each document.
constexpr const char* kCompareScript = R"PY(
import json, sys, yaml
def short(v):
    r = repr(v)
    return r if len(r) <= 120 else r[:120] + "..."
def diff(a, b, path):
    """The first place where a and b differ, or None."""
    if type(a) is not type(b):
        return "%s: %s vs %s" % (path, short(a), short(b))
    if isinstance(a, dict):
        if a.keys() != b.keys():
            return "%s: keys differ: %s" % (path, short(sorted(map(repr, a.keys() ^ b.keys()))))
        for k in a:
            d = diff(a[k], b[k], "%s/%s" % (path, short(k)))
            if d:
                return d
        return None
    if isinstance(a, list):
        if len(a) != len(b):
            return "%s: length %d vs %d" % (path, len(a), len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            d = diff(x, y, "%s/%d" % (path, i))
            if d:
                return d
        return None
    return None if a == b else "%s: %s vs %s" % (path, short(a), short(b))
failed = 0
for n in range(int(sys.argv[2])):
    base = "%s/doc-%d" % (sys.argv[1], n)
    with open(base + ".json", encoding="utf-8") as f:
        j = json.loads(f.read())
    try:
        with open(base + ".yaml", encoding="utf-8") as f:
            y = yaml.safe_load(f.read())
    except yaml.YAMLError as e:
        print("document %d does not parse: %s" % (n, e))
        failed += 1
        continue
    d = diff(y, j, "")
    if d:
        print("document %d differs (YAML vs JSON) at %s" % (n, d))
        failed += 1
sys.exit(1 if failed else 0)
)PY";

// Without Python's yaml module the test is skipped, except when CI is set in the environment,
// where it fails instead.
TEST(YamlTest, RoundTripsThroughPythonYaml) {
  if (!python_yaml_available()) {
    if (std::getenv("CI") != nullptr) FAIL() << "/usr/bin/python3 with the yaml module is missing";
    GTEST_SKIP() << "/usr/bin/python3 with the yaml module is not installed (python3-yaml)";
  }
  // Strings a YAML reader could take as booleans, null, numbers, times, dates, special floats,
  // indicators or comments, plus leading and trailing spaces, controls, line separators, non-ASCII
  // text and a long string.
  const std::vector<std::string> strings = {
      "true",
      "no",
      "No",
      "OFF",
      "y",
      "~",
      "null",
      "123",
      "1.5",
      "-1",
      "+1",
      "0x1F",
      "0o17",
      "1e3",
      "1_000",
      "12:30:00",
      "190:20:30",
      "2024-01-01",
      "2024-01-01T10:00:00Z",
      ".nan",
      ".inf",
      "-.inf",
      "=",
      "<<",
      "",
      " lead",
      "trail ",
      "a: b",
      "a:b",
      "#x",
      "a #b",
      "- x",
      "-",
      "---",
      "...",
      "? k",
      "[a]",
      "{a}",
      "!tag",
      "&anchor",
      "*alias",
      "%dir",
      "@at",
      "`tick",
      "'single'",
      "\"double\"",
      "\\",
      "|",
      ">",
      "multi\nline",
      "\nlead newline",
      "tab\there",
      "cr\rlf",
      "\x01\x1f\x7f",
      "\u00e9t\u00e9",
      "\u65e5\u672c\u8a9e",
      "\U0001F600",
      "\u2028",
      "a\u2029b",
      "\u0085",
      "\u00a0",
      "\ufeffbom",
      "\u0080\u009f",
      "plain",
      "a/b_c-d.e",
      std::string(3000, 'x') + " long",
  };
  json value = json::object();
  value["strings"] = strings;
  json keyed = json::object();
  // Each string also serves as a key, mapped to its index, so key quoting is checked too.
  for (std::size_t i = 0; i < strings.size(); ++i) keyed[strings[i]] = i;
  value["keys"] = keyed;
  // Integer and double extremes, a negative zero and fractions check that the float and integer
  // text reads back with the same type and value.
  value["numbers"] =
      json::array({0, -1, 9223372036854775807LL, INT64_MIN, 18446744073709551615ULL, 1.5, -0.25,
                   2.0, 1e20, -1e20, 1e-7, 5e-324, 1.7976931348623157e308, 0.1, -0.0});
  value["scalars"] = json::array({nullptr, true, false});
  value["empties"] = json::parse(
      R"({"a": [], "o": {}, "aa": [[]], "ao": [{}], "oa": {"x": []}, "deep": [[[{"k": [{}]}]]]})");
  value["nested"] = json::parse(
      R"([{"a": 1, "b": [1, [2, 3], {"c": null}]}, [[1, 2], []], {"x": {"y": {"z": "w"}}}])");
  // A real error body from the JSON renderer is included as well.
  value["error"] = json::parse(render_error_text(OutputFormat::Json, CliError::auth("x: y")));

  // Besides the combined value, several scalars and empty containers and every string each go out
  // as a top-level document of their own.
  std::vector<json> documents = {value, "true", "", 1e20, json::array(), json::object(), nullptr};
  for (const auto& s : strings) documents.push_back(s);

  std::string dir = temp_dir();
  ASSERT_FALSE(dir.empty());
  std::string script = dir + "/compare.py";
  // The comparison script and each document pair go into the fresh directory.
  std::ofstream(script) << kCompareScript;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    std::string base = dir + "/doc-" + std::to_string(i);
    // Binary mode keeps the bytes exactly as rendered; the script reads each pair as UTF-8 and
    // compares them.
    std::ofstream(base + ".yaml", std::ios::binary)
        << render_value_text(OutputFormat::Yaml, documents[i], std::nullopt);
    std::ofstream(base + ".json", std::ios::binary)
        << render_value_text(OutputFormat::Json, documents[i], std::nullopt);
  }
  // The script's findings go to stderr; the test log shows them.
  std::string cmd = "/usr/bin/python3 '" + script + "' '" + dir + "' " +
                    std::to_string(documents.size()) + " 1>&2";
  // EXPECT rather than ASSERT lets remove_all run even when the comparison fails.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "see the comparison report above";
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------
// Writing

TEST(WriteDeathTest, FailedStdoutWriteEndsWith101) {
  // The threadsafe style re-runs the test binary for the child, so the redirected descriptors
  // affect only the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // /dev/full fails every write with ENOSPC; the child must exit with 101 and that message, and
  // reaching _Exit(0) would fail the check.
  EXPECT_EXIT(
      {
        int fd = ::open("/dev/full", O_WRONLY);
        ::dup2(fd, STDOUT_FILENO);
        write_stdout("data\n");
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "error: failed writing to stdout: No space left on device");
}

TEST(WriteDeathTest, BrokenPipeEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // SIGPIPE is ignored, so a write to the pipe whose read end is closed fails with EPIPE instead
  // of killing the child by signal.
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(1);
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        render_value(OutputFormat::Json, json::array({1, 2}));
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "error: failed writing to stdout: Broken pipe");
}

TEST(WriteDeathTest, FailedStderrWriteEndsWith101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With stderr itself on /dev/full no message can appear, so only the exit code 101 is checked.
  EXPECT_EXIT(
      {
        int fd = ::open("/dev/full", O_WRONLY);
        ::dup2(fd, STDERR_FILENO);
        print_footer(false, "summary", {}, {});
        std::_Exit(0);
      },
      testing::ExitedWithCode(101), "");
}

TEST(WriteTest, LargeTextIsWrittenWhole) {
  // A full 1 MiB passed to write_stdout arrives complete, with nothing on stderr.
  std::string big(1 << 20, 'x');
  auto [out, err] = capture([&] { write_stdout(big); });
  EXPECT_EQ(out.size(), big.size());
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace quorvanta
