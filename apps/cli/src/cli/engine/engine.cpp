/*
 * Defines a command-line parser: Arg and Command builders describe a tree, and finalized() adds
 * the built-in -h/--help flag to every command, -V/--version at a root that has a version, a
 * `help` sub-command wherever sub-commands exist, and copies of global args down the tree. Parser
 * moves one cursor over the arguments and pushes one Level per command it enters, recording values
 * into that level's Matches. When a level's tokens run out, finish_level applies environment
 * fallbacks, checks conflicts and requirements and fills defaults. run() then merges globals
 * across levels and nests each level's Matches inside its parent's. Help pages and usage errors
 * come back as a ParseExit, with optional terminal escapes.
 */
#include "cli/engine/engine.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "text.hpp"

namespace quorvanta::cli {

namespace {

// Ids of the built-in flags and the name of the built-in sub-command. finalize_into adds a
// built-in only when find_arg finds no arg with that id, so an arg the caller defines with the
// same id replaces it.
constexpr std::string_view HELP_ID = "help";
constexpr std::string_view VERSION_ID = "version";
constexpr std::string_view HELP_COMMAND = "help";

// Only a flag counts, so an option or positional whose id is "help" or "version" is recorded like
// any other value and never triggers an exit.
bool is_builtin(const Arg& a, std::string_view id) {
  return a.form == Arg::Form::Flag && a.id == id;
}

// ---- integers ---------------------------------------------------------------

// Decimal only: an optional sign, then ASCII digits. The reasons are worded
// like the standard integer parsers users meet elsewhere.
std::expected<std::pair<bool, std::uint64_t>, std::string> parse_decimal(std::string_view s,
                                                                         ValueType type) {
  // Returns the sign apart from the magnitude so that I64 can hold -(2^63), whose magnitude
  // 9223372036854775808 is one more than the int64 maximum. The pair is (negative, magnitude).
  if (s.empty()) return std::unexpected("cannot parse integer from empty string");
  bool negative = false;
  std::size_t i = 0;
  // A '+' is accepted for every type, but a '-' only for I64. For U32, "-7" gets the range
  // wording, while "-" alone or "-x" falls through and fails on the '-' as an invalid digit. For
  // U64, any '-' fails that way.
  if (s[0] == '+') {
    i = 1;
  } else if (s[0] == '-' && type == ValueType::I64) {
    negative = true;
    i = 1;
  } else if (s[0] == '-' && type == ValueType::U32 && s.size() > 1 &&
             s.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    // A negative number is a number out of range, not a malformed one.
    return std::unexpected(fmt::format("{} is not in the range 0 to 4294967295", s));
  }
  // A sign with no digits after it, such as "+", is malformed rather than out of range.
  if (i == s.size()) return std::unexpected("invalid digit found in string");
  // The largest allowed magnitude. For I64 it is one more when negative: 9223372036854775807 for
  // "+..." and 9223372036854775808 for "-...".
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  if (type == ValueType::U32) limit = std::numeric_limits<std::uint32_t>::max();
  if (type == ValueType::I64) {
    limit =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  }
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Checks before multiplying that value * 10 + digit stays within limit, so the uint64
    // arithmetic never wraps. For U32 with value 429496729: digit 5 gives (4294967290)/10 =
    // 429496729, which is not greater, so 4294967295 is accepted; digit 6 gives 429496728, so it
    // overflows.
    if (value > (limit - digit) / 10) {
      // U32 gets the range wording only when every remaining byte is a digit. Any other overflow
      // gets the generic too-large or too-small reason.
      if (type == ValueType::U32 &&
          s.find_first_not_of("0123456789", i) == std::string_view::npos) {
        return std::unexpected(fmt::format("{} is not in the range 0 to 4294967295", s));
      }
      return std::unexpected(negative ? "number too small to fit in target type"
                                      : "number too large to fit in target type");
    }
    value = value * 10 + digit;
  }
  return std::pair{negative, value};
}

// Only the reason matters here. Text values never fail, and the number is discarded, because the
// Matches accessors parse the stored string again.
std::optional<std::string> integer_error(std::string_view s, ValueType type) {
  if (type == ValueType::Text) return std::nullopt;
  auto r = parse_decimal(s, type);
  if (!r) return r.error();
  return std::nullopt;
}

// ---- similar names ------------------------------------------------------------

std::u32string code_points(std::string_view s) {
  // Decodes UTF-8 using the lead byte alone to fix the sequence length. A sequence cut off at the
  // end of the input keeps the bits read so far.
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    // A byte below 0x80 gives length 1, 110xxxxx gives 2, 1110xxxx gives 3, and anything else
    // gives 4. The mask on the next line keeps the payload bits of the lead byte.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Jaro similarity in [0, 1].
double jaro(std::string_view a_text, std::string_view b_text) {
  // Compares code points rather than bytes, so a multi-byte character counts as one position.
  std::u32string a = code_points(a_text);
  std::u32string b = code_points(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The matching window is max(len) / 2 - 1, never below 0. For "lsit" against "list" it is 1.
  std::size_t window = std::max(a.size(), b.size()) / 2;
  window = window > 0 ? window - 1 : 0;
  std::vector<bool> a_hit(a.size(), false);
  std::vector<bool> b_hit(b.size(), false);
  double matches = 0;
  // Each character of `a` takes the first still-unmatched equal character of `b` within the
  // window. `b_hit` stops one character of `b` from being matched twice.
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::size_t lo = i > window ? i - window : 0;
    std::size_t hi = std::min(b.size(), i + window + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      if (!b_hit[j] && a[i] == b[j]) {
        a_hit[i] = b_hit[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  double transpositions = 0;
  std::size_t j = 0;
  // Walks the matched characters of both strings in order and counts positions where they differ.
  // Each swapped pair is counted twice, hence the halving.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!a_hit[i]) continue;
    while (!b_hit[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  transpositions /= 2;
  // For "lsit" against "list", all 4 characters match and s/i are swapped, giving 1 transposition,
  // so the result is (4/4 + 4/4 + 3/4) / 3 ≈ 0.917.
  return (matches / static_cast<double>(a.size()) + matches / static_cast<double>(b.size()) +
          (matches - transpositions) / matches) /
         3.0;
}

std::optional<std::string> most_similar(std::string_view input,
                                        const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  // The comparison is strict: a candidate must score above 0.7, and on a tie the earlier candidate
  // stays. With no candidates, or none above the threshold, the result is nullopt.
  double best_score = 0.7;  // below this a "tip" would only confuse
  for (const auto& c : candidates) {
    double score = jaro(input, c);
    if (score > best_score) {
      best_score = score;
      best = c;
    }
  }
  return best;
}

// ---- terminal styles ------------------------------------------------------------

// The styles of help and usage errors on a terminal; with `on` false every
// text passes unchanged, so styled and plain output differ only in escapes.
struct Paint {
  // When false, every method returns its text unchanged. Help pages use the standard-output Paint
  // and errors the standard-error one.
  bool on = false;

  std::string wrap(std::string_view sgr, std::string_view text) const {
    // Empty text gets no escapes, so an absent heading or name leaves no bare escape pair behind.
    if (!on || text.empty()) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", sgr, text);
  }
  std::string heading(std::string_view text) const { return wrap("1;4", text); }
  std::string literal(std::string_view text) const { return wrap("1", text); }
  std::string error(std::string_view text) const { return wrap("1;31", text); }
  std::string tip(std::string_view text) const { return wrap("32", text); }
};

// ---- display forms ------------------------------------------------------------

std::string value_name_of(const Arg& a) {
  // Falls back to the id in ASCII upper case, so id "profile" is shown as PROFILE.
  if (!a.value_name.empty()) return a.value_name;
  std::string upper = a.id;
  for (auto& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

// How an arg is named in usage lines and error messages: "--name <NAME>",
// "--echo", "<URL>", "[COMMAND]...".
std::string display(const Arg& a) {
  // Positionals are shown as <NAME> when required and [NAME] when optional, with "..." appended
  // when repeatable.
  if (a.is_positional()) {
    std::string v = a.required ? "<" + value_name_of(a) + ">" : "[" + value_name_of(a) + "]";
    if (a.multiple) v += "...";
    return v;
  }
  // Prefers the long name and falls back to the short one: "--output <FILE>" or "-o <FILE>".
  std::string name = !a.long_name.empty() ? "--" + a.long_name : std::string{'-', a.short_name};
  if (a.takes_value()) name += " <" + value_name_of(a) + ">";
  return name;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

std::string possible_values_note(const Arg& a) {
  return "[possible values: " + join(a.possible_values, ", ") + "]";
}

// Shown bytes of text that may not be valid UTF-8 (an environment value):
// invalid bytes become U+FFFD so help output stays valid text.
std::string printable(std::string_view s) {
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool done = false;
    for (std::size_t len = 4; len >= 1 && !done; --len) {
      if (i + len <= s.size() && is_valid_utf8(s.substr(i, len))) {
        out.append(s.substr(i, len));
        i += len;
        done = true;
      }
    }
    if (!done) {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Hidden args and sub-commands are still parsed and matched by name. Hidden only keeps them out of
// help, usage lines and similar-name tips.
bool visible_arg(const Arg& a) {
  return !a.hidden;
}

std::vector<const Command*> visible_subcommands(const Command& cmd) {
  std::vector<const Command*> out;
  for (const auto& s : cmd.subcommands) {
    if (!s.hidden) out.push_back(&s);
  }
  return out;
}

std::vector<std::string> visible_subcommand_names(const Command& cmd) {
  std::vector<std::string> out;
  for (const auto* s : visible_subcommands(cmd)) out.push_back(s->name);
  return out;
}

// The parts appear in a fixed order: path, [OPTIONS] when any visible option is optional, each
// required option, the positionals, then the command marker. The marker appears whenever any
// sub-command exists, hidden ones included.
std::string usage_line(const Command& cmd, std::string_view path, const Paint& paint) {
  std::string u = paint.literal(path);
  bool optional_options = std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
    return visible_arg(a) && !a.is_positional() && !a.required;
  });
  if (optional_options) u += " [OPTIONS]";
  for (const auto& a : cmd.args) {
    if (visible_arg(a) && !a.is_positional() && a.required) u += " " + display(a);
  }
  for (const auto& a : cmd.args) {
    if (visible_arg(a) && a.is_positional()) u += " " + display(a);
  }
  if (!cmd.subcommands.empty()) u += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return u;
}

// ---- help pages -----------------------------------------------------------------

struct Row {
  // The escapes in `shown` would inflate its length, so the column width is measured on this
  // unstyled copy.
  std::string left;   // plain: its length sets the column
  std::string shown;  // the left column as printed (styled or not)
  std::string text;
};

void strip_trailing_blanks(std::string& line) {
  while (!line.empty() && line.back() == ' ') line.pop_back();
}

// Two aligned columns; continuation lines of a text start under its first line.
std::string render_rows(const std::vector<Row>& rows) {
  // The width is the longest plain left column. Each row is two spaces, the left column, then
  // padding to width + 2, so the text starts at column width + 4, as do its continuation lines.
  // With lefts of 10 and 13 characters, every text starts at column 17.
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.left.size());
  std::string out;
  for (const auto& r : rows) {
    std::string line = "  " + r.shown + std::string(width - r.left.size() + 2, ' ');
    std::size_t start = 0;
    bool first = true;
    // The do-while emits at least one line, so a row with empty text still prints its left column.
    do {
      std::size_t end = r.text.find('\n', start);
      std::string piece = r.text.substr(start, end == std::string::npos ? end : end - start);
      if (!first) line = std::string(width + 4, ' ');
      line += piece;
      // Stripping trailing spaces keeps a row with empty text, or an empty continuation line, free
      // of trailing blanks.
      strip_trailing_blanks(line);
      out += line + "\n";
      first = false;
      start = end == std::string::npos ? end : end + 1;
    } while (start != std::string::npos);
  }
  return out;
}

std::string arg_text(const Arg& a, bool long_help) {
  std::vector<std::string> parts;
  // The long text is used only when long help is asked for and one exists. Otherwise the short
  // help is used.
  const std::string& text = long_help && !a.long_help.empty() ? a.long_help : a.help;
  if (!text.empty()) parts.push_back(text);
  // The environment note appears only for args that take a value. A secret arg shows just the
  // variable name. An unset variable shows "NAME=" with nothing after it.
  if (a.env && a.takes_value()) {
    if (a.hide_env_value) {
      parts.push_back("[env: " + *a.env + "]");
    } else {
      parts.push_back("[env: " + *a.env + "=" + printable(a.env_value.value_or("")) + "]");
    }
  }
  if (a.default_value) parts.push_back("[default: " + *a.default_value + "]");
  if (!a.possible_values.empty()) parts.push_back(possible_values_note(a));
  // The parts are joined in a fixed order: help text, environment, default, possible values.
  return join(parts, " ");
}

std::string option_left(const Arg& a, const Paint& paint) {
  std::string left;
  if (a.short_name != 0) {
    left = paint.literal(std::string{'-', a.short_name});
    if (!a.long_name.empty()) left += ", " + paint.literal("--" + a.long_name);
  } else {
    // With no short name, four spaces stand in for "-s, ", so long names line up with those that
    // have a short form.
    left = "    " + paint.literal("--" + a.long_name);
  }
  if (a.takes_value()) left += " <" + value_name_of(a) + ">";
  return left;
}

// The page is built from the about text (the long one on a long page), the usage line, then
// Commands, Arguments and Options sections, each only when non-empty. The trailing text is added
// only on a long page.
std::string render_page(const Command& cmd, std::string_view path, bool long_help,
                        const Paint& paint) {
  std::string out;
  const std::string& about = long_help && !cmd.long_about.empty() ? cmd.long_about : cmd.about;
  if (!about.empty()) out += about + "\n\n";
  out += paint.heading("Usage:") + " " + usage_line(cmd, path, paint) + "\n";

  std::vector<Row> commands;
  for (const auto* s : visible_subcommands(cmd)) {
    commands.push_back({s->name, paint.literal(s->name), s->about});
  }
  if (!commands.empty()) out += "\n" + paint.heading("Commands:") + "\n" + render_rows(commands);

  std::vector<Row> positionals;
  std::vector<Row> options;
  for (const auto& a : cmd.args) {
    if (!visible_arg(a)) continue;
    if (a.is_positional()) {
      positionals.push_back({display(a), display(a), arg_text(a, long_help)});
    } else {
      // The left column is built twice: unstyled with Paint{} to measure width, and with the real
      // paint for display.
      options.push_back({option_left(a, Paint{}), option_left(a, paint), arg_text(a, long_help)});
    }
  }
  if (!positionals.empty()) {
    out += "\n" + paint.heading("Arguments:") + "\n" + render_rows(positionals);
  }
  if (!options.empty()) out += "\n" + paint.heading("Options:") + "\n" + render_rows(options);
  if (long_help && !cmd.after_long_help.empty()) out += "\n" + cmd.after_long_help + "\n";
  return out;
}

// "error: MSG", the tips, the usage line of `cmd` and the --help hint.
std::string usage_error_text(const Command& cmd, std::string_view path, std::string_view message,
                             const std::vector<std::string>& tips, const Paint& paint) {
  // The layout is the error line, a blank line, one indented tip per line followed by a blank line
  // when there are tips, then the usage line and the --help hint.
  std::string err = paint.error("error:") + " " + std::string(message) + "\n\n";
  for (const auto& t : tips) err += "  " + paint.tip("tip:") + " " + t + "\n";
  if (!tips.empty()) err += "\n";
  err += paint.heading("Usage:") + " " + usage_line(cmd, path, paint) +
         "\n\nFor more information, try '" + paint.literal("--help") + "'.\n";
  return err;
}

// ---- finalising the tree ------------------------------------------------------------

bool has_long_form(const Command& cmd) {
  // This decides whether -h and --help print different pages. Hidden args and an arg with the
  // built-in help id do not count.
  if (!cmd.long_about.empty() || !cmd.after_long_help.empty()) return true;
  return std::any_of(cmd.args.begin(), cmd.args.end(), [](const Arg& a) {
    return !is_builtin(a, HELP_ID) && !a.hidden && !a.long_help.empty();
  });
}

// When a long page exists, the short and long texts of the flag point at each other. Otherwise
// both show "Print help".
Arg help_flag(const Command& cmd) {
  Arg a = Arg::flag(std::string(HELP_ID), "help").short_('h');
  if (has_long_form(cmd)) {
    a.help = "Print help (see more with '--help')";
    a.long_help = "Print help (see a summary with '-h')";
  } else {
    a.help = "Print help";
  }
  return a;
}

// The built-in help command is never finalised and never parsed as a level. help_subcommand takes
// the tokens after it, so it has no --help flag and inherits no globals.
Command help_command() {
  Command c{std::string(HELP_COMMAND)};
  c.about = "Print this message or the help of the given subcommand(s)";
  c.args.push_back(Arg::positional("subcommand", "COMMAND")
                       .about("Print help for the subcommand(s)")
                       .repeatable());
  return c;
}

bool is_help_command(const Command& c) {
  return c.name == HELP_COMMAND;
}

// Inherited globals are added first, so a local arg with the same id shadows them through
// find_arg. The help flag is added after them, so has_long_form sees inherited long help. The help
// command goes last, so it is listed after the caller's sub-commands.
void finalize_into(Command& cmd, const std::vector<Arg>& inherited, bool is_root) {
  for (const auto& g : inherited) {
    if (cmd.find_arg(g.id) == nullptr) cmd.args.push_back(g);
  }
  // The globals passed down are the inherited ones plus this command's own global args whose ids
  // are not already known. Where a local arg repeats an inherited id, the ancestor's definition
  // keeps propagating.
  std::vector<Arg> globals = inherited;
  for (const auto& a : cmd.args) {
    bool known =
        std::any_of(globals.begin(), globals.end(), [&](const Arg& g) { return g.id == a.id; });
    if (a.global && !known) globals.push_back(a);
  }
  if (cmd.find_arg(HELP_ID) == nullptr) cmd.args.push_back(help_flag(cmd));
  // The version flag is added only at the root, and only when a version string was set.
  if (is_root && cmd.version && cmd.find_arg(VERSION_ID) == nullptr) {
    cmd.args.push_back(
        Arg::flag(std::string(VERSION_ID), "version").short_('V').about("Print version"));
  }
  bool has_help_command = std::any_of(cmd.subcommands.begin(), cmd.subcommands.end(),
                                      [](const Command& s) { return is_help_command(s); });
  // The help command is added only where there are sub-commands and none of them is named "help".
  if (!cmd.subcommands.empty() && !has_help_command) cmd.subcommands.push_back(help_command());
  for (auto& s : cmd.subcommands) {
    // Every sub-command named "help" is skipped, whether it came from the caller or was added
    // here.
    if (!is_help_command(s)) finalize_into(s, globals, false);
  }
}

// ---- the parser -------------------------------------------------------------------------

using Stop = std::optional<ParseExit>;

// There is one Level per command on the path from the root to the deepest chosen sub-command, so a
// level's index equals its depth.
struct Level {
  const Command* cmd;
  std::string path;  // the usage path, e.g. "quorvanta config profile"
  Matches matches;
  // Holds each id once, at its first explicit value from the command line or environment.
  // Conflicts, requirements and the empty-command help page read it. Defaults are never listed.
  std::vector<std::string> order;  // ids in the order they got an explicit value
  bool chose_subcommand = false;
};

// Keeps a reference to the argument vector, which must outlive the Parser.
class Parser {
 public:
  Parser(const std::vector<std::string>& args, std::string_view bin_name, Styling styling)
      : args_(args), bin_name_(bin_name), out_{styling.out}, err_{styling.err} {}

  // Everything parse_level returns is an early exit: help, version or a usage error. On success,
  // globals are merged first, then each level's Matches is moved into its parent's, deepest first.
  // For root, config, profile, the profile matches nest in config and config in root.
  std::variant<Matches, ParseExit> run(const Command& root) {
    if (auto stop = parse_level(root, std::string(bin_name_), 0)) return std::move(*stop);
    merge_globals();
    // levels_ always has the root level, so size() - 1 cannot wrap.
    for (std::size_t k = levels_.size() - 1; k > 0; --k) {
      levels_[k - 1].matches.set_subcommand(levels_[k].cmd->name, std::move(levels_[k].matches));
    }
    return std::move(levels_[0].matches);
  }

 private:
  const std::vector<std::string>& args_;
  std::string_view bin_name_;
  Paint out_;  // help and version: standard output
  Paint err_;  // usage errors and help shown as an error: standard error
  std::vector<Level> levels_;
  // One cursor shared by all levels. A sub-command's parse_level continues from where its parent
  // stopped.
  std::size_t pos_ = 0;

  // -- errors --

  ParseExit usage_error(std::size_t li, const std::string& message,
                        const std::vector<std::string>& tips = {}) const {
    return usage_error_for(*levels_[li].cmd, levels_[li].path, message, tips);
  }

  ParseExit usage_error_for(const Command& cmd, std::string_view path, const std::string& message,
                            const std::vector<std::string>& tips) const {
    // A usage error has exit status 2, nothing for standard output and the message for standard
    // error, styled with err_.
    return ParseExit{2, "", usage_error_text(cmd, path, message, tips, err_)};
  }

  ParseExit invalid_utf8(std::size_t li) const {
    return usage_error(li, "invalid UTF-8 was detected in one or more arguments");
  }

  // Reports whether a positional slot remains. A repeatable positional never advances
  // next_positional, so it stays open.
  bool positional_open(std::size_t li, std::size_t next_positional) const {
    const auto& args = levels_[li].cmd->args;
    auto count =
        std::count_if(args.begin(), args.end(), [](const Arg& a) { return a.is_positional(); });
    return static_cast<std::size_t>(count) > next_positional;
  }

  // Offers two tips: a similar long option when one was found, and the "--" escape when the token
  // looks like an option but a positional could still take it.
  ParseExit unexpected_argument(std::size_t li, const std::string& shown, const std::string& token,
                                std::size_t next_positional,
                                std::optional<std::string> similar_long = std::nullopt) const {
    std::vector<std::string> tips;
    if (similar_long) tips.push_back("a similar argument exists: '--" + *similar_long + "'");
    if (token.size() > 1 && token[0] == '-' && positional_open(li, next_positional)) {
      tips.push_back("to pass '" + token + "' as a value, use '-- " + token + "'");
    }
    return usage_error(li, "unexpected argument '" + shown + "' found", tips);
  }

  // -- recording values --

  Stop record(std::size_t li, const Arg& a, std::optional<std::string> raw, ValueSource source) {
    // try_emplace creates the entry on first use. Environment and default values are recorded only
    // when the id is absent, so a repeat can only come from the command line. There, only
    // repeatable args allow it.
    Level& level = levels_[li];
    auto& entries = level.matches.entries();
    auto [it, inserted] = entries.try_emplace(a.id);
    Matches::Entry& entry = it->second;
    if (!inserted && source == ValueSource::CommandLine && !a.multiple) {
      return usage_error(li, "the argument '" + display(a) + "' cannot be used multiple times");
    }
    if (raw) {
      std::vector<std::string> pieces;
      // Splits on the delimiter and keeps empty pieces: with ',' the value "a,,b" gives "a", "",
      // "b". Each piece is then checked against choices and type.
      if (a.delimiter != 0) {
        std::size_t start = 0;
        while (true) {
          std::size_t end = raw->find(a.delimiter, start);
          pieces.push_back(raw->substr(start, end == std::string::npos ? end : end - start));
          if (end == std::string::npos) break;
          start = end + 1;
        }
      } else {
        pieces.push_back(std::move(*raw));
      }
      for (auto& piece : pieces) {
        if (auto stop = check_value(li, a, piece)) return stop;
        entry.values.push_back(std::move(piece));
      }
    }
    // The source is that of the latest record. occurrences counts only command-line uses. A flag
    // records no values, just an entry.
    entry.source = source;
    if (source == ValueSource::CommandLine) ++entry.occurrences;
    if (inserted && source != ValueSource::Default) level.order.push_back(a.id);
    return std::nullopt;
  }

  // Possible values must match exactly, case included, and are checked before the integer type.
  // Defaults pass through here too.
  Stop check_value(std::size_t li, const Arg& a, const std::string& value) const {
    if (!a.possible_values.empty() && std::find(a.possible_values.begin(), a.possible_values.end(),
                                                value) == a.possible_values.end()) {
      return usage_error(li, "invalid value '" + value + "' for '" + display(a) + "'\n  " +
                                 possible_values_note(a));
    }
    if (auto reason = integer_error(value, a.type)) {
      return usage_error(li, "invalid value '" + value + "' for '" + display(a) + "': " + *reason);
    }
    return std::nullopt;
  }

  // The value of an option from the next argument; one beginning with '-'
  // (other than a lone "-") is never taken as a value.
  Stop take_next_value(std::size_t li, const Arg& a, std::optional<std::string>& value) {
    // A lone "-" is taken as a value. Something like "-5" is not, even for an I64 option, but
    // "--n=-5" or "-n-5" supply it inline.
    if (pos_ < args_.size()) {
      const std::string& next = args_[pos_];
      if (!(next.size() > 1 && next[0] == '-')) {
        if (!is_valid_utf8(next)) return invalid_utf8(li);
        value = next;
        ++pos_;
        return std::nullopt;
      }
    }
    std::string message = "a value is required for '" + display(a) + "' but none was supplied";
    // The error lists the allowed values when the arg has any.
    if (!a.possible_values.empty()) message += "\n  " + possible_values_note(a);
    return usage_error(li, message);
  }

  ParseExit help_exit(std::size_t li, bool long_help) const {
    // The help page goes to standard output with exit status 0, styled with out_.
    return ParseExit{0, render_page(*levels_[li].cmd, levels_[li].path, long_help, out_), ""};
  }

  ParseExit version_exit(std::size_t li) const {
    const Command& cmd = *levels_[li].cmd;
    // Prints the name of the level where the flag was given, a space and its version, for example
    // "tool 1.2".
    return ParseExit{0, cmd.name + " " + cmd.version.value_or("") + "\n", ""};
  }

  // -- tokens --

  Stop long_option(std::size_t li, const std::string& token, std::size_t next_positional) {
    // Splits at the first '=': "--output=a=b" gives name "output" and value "a=b". "--=x" has an
    // empty name, so the whole token is shown in the error.
    const Command& cmd = *levels_[li].cmd;
    std::string_view body = std::string_view(token).substr(2);
    std::size_t eq = body.find('=');
    std::string name(body.substr(0, eq));
    std::optional<std::string> inline_value;
    if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));

    const Arg* arg = nullptr;
    // A hidden option still matches by name. When several args share a long name, the last one
    // declared wins.
    for (const auto& a : cmd.args) {
      if (!a.is_positional() && !a.long_name.empty() && a.long_name == name) arg = &a;
    }
    if (arg == nullptr) {
      std::vector<std::string> candidates;
      // Only visible long names are offered as similar-name tips.
      for (const auto& a : cmd.args) {
        if (visible_arg(a) && !a.is_positional() && !a.long_name.empty()) {
          candidates.push_back(a.long_name);
        }
      }
      std::string shown = name.empty() ? token : "--" + name;
      return unexpected_argument(li, shown, token, next_positional, most_similar(name, candidates));
    }
    // A flag rejects any inline value, even an empty one such as "--verbose=".
    if (!arg->takes_value()) {
      if (inline_value) {
        return usage_error(li, "unexpected value '" + *inline_value + "' for '" + display(*arg) +
                                   "' found; no more were expected");
      }
      // --help exits with the long page and -h with the short page. Either exit happens at once,
      // so later tokens are never examined.
      if (is_builtin(*arg, HELP_ID)) return help_exit(li, true);
      if (is_builtin(*arg, VERSION_ID)) return version_exit(li);
      return record(li, *arg, std::nullopt, ValueSource::CommandLine);
    }
    std::optional<std::string> value = std::move(inline_value);
    if (!value) {
      if (auto stop = take_next_value(li, *arg, value)) return stop;
    }
    return record(li, *arg, std::move(value), ValueSource::CommandLine);
  }

  // Reads a cluster such as "-abc" one byte at a time as flags until it reaches one that takes a
  // value. The rest of the token becomes that value: "-ofile" gives "file". A lone "-o" takes the
  // next argument.
  Stop short_options(std::size_t li, const std::string& token, std::size_t next_positional) {
    const Command& cmd = *levels_[li].cmd;
    for (std::size_t i = 1; i < token.size();) {
      char c = token[i];
      const Arg* arg = nullptr;
      for (const auto& a : cmd.args) {
        // Matching is by single byte, so a non-ASCII character never matches a short name.
        if (!a.is_positional() && a.short_name != 0 && a.short_name == c) arg = &a;
      }
      if (arg == nullptr) {
        // Show one whole character, never a torn multi-byte sequence.
        auto b = static_cast<unsigned char>(c);
        // Takes the length from the lead byte to quote the whole character in the error.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : 4;
        return unexpected_argument(li, "-" + token.substr(i, len), token, next_positional);
      }
      ++i;
      if (!arg->takes_value()) {
        if (is_builtin(*arg, HELP_ID)) return help_exit(li, false);
        if (is_builtin(*arg, VERSION_ID)) return version_exit(li);
        if (auto stop = record(li, *arg, std::nullopt, ValueSource::CommandLine)) return stop;
        continue;
      }
      std::optional<std::string> value;
      if (i < token.size()) {
        // "-o=json" means "json", as users of other tools expect.
        value = token.substr(token[i] == '=' ? i + 1 : i);
      } else if (auto stop = take_next_value(li, *arg, value)) {
        return stop;
      }
      // A value-taking option consumes the rest of the cluster, so the loop ends here.
      return record(li, *arg, std::move(value), ValueSource::CommandLine);
    }
    return std::nullopt;
  }

  // `help` followed by names: the long help of the command they lead to.
  ParseExit help_subcommand(std::size_t li) {
    // Every remaining token, options included, is read as a sub-command name or hidden alias.
    // "help" alone shows the long page of the current level. An unknown name is reported against
    // the command reached so far.
    const Command* target = levels_[li].cmd;
    std::string path = levels_[li].path;
    while (pos_ < args_.size()) {
      const std::string& name = args_[pos_++];
      if (!is_valid_utf8(name)) {
        return usage_error_for(*target, path, "invalid UTF-8 was detected in one or more arguments",
                               {});
      }
      const Command* sub = target->find_subcommand(name);
      if (sub == nullptr) {
        std::vector<std::string> tips;
        if (auto similar = most_similar(name, visible_subcommand_names(*target))) {
          tips.push_back("a similar subcommand exists: '" + *similar + "'");
        }
        return usage_error_for(*target, path, "unrecognized subcommand '" + name + "'", tips);
      }
      target = sub;
      // The path shows the canonical name even when an alias was typed.
      path += " " + sub->name;
    }
    return ParseExit{0, render_page(*target, path, true, out_), ""};
  }

  Stop parse_level(const Command& cmd, std::string path, std::size_t depth) {
    // levels_ grows while a sub-command is parsed, which can move its elements, so the code
    // reaches a level through its index rather than holding a reference across recursion.
    levels_.push_back(Level{&cmd, std::move(path), {}, {}, false});
    const std::size_t li = depth;
    std::vector<const Arg*> positionals;
    for (const auto& a : cmd.args) {
      if (a.is_positional()) positionals.push_back(&a);
    }
    std::size_t next_positional = 0;
    // After "--", every token is a positional, and sub-command names are no longer matched.
    bool only_values = false;  // after "--"

    while (pos_ < args_.size()) {
      const std::string& token = args_[pos_++];
      if (!is_valid_utf8(token)) return invalid_utf8(li);
      if (!only_values && token == "--") {
        only_values = true;
        continue;
      }
      if (!only_values && token.starts_with("--")) {
        if (auto stop = long_option(li, token, next_positional)) return stop;
        continue;
      }
      // A bare "-" is not an option, so it falls through to the positional handling.
      if (!only_values && token.size() > 1 && token[0] == '-') {
        if (auto stop = short_options(li, token, next_positional)) return stop;
        continue;
      }
      // A sub-command name wins over an open positional slot. An unknown word where no positional
      // slot remains is reported as an unknown sub-command, with a similar-name tip.
      if (!only_values && !cmd.subcommands.empty()) {
        if (const Command* sub = cmd.find_subcommand(token)) {
          if (is_help_command(*sub)) return help_subcommand(li);
          levels_[li].chose_subcommand = true;
          // The sub-command consumes every remaining token, and its finish_level runs before this
          // level's. Errors at a deeper level are therefore reported first.
          if (auto stop = parse_level(*sub, levels_[li].path + " " + sub->name, depth + 1)) {
            return stop;
          }
          break;  // the sub-command took the rest
        }
        if (next_positional >= positionals.size()) {
          std::vector<std::string> tips;
          if (auto similar = most_similar(token, visible_subcommand_names(cmd))) {
            tips.push_back("a similar subcommand exists: '" + *similar + "'");
          }
          return usage_error(li, "unrecognized subcommand '" + token + "'", tips);
        }
      }
      if (next_positional < positionals.size()) {
        const Arg& a = *positionals[next_positional];
        if (auto stop = record(li, a, token, ValueSource::CommandLine)) return stop;
        // A repeatable positional takes every later positional token, so positionals declared
        // after it are never filled.
        if (!a.multiple) ++next_positional;
        continue;
      }
      // Reached only when no positional slot is left and the command has no sub-commands.
      return unexpected_argument(li, token, token, next_positional);
    }
    return finish_level(li);
  }

  // -- checks once a level's arguments are all read --

  bool explicit_at(std::size_t li, const std::string& id) const {
    return levels_[li].matches.explicitly_given(id);
  }

  // The relation is symmetric: listing the other id on either side is enough. An arg never
  // conflicts with itself.
  static bool in_conflict(const Arg& a, const Arg& b) {
    auto lists = [](const Arg& x, const Arg& y) {
      return std::find(x.conflicts_with.begin(), x.conflicts_with.end(), y.id) !=
             x.conflicts_with.end();
    };
    return a.id != b.id && (lists(a, b) || lists(b, a));
  }

  // The steps run in a fixed order: environment, empty-command help, conflicts, required
  // sub-command, required args, defaults. Environment values come first, so they count as given.
  // Defaults come last, so they never satisfy a requirement or create a conflict.
  Stop finish_level(std::size_t li) {
    const Command& cmd = *levels_[li].cmd;
    for (const auto& a : cmd.args) {
      // The fallback applies only to value-taking args whose variable was set when the definition
      // was built, and only when the command line did not give the arg.
      if (!a.takes_value() || !a.env || !a.env_value) continue;
      if (levels_[li].matches.contains(a.id)) continue;
      // An environment value is checked for UTF-8 here, when it is about to be used.
      if (!is_valid_utf8(*a.env_value)) return invalid_utf8(li);
      if (auto stop = record(li, a, *a.env_value, ValueSource::Env)) return stop;
    }

    // Environment values count as given, so one set for this command's arg suppresses the
    // empty-command help page.
    const bool nothing_given = levels_[li].order.empty();
    const bool no_subcommand = !levels_[li].chose_subcommand;
    if (cmd.help_when_empty && no_subcommand && nothing_given) {
      // The short help page goes to standard error with exit status 2.
      return ParseExit{2, "", render_page(cmd, levels_[li].path, false, err_)};
    }

    const auto& order = levels_[li].order;
    // Every pair of given ids is checked, and the first pair found is reported with the
    // earlier-given arg first. For --json then --plain, the message is "'--json' cannot be used
    // with '--plain'".
    for (std::size_t i = 0; i < order.size(); ++i) {
      const Arg* a = cmd.find_arg(order[i]);
      for (std::size_t j = 0; j < order.size(); ++j) {
        const Arg* b = cmd.find_arg(order[j]);
        if (a != nullptr && b != nullptr && in_conflict(*a, *b)) {
          return usage_error(
              li, "the argument '" + display(*a) + "' cannot be used with '" + display(*b) + "'");
        }
      }
    }

    // The error lists the visible sub-command names, which include the built-in "help".
    if (cmd.subcommand_required && no_subcommand) {
      return usage_error(li, "'" + levels_[li].path +
                                 "' requires a subcommand but one was not provided\n  "
                                 "[subcommands: " +
                                 join(visible_subcommand_names(cmd), ", ") + "]");
    }

    if (auto stop = check_required(li)) return stop;

    for (const auto& a : cmd.args) {
      if (!a.default_value || levels_[li].matches.contains(a.id)) continue;
      // Defaults go through record, so they are split and checked like typed values.
      if (auto stop = record(li, a, *a.default_value, ValueSource::Default)) return stop;
    }
    return std::nullopt;
  }

  // An arg is missing when it was not given explicitly, conflicts with no present arg, and is
  // needed. A non-empty required_unless replaces `required` entirely. Any present arg whose
  // requires_ids names it also makes it needed, so --user without --password lists --password.
  Stop check_required(std::size_t li) {
    const Command& cmd = *levels_[li].cmd;
    auto excluded_by_present = [&](const Arg& a) {
      for (const auto& id : levels_[li].order) {
        const Arg* other = cmd.find_arg(id);
        if (other != nullptr && in_conflict(a, *other)) return true;
      }
      return false;
    };
    std::vector<const Arg*> missing;
    for (const auto& a : cmd.args) {
      if (explicit_at(li, a.id) || excluded_by_present(a)) continue;
      bool needed = a.required;
      if (!a.required_unless.empty()) {
        needed = std::none_of(a.required_unless.begin(), a.required_unless.end(),
                              [&](const std::string& id) { return explicit_at(li, id); });
      }
      for (const auto& id : levels_[li].order) {
        const Arg* present = cmd.find_arg(id);
        if (present != nullptr &&
            std::find(present->requires_ids.begin(), present->requires_ids.end(), a.id) !=
                present->requires_ids.end()) {
          needed = true;
        }
      }
      if (needed) missing.push_back(&a);
    }
    if (missing.empty()) return std::nullopt;
    // Options first, then positionals: the order of the usage line.
    std::stable_partition(missing.begin(), missing.end(),
                          [](const Arg* a) { return !a->is_positional(); });
    std::string message = "the following required arguments were not provided:";
    for (const Arg* a : missing) message += "\n  " + display(*a);
    return usage_error(li, message);
  }

  // A global given after a sub-command counts for the whole command line: the
  // deepest command-line occurrence wins, else the environment.
  void merge_globals() {
    // Collects every global id declared at any level on the chosen path, each once.
    std::vector<std::string> ids;
    for (const auto& level : levels_) {
      for (const auto& a : level.cmd->args) {
        if (a.global && std::find(ids.begin(), ids.end(), a.id) == ids.end()) {
          ids.push_back(a.id);
        }
      }
    }
    for (const auto& id : ids) {
      std::optional<Matches::Entry> chosen;
      // Command line ranks 2, environment 1 and default 0. Because the test is >=, a deeper level
      // wins a tie. For example, a root command-line value beats a sub-command environment value.
      int rank = -1;  // command line > environment > default; deeper wins within a rank
      for (const auto& level : levels_) {
        auto it = level.matches.entries().find(id);
        if (it == level.matches.entries().end()) continue;
        int r = it->second.source == ValueSource::CommandLine ? 2
                : it->second.source == ValueSource::Env       ? 1
                                                              : 0;
        if (r >= rank) {
          rank = r;
          chosen = it->second;
        }
      }
      // The chosen entry, with its own values and occurrences, replaces the entry at every level,
      // with no adding up across levels. When nothing was found, the id is removed from every
      // level.
      for (auto& level : levels_) {
        if (chosen) {
          level.matches.entries()[id] = *chosen;
        } else {
          level.matches.entries().erase(id);
        }
      }
    }
  }
};

// Follows names or hidden aliases from the root and appends each canonical name to shown_path.
// Returns nullptr at the first unknown name.
const Command* walk(const Command& root, const std::vector<std::string>& path,
                    std::string& shown_path) {
  const Command* cmd = &root;
  for (const auto& name : path) {
    cmd = cmd->find_subcommand(name);
    if (cmd == nullptr) return nullptr;
    shown_path += " " + cmd->name;
  }
  return cmd;
}

}  // namespace

// ---- Arg ----------------------------------------------------------------------------

Arg Arg::flag(std::string id, std::string long_name) {
  // The factories fill only the id, the form and the names. Every other field keeps its default
  // until the chained setters below change it.
  Arg a;
  a.id = std::move(id);
  a.form = Form::Flag;
  a.long_name = std::move(long_name);
  return a;
}

Arg Arg::option(std::string id, std::string long_name, std::string value_name) {
  Arg a;
  a.id = std::move(id);
  a.form = Form::Option;
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  return a;
}

Arg Arg::positional(std::string id, std::string value_name) {
  Arg a;
  a.id = std::move(id);
  a.form = Form::Positional;
  a.value_name = std::move(value_name);
  return a;
}

// The setters are rvalue-qualified, so they chain only on temporaries, as in Arg::flag("verbose",
// "verbose").short_('v').about("...").
Arg&& Arg::short_(char c) && {
  short_name = c;
  return std::move(*this);
}
Arg&& Arg::about(std::string text) && {
  help = std::move(text);
  return std::move(*this);
}
Arg&& Arg::long_about(std::string text) && {
  long_help = std::move(text);
  return std::move(*this);
}
Arg&& Arg::of_type(ValueType t) && {
  type = t;
  return std::move(*this);
}
Arg&& Arg::is_required() && {
  required = true;
  return std::move(*this);
}
Arg&& Arg::repeatable() && {
  multiple = true;
  return std::move(*this);
}
Arg&& Arg::split_on(char c) && {
  delimiter = c;
  return std::move(*this);
}
Arg&& Arg::default_to(std::string value) && {
  default_value = std::move(value);
  return std::move(*this);
}
Arg&& Arg::env_fallback(std::string name) && {
  // Reads the variable once, when the definition is built. finish_level and help pages use this
  // snapshot, not the environment at parse time.
  const char* value = std::getenv(name.c_str());
  env_value = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
  env = std::move(name);
  return std::move(*this);
}
Arg&& Arg::secret_env() && {
  // The help page then shows the variable name but not its value.
  hide_env_value = true;
  return std::move(*this);
}
Arg&& Arg::choices(std::vector<std::string> values) && {
  possible_values = std::move(values);
  return std::move(*this);
}
Arg&& Arg::conflicts(std::vector<std::string> ids) && {
  conflicts_with = std::move(ids);
  return std::move(*this);
}
Arg&& Arg::requires_all(std::vector<std::string> ids) && {
  requires_ids = std::move(ids);
  return std::move(*this);
}
Arg&& Arg::required_unless_present(std::vector<std::string> ids) && {
  required_unless = std::move(ids);
  return std::move(*this);
}
Arg&& Arg::make_global() && {
  global = true;
  return std::move(*this);
}
Arg&& Arg::hide() && {
  hidden = true;
  return std::move(*this);
}

// ---- Command ---------------------------------------------------------------------------

Command& Command::set_about(std::string text) & {
  about = std::move(text);
  return *this;
}
Command& Command::set_long_about(std::string text) & {
  long_about = std::move(text);
  return *this;
}
Command& Command::set_after_long_help(std::string text) & {
  after_long_help = std::move(text);
  return *this;
}
Command& Command::set_version(std::string text) & {
  version = std::move(text);
  return *this;
}
Command& Command::alias(std::string hidden_alias) & {
  hidden_aliases.push_back(std::move(hidden_alias));
  return *this;
}
Command& Command::hide() & {
  hidden = true;
  return *this;
}
Command& Command::require_subcommand() & {
  subcommand_required = true;
  // Also sets help_when_empty, so a bare invocation of this command prints its help with status 2
  // instead of the missing-sub-command error.
  help_when_empty = true;
  return *this;
}

// Inside these bodies *this is an lvalue, so the call resolves to the &-qualified setter, and the
// result is moved out for further chaining.
Command&& Command::set_about(std::string text) && {
  return std::move(set_about(std::move(text)));
}
Command&& Command::set_long_about(std::string text) && {
  return std::move(set_long_about(std::move(text)));
}
Command&& Command::set_after_long_help(std::string text) && {
  return std::move(set_after_long_help(std::move(text)));
}
Command&& Command::set_version(std::string text) && {
  return std::move(set_version(std::move(text)));
}
Command&& Command::alias(std::string hidden_alias) && {
  return std::move(alias(std::move(hidden_alias)));
}
Command&& Command::hide() && {
  return std::move(hide());
}
Command&& Command::require_subcommand() && {
  return std::move(require_subcommand());
}
Command&& Command::arg(Arg a) && {
  add_arg(std::move(a));
  return std::move(*this);
}
Command&& Command::subcommand(Command c) && {
  add_subcommand(std::move(c));
  return std::move(*this);
}

Command& Command::add_arg(Arg a) {
  args.push_back(std::move(a));
  return *this;
}
Command& Command::add_subcommand(Command c) {
  subcommands.push_back(std::move(c));
  return *this;
}

// Matches a sub-command's name or any of its hidden aliases, first in declaration order. Hidden
// sub-commands are found too.
const Command* Command::find_subcommand(std::string_view name_or_alias) const {
  for (const auto& s : subcommands) {
    if (s.name == name_or_alias) return &s;
    for (const auto& alias_name : s.hidden_aliases) {
      if (alias_name == name_or_alias) return &s;
    }
  }
  return nullptr;
}

// Returns the first arg with the id. finalize_into relies on this to let local args shadow
// inherited globals.
const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Takes the tree by value, so the caller's definition is left without the built-ins.
Command finalized(Command root) {
  finalize_into(root, {}, true);
  return root;
}

// ---- Matches -------------------------------------------------------------------------------

bool Matches::contains(const std::string& id) const {
  return entries_.contains(id);
}

bool Matches::explicitly_given(const std::string& id) const {
  auto it = entries_.find(id);
  // Values recorded from a default do not count as explicitly given.
  return it != entries_.end() && it->second.source != ValueSource::Default;
}

std::optional<std::string> Matches::one(const std::string& id) const {
  auto it = entries_.find(id);
  // A flag records no values, so it yields nullopt here, as does an absent id.
  if (it == entries_.end() || it->second.values.empty()) return std::nullopt;
  return it->second.values.front();
}

std::vector<std::string> Matches::many(const std::string& id) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  return it->second.values;
}

bool Matches::flag(const std::string& id) const {
  // Checks only that an entry exists, whatever its source.
  return contains(id);
}

// Parses the stored string again. A value that fails to parse gives nullopt, the same as an absent
// one.
std::optional<std::int64_t> Matches::i64(const std::string& id) const {
  auto v = one(id);
  if (!v) return std::nullopt;
  auto r = parse_decimal(*v, ValueType::I64);
  if (!r) return std::nullopt;
  if (r->first) {
    // -(2^63) does not fit as a positive int64_t; negate through unsigned.
    return static_cast<std::int64_t>(~r->second + 1);
  }
  return static_cast<std::int64_t>(r->second);
}

std::optional<std::uint32_t> Matches::u32(const std::string& id) const {
  auto v = one(id);
  if (!v) return std::nullopt;
  auto r = parse_decimal(*v, ValueType::U32);
  if (!r) return std::nullopt;
  // parse_decimal has already capped the magnitude at 4294967295, so the cast loses nothing.
  return static_cast<std::uint32_t>(r->second);
}

std::optional<std::uint64_t> Matches::u64(const std::string& id) const {
  auto v = one(id);
  if (!v) return std::nullopt;
  auto r = parse_decimal(*v, ValueType::U64);
  if (!r) return std::nullopt;
  return r->second;
}

const std::string* Matches::subcommand_name() const {
  return sub_name_ ? &*sub_name_ : nullptr;
}

const Matches* Matches::subcommand_matches() const {
  // sub_ is a shared_ptr, so copies of a Matches share one nested sub-command result.
  return sub_.get();
}

void Matches::set_subcommand(std::string name, Matches m) {
  sub_name_ = std::move(name);
  sub_ = std::make_shared<Matches>(std::move(m));
}

// ---- entry points ------------------------------------------------------------------------------

std::variant<Matches, ParseExit> parse(Command root, const std::vector<std::string>& args,
                                       std::string_view bin_name, Styling styling) {
  // Finalises a fresh copy on every call. The Parser uses that tree only inside run().
  Command tree = finalized(std::move(root));
  Parser parser(args, bin_name, styling);
  return parser.run(tree);
}

std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_help,
                        std::string_view bin_name, bool styled) {
  // Finalises so the built-in flags and help command appear on the page. An unknown path gives an
  // empty string.
  Command tree = finalized(root);
  std::string shown(bin_name);
  const Command* cmd = walk(tree, path, shown);
  if (cmd == nullptr) return {};
  return render_page(*cmd, shown, long_help, Paint{styled});
}

std::string format_reader_error(const Command& root, std::string_view message,
                                std::string_view bin_name, bool styled) {
  Command tree = finalized(root);
  // For errors found after parsing, reported with the root's usage line. Unlike usage_error, this
  // returns only text.
  return usage_error_text(tree, bin_name, message, {}, Paint{styled});
}

std::string missing_argument_message(std::string_view id) {
  return "the following required argument was not provided: " + std::string(id);
}

std::string missing_subcommand_message() {
  return "a subcommand is required but one was not provided";
}

std::string unrecognized_subcommand_message(std::string_view name) {
  return "the subcommand '" + std::string(name) + "' wasn't recognized";
}

// An absent id and an id with no values both give the missing-argument message.
std::expected<std::string, std::string> required_one(const Matches& m, const std::string& id) {
  auto v = m.one(id);
  if (!v) return std::unexpected(missing_argument_message(id));
  return std::move(*v);
}

namespace {

template <class Value>
std::expected<Value, std::string> required_value(const std::optional<Value>& value,
                                                 const std::string& id) {
  if (!value) return std::unexpected(missing_argument_message(id));
  return *value;
}

}  // namespace

// A value that fails to parse as the type also yields the missing-argument message, because the
// accessor returns nullopt for it.
std::expected<std::int64_t, std::string> required_i64(const Matches& m, const std::string& id) {
  return required_value(m.i64(id), id);
}

std::expected<std::uint32_t, std::string> required_u32(const Matches& m, const std::string& id) {
  return required_value(m.u32(id), id);
}

std::expected<std::uint64_t, std::string> required_u64(const Matches& m, const std::string& id) {
  return required_value(m.u64(id), id);
}

std::expected<std::vector<std::string>, std::string> required_many(const Matches& m,
                                                                   const std::string& id) {
  // An empty list of values counts as missing.
  auto values = m.many(id);
  if (values.empty()) return std::unexpected(missing_argument_message(id));
  return values;
}

}  // namespace quorvanta::cli
