// Completion scripts as text: what they name, what they never carry, and
// quoting that only a shell we cannot run here would otherwise check.

#include "cli/engine/completion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quorvanta::cli {
namespace {

// A help text with every character that means something to one of the shells.
const std::string kNastyHelp =
    "Deploy — the app’s “image”: `echo $HOME` [a|b] {c} (d) 'q' \"dq\" \\ ; & * ? ! # % ~ ^";

// Builds a tree that covers what the scripts must handle: a global option with a short form, two
// env-backed options (one whose value help shows and one it hides), an alias, a positional with
// fixed choices, and a hidden subcommand and a hidden flag that must stay out of every script.
Command small_tree() {
  Command root("quorvanta");
  root.set_about("Quorvanta platform CLI").set_version("0.1.1");
  // The env name and env value set on this option carry the markers that
  // ScriptsCarryNoEnvironmentValueOrName searches for, so a leak through either field shows up
  // there.
  Arg output =
      Arg::option("output", "output", "OUTPUT").short_('o').about("Output format").make_global();
  output.env = "QUORVANTA_OUTPUT";
  output.env_value = "S3CRET-shown-in-help";
  root.add_arg(std::move(output));

  Arg token = Arg::option("token", "token", "TOKEN").about("Access token");
  token.env = "QUORVANTA_TOKEN";
  token.env_value = "S3CRET-hidden-in-help";
  // Unlike output, this option hides its env value in help, so the leak test covers both settings
  // of hide_env_value.
  token.hide_env_value = true;

  Command app = Command("app").set_about("Apps / deployments").alias("deployment");
  app.add_subcommand(Command("list").set_about("List deployments"));
  app.add_subcommand(Command("deploy")
                         .set_about(kNastyHelp)
                         .arg(Arg::positional("id", "ID").is_required())
                         .arg(Arg::option("image", "image", "IMAGE").short_('i').about(kNastyHelp))
                         .arg(std::move(token))
                         .arg(Arg::flag("internal", "internal-only").hide()));
  root.add_subcommand(std::move(app));

  Command git = Command("git").set_about("Git access");
  git.add_subcommand(Command("setup").set_about("Set up git"));
  // Hidden, so ScriptsNameVisibleCommandsAndOptionsAndNothingHidden expects the name
  // credential-helper absent from every script.
  git.add_subcommand(Command("credential-helper").set_about("Answer git").hide());
  root.add_subcommand(std::move(git));

  root.add_subcommand(Command("completion")
                          .set_about("Generate shell completion scripts")
                          .arg(Arg::positional("shell", "SHELL")
                                   .choices({"bash", "elvish", "fish", "powershell", "zsh"})));
  return root;
}

// Each shell is paired with a printable name for SCOPED_TRACE, so a failure says which shell's
// script broke.
const std::vector<std::pair<Shell, const char*>> kShells = {{Shell::Bash, "bash"},
                                                            {Shell::Elvish, "elvish"},
                                                            {Shell::Fish, "fish"},
                                                            {Shell::Powershell, "powershell"},
                                                            {Shell::Zsh, "zsh"}};

TEST(CompletionTest, ScriptsNameVisibleCommandsAndOptionsAndNothingHidden) {
  const Command root = small_tree();
  for (const auto& [shell, name] : kShells) {
    SCOPED_TRACE(name);
    const std::string script = generate_completion(root, "quorvanta", shell);
    // Several entries are never declared in small_tree (--help, -h, --version, -V, help), so every
    // script must add them itself; powershell can only come from the choices of completion's
    // positional.
    for (const char* visible :
         {"app", "list", "deploy", "--image", "-i", "--token", "--output", "-o", "--help", "-h",
          "--version", "-V", "help", "setup", "completion", "powershell"}) {
      EXPECT_NE(script.find(visible), std::string::npos) << visible;
    }
    // Both hidden items must be absent under every shell, whether a script lists subcommands,
    // flags or both.
    EXPECT_EQ(script.find("credential-helper"), std::string::npos);
    EXPECT_EQ(script.find("internal-only"), std::string::npos);
  }
}

// A saved script must never keep a secret that was in the environment when
// it was generated, whether or not help shows the value.
TEST(CompletionTest, ScriptsCarryNoEnvironmentValueOrName) {
  const Command root = small_tree();
  for (const auto& [shell, name] : kShells) {
    SCOPED_TRACE(name);
    const std::string script = generate_completion(root, "quorvanta", shell);
    EXPECT_EQ(script.find("S3CRET"), std::string::npos);
    EXPECT_EQ(script.find("QUORVANTA_OUTPUT"), std::string::npos);
    EXPECT_EQ(script.find("QUORVANTA_TOKEN"), std::string::npos);
  }
}

// Each registration line is matched in full, including the single quotes around the program name,
// so any change to how a shell registers or quotes the name fails here.
TEST(CompletionTest, ScriptsRegisterForTheGivenProgramName) {
  const Command root = small_tree();
  const std::vector<std::pair<Shell, std::string>> cases = {
      {Shell::Bash, "complete -F _quorvanta -o bashdefault -o default 'quorvanta'\n"},
      {Shell::Elvish, "set edit:completion:arg-completer['quorvanta'] = {|@words|\n"},
      {Shell::Fish, "complete -c 'quorvanta' -f -a '(__quorvanta_complete)'\n"},
      {Shell::Powershell, "Register-ArgumentCompleter -Native -CommandName 'quorvanta' "},
      {Shell::Zsh, "compdef _quorvanta 'quorvanta'\n"},
  };
  for (const auto& [shell, registration] : cases) {
    const std::string script = generate_completion(root, "quorvanta", shell);
    EXPECT_NE(script.find(registration), std::string::npos) << registration;
  }
  // rfind with a start position of 0 can only match at index 0, so the zsh script must begin with
  // its #compdef line.
  EXPECT_EQ(generate_completion(root, "quorvanta", Shell::Zsh).rfind("#compdef quorvanta\n", 0),
            0u);
}

// PowerShell ends a single-quoted string at ’ and its siblings too, not only
// at '. Read the script the way PowerShell's tokenizer does and check that
// every string closes and the help text comes back whole.
bool is_ps_quote(const std::string& s, std::size_t i, std::size_t& len) {
  // An ASCII apostrophe is one byte; len tells the caller how many bytes the quote mark occupies
  // so it can step past it.
  if (s[i] == '\'') {
    len = 1;
    return true;
  }
  // The i + 2 < s.size() guard keeps all three byte reads inside the string; an incomplete
  // sequence at the very end is treated as ordinary text.
  if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' && s[i + 2] >= '\x98' &&
      s[i + 2] <= '\x9B') {
    len = 3;
    return true;
  }
  return false;
}

