#pragma once

// A small declarative command-line engine. Every command is data: a tree of
// Command nodes holding Arg specs. One parser, one help renderer, one
// usage-error renderer and the completion generators read that data; no
// command parses its own arguments.
//
// Built-ins. `finalized()` makes the facility's own parts explicit in the tree,
// and `parse`/`render_help` finalise a copy themselves, so definers never add
// them:
//   - every command gets the flag id "help" (`-h`, `--help`) as its last arg,
//     the root also "version" (`-V`, `--version`) when `version` is set;
//   - every global arg is copied into each command below the one declaring it
//     (before "help"), so every level lists and accepts it;
//   - every command with sub-commands gets a last sub-command named "help"
//     with one optional, repeatable positional "COMMAND".
// The arg ids "help" and "version" and the sub-command name "help" are
// therefore reserved.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quorvanta::cli {

// The type a value must parse as. Integers are decimal only.
enum class ValueType : std::uint8_t { Text, I64, U32, U64 };

// One argument: a flag, an option taking a value, or a positional.
struct Arg {
  enum class Form : std::uint8_t { Flag, Option, Positional };

  std::string id;  // the record field it fills
  Form form = Form::Option;
  std::string long_name;   // without "--"; empty for positionals
  char short_name = 0;     // 0 when none
  std::string value_name;  // e.g. "OUTPUT"; shown as <OUTPUT>
  std::string help;        // one-line help (short help)
  std::string long_help;   // shown by --help instead of help when set
  ValueType type = ValueType::Text;
  bool required = false;
  bool multiple = false;  // may be repeated (options) or take many values (positionals)
  char delimiter = 0;     // split each value at this character; 0 for none
  std::optional<std::string> default_value;  // parsed like a given value when absent
  // Environment fallback (options and positionals; ignored on flags). Used when
  // the arg is not on the command line; it counts as given for required,
  // required-unless and conflict checks, an empty value included.
  std::optional<std::string> env;            // environment fallback variable
  std::optional<std::string> env_value;      // its value, captured when the definition is built
  bool hide_env_value = false;               // help shows "[env: NAME]" without the value
  std::vector<std::string> possible_values;  // exact, checked after splitting
  std::vector<std::string> conflicts_with;   // ids; symmetric (declaring one side is enough)
  std::vector<std::string> requires_ids;     // ids that must be present when this one is
  std::vector<std::string> required_unless;  // required unless any of these ids is present
  bool global = false;                       // accepted and listed at every depth below
  bool hidden = false;

  static Arg flag(std::string id, std::string long_name);
  static Arg option(std::string id, std::string long_name, std::string value_name);
  static Arg positional(std::string id, std::string value_name);

  // Chainable setters.
  Arg&& short_(char c) &&;
  Arg&& about(std::string text) &&;
  Arg&& long_about(std::string text) &&;
  Arg&& of_type(ValueType t) &&;
  Arg&& is_required() &&;
  Arg&& repeatable() &&;
  Arg&& split_on(char c) &&;
  Arg&& default_to(std::string value) &&;
  // Reads the variable now; an empty value counts as given.
  Arg&& env_fallback(std::string name) &&;
  Arg&& secret_env() &&;
  Arg&& choices(std::vector<std::string> values) &&;
  Arg&& conflicts(std::vector<std::string> ids) &&;
  Arg&& requires_all(std::vector<std::string> ids) &&;
  Arg&& required_unless_present(std::vector<std::string> ids) &&;
  Arg&& make_global() &&;
  Arg&& hide() &&;

  bool takes_value() const { return form != Form::Flag; }
  bool is_positional() const { return form == Form::Positional; }
};

struct Command {
  std::string name;
  std::string about;
  std::string long_about;              // --help shows it in place of about when set
  std::string after_long_help;         // EXAMPLES / QUICKSTART: long help only
  std::optional<std::string> version;  // root only: enables -V/--version
  std::vector<std::string> hidden_aliases;
  bool hidden = false;
  bool subcommand_required = false;
  // With no sub-command and no value at this level (command line or environment,
  // globals included), print the short help to stderr, exit 2.
  bool help_when_empty = false;
  std::vector<Arg> args;
  std::vector<Command> subcommands;

  explicit Command(std::string name_) : name(std::move(name_)) {}

  Command&& set_about(std::string text) &&;
  Command&& set_long_about(std::string text) &&;
  Command&& set_after_long_help(std::string text) &&;
  Command&& set_version(std::string text) &&;
  Command&& alias(std::string hidden_alias) &&;
  Command&& hide() &&;
  // Sets subcommand_required and help_when_empty.
  Command&& require_subcommand() &&;
  Command&& arg(Arg a) &&;
  Command&& subcommand(Command c) &&;

  // The same setters for a command held by reference (as definers get it).
  Command& set_about(std::string text) &;
  Command& set_long_about(std::string text) &;
  Command& set_after_long_help(std::string text) &;
  Command& set_version(std::string text) &;
  Command& alias(std::string hidden_alias) &;
  Command& hide() &;
  Command& require_subcommand() &;