// Returns the contents of every single-quoted string in the script, in order, and sets
// unterminated when any string runs to the end of the script without closing.
std::vector<std::string> powershell_single_quoted_strings(const std::string& script,
                                                          bool& unterminated) {
  std::vector<std::string> strings;
  std::size_t i = 0, len = 0;
  unterminated = false;
  while (i < script.size()) {
    // A # outside a string starts a comment running to the end of the line, so quote marks inside
    // comments are not taken as strings; with no newline left, the rest of the script is comment.
    if (script[i] == '#') {
      i = script.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (!is_ps_quote(script, i, len)) {
      ++i;
      continue;
    }
    i += len;
    std::string text;
    bool closed = false;
    while (i < script.size()) {
      if (is_ps_quote(script, i, len)) {
        std::size_t next_len = 0;
        // Two quote marks in a row stand for one literal mark, and the second mark is the one
        // kept: 'it''s' yields it's, and a typographic mark followed by ' yields the apostrophe.
        if (i + len < script.size() && is_ps_quote(script, i + len, next_len)) {
          text += script.substr(i + len, next_len);
          i += len + next_len;
          continue;
        }
        i += len;
        closed = true;
        break;
      }
      text += script[i++];
    }
    // An unclosed string is still pushed, so the caller learns of it through the flag rather than
    // through a missing element.
    if (!closed) unterminated = true;
    strings.push_back(text);
  }
  return strings;
}

TEST(CompletionTest, PowershellQuotingSurvivesTypographicQuotes) {
  const std::string script = generate_completion(small_tree(), "quorvanta", Shell::Powershell);
  bool unterminated = false;
  const std::vector<std::string> strings = powershell_single_quoted_strings(script, unterminated);
  EXPECT_FALSE(unterminated);
  // The whole of kNastyHelp must come back as one string's content, which holds only if every
  // quote form inside it was doubled by the generator.
  EXPECT_NE(std::find(strings.begin(), strings.end(), kNastyHelp), strings.end());
  // Finding --image as a string of its own shows the reader stayed in step after the nasty help
  // text instead of drifting into or out of a string.
  EXPECT_NE(std::find(strings.begin(), strings.end(), "--image"), strings.end());
}

// A help text spanning lines is offered as one line: no description may
// break a shell's one-candidate-per-line output.
TEST(CompletionTest, MultiLineHelpBecomesOneLine) {
  Command root("quorvanta");
  // One help text with a newline, a tab, a double space and a trailing CRLF.
  root.add_subcommand(Command("app").set_about("First line\n\tsecond  line\r\n"));
  for (const auto& [shell, name] : kShells) {
    SCOPED_TRACE(name);
    const std::string script = generate_completion(root, "quorvanta", shell);
    // bash shows no descriptions at all.
    if (shell != Shell::Bash) {
      // Every whitespace run, including the newline-tab pair, must have become a single space.
      EXPECT_NE(script.find("First line second line"), std::string::npos);
    }
    // Checked for bash as well: even a script that shows no descriptions must not carry the raw,
    // double-spaced text.
    EXPECT_EQ(script.find("second  line"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvanta::cli