  Command& add_arg(Arg a);
  Command& add_subcommand(Command c);

  // By exact name or hidden alias; hidden sub-commands included.
  const Command* find_subcommand(std::string_view name_or_alias) const;
  const Arg* find_arg(std::string_view id) const;
};

// A copy of `root` with the built-ins above made explicit. Idempotent. For
// readers that want the tree exactly as the parser sees it (the completion
// generator takes the raw definition and adds the built-ins itself).
Command finalized(Command root);

// Where a matched value came from.
enum class ValueSource : std::uint8_t { CommandLine, Env, Default };

// The values matched at one level of the command tree, and the chosen sub-command.
class Matches {
 public:
  struct Entry {
    std::vector<std::string> values;  // after delimiter splitting; empty for flags
    ValueSource source = ValueSource::CommandLine;
    std::size_t occurrences = 0;  // times given on the command line
  };

  // Global args given after a sub-command are visible at every level (the
  // deepest command-line occurrence wins, then the environment).

  // True when the id has a value from any source (a flag: when given).
  bool contains(const std::string& id) const;
  // True when given on the command line or by its environment variable.
  bool explicitly_given(const std::string& id) const;
  // The first value; none when absent (or for a flag).
  std::optional<std::string> one(const std::string& id) const;
  // Every value in command-line order (all occurrences, after splitting).
  std::vector<std::string> many(const std::string& id) const;
  bool flag(const std::string& id) const;
  std::optional<std::int64_t> i64(const std::string& id) const;
  std::optional<std::uint32_t> u32(const std::string& id) const;
  std::optional<std::uint64_t> u64(const std::string& id) const;

  // The chosen sub-command at this level, if any.
  const std::string* subcommand_name() const;
  const Matches* subcommand_matches() const;

  // Used by the parser.
  std::map<std::string, Entry>& entries() { return entries_; }
  const std::map<std::string, Entry>& entries() const { return entries_; }
  void set_subcommand(std::string name, Matches m);

 private:
  std::map<std::string, Entry> entries_;
  std::optional<std::string> sub_name_;
  std::shared_ptr<Matches> sub_;
};

// Which of the parse's streams get terminal styles: bold and underlined
// headings, bold option and command names, a red "error:", a green "tip:".
// The words and spacing are the same either way.
struct Styling {
  bool out = false;  // help and version
  bool err = false;  // usage errors and help shown as an error
};

// The parse ended the run: help or version (code 0, text for stdout) or a
// usage error / help-as-error (code 2, text for stderr).
struct ParseExit {
  int code = 0;
  std::string out;
  std::string err;
};

// Matches `args` (without the program path) against `root`. `bin_name` is the
// program name shown in usage lines. `root` is taken by value: a definition
// built for one parse is moved in rather than copied, as every start does.
std::variant<Matches, ParseExit> parse(Command root, const std::vector<std::string>& args,
                                       std::string_view bin_name, Styling styling = {});

// The short (-h) or long (--help) help page of the command at `path` (names
// from the root's first sub-command down; empty for the root).
std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_help,
                        std::string_view bin_name, bool styled = false);

// A reader error (definition and reader disagree): "error: MSG", the root's
// usage line and the --help hint, ready for stderr.
std::string format_reader_error(const Command& root, std::string_view message,
                                std::string_view bin_name, bool styled = false);

// Texts of reader errors, so every reader words them the same way.
std::string missing_argument_message(std::string_view id);  // "...not provided: ID"
std::string missing_subcommand_message();
std::string unrecognized_subcommand_message(std::string_view name);
// The value of a required arg, or the missing-argument message naming it.
std::expected<std::string, std::string> required_one(const Matches& m, const std::string& id);
// The same for a typed arg the definition requires or gives a default.
std::expected<std::int64_t, std::string> required_i64(const Matches& m, const std::string& id);
std::expected<std::uint32_t, std::string> required_u32(const Matches& m, const std::string& id);
std::expected<std::uint64_t, std::string> required_u64(const Matches& m, const std::string& id);
// Every value of a required list: at least one.
std::expected<std::vector<std::string>, std::string> required_many(const Matches& m,
                                                                   const std::string& id);

namespace detail {
template <auto N>
struct Decimal {
  static_assert(std::is_integral_v<decltype(N)> && N >= 0, "a non-negative integer");
  static constexpr std::size_t size = [] {
    std::size_t n = 1;
    for (auto v = N; v >= 10; v /= 10) ++n;
    return n;
  }();
  static constexpr std::array<char, size> digits = [] {
    std::array<char, size> out{};
    auto v = N;
    for (std::size_t i = size; i-- > 0; v /= 10) out[i] = static_cast<char>('0' + v % 10);
    return out;
  }();
};
}  // namespace detail

// The decimal text of a non-negative integer constant, made when compiling: a
// default value's text taken from the record's default, so the two cannot part.
template <auto N>
inline constexpr std::string_view decimal_text{detail::Decimal<N>::digits.data(),
                                               detail::Decimal<N>::size};

}  // namespace quorvanta::cli
