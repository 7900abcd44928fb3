/*
 * Generates a completion script for bash, zsh, fish, elvish or PowerShell from a command
 * definition. generate_completion finalises the root, and ModelBuilder flattens the tree into a
 * vector of Nodes, numbered depth-first with the root as node 0, whose children refer to other
 * nodes by index. bash, zsh and fish get the model as data functions keyed by node number; elvish
 * and PowerShell get it as a literal table. In each case it is followed by a fixed main script
 * whose @F@, @BIN@ and @NODES@ placeholders are replaced. Every main script walks the words before
 * the cursor from node 0 in the same way, then offers option values, options, or sub-commands and
 * positional values.
 */
#include "cli/engine/completion.hpp"

#include <algorithm>
#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "text.hpp"

namespace quorvanta::cli {

namespace {

// ---------------------------------------------------------------------------
// The completion model: the command tree flattened into numbered nodes, each
// holding exactly what a shell needs at that point of the command line. Every
// generator below only turns this model into its shell's syntax, so the five
// scripts cannot disagree about what is offered.

struct Candidate {
  // The word inserted on the command line; help is shown beside it by the shells that display
  // descriptions, and bash drops it.
  std::string word;
  std::string help;
};

struct Option {
  std::vector<std::string> spellings;  // "--image", "-i"
  std::string help;
  // Decides two things in the scripts: whether the word after this option is skipped during the
  // walk, and whether it is completed from `values`.
  bool takes_value = false;
  std::vector<std::string> values;  // possible values, empty when free
};

// `subcommands` lists only the visible names, with help, for offering; `children` also holds every
// hidden alias, so a typed alias is followed although it is never offered. The numbers in
// `children` are indexes into the Model.
struct Node {
  std::vector<Candidate> subcommands;                         // offered
  std::vector<std::pair<std::string, std::size_t>> children;  // followed: names and hidden aliases
  std::vector<Option> options;                                // own, inherited global, automatic
  // One entry per positional in declaration order; an empty list means free text, or a hidden
  // positional.
  std::vector<std::vector<std::string>> positionals;          // possible values by position
  // When true, the last position's values are also offered at every later position.
  bool last_positional_repeats = false;
};

using Model = std::vector<Node>;

// Help texts become one line of printable text: a description never spans
// lines, and control characters never reach a script.
std::string one_line(std::string_view text) {
  // For example "  Target\n\tshell \n" becomes "Target shell".
  std::string out;
  bool pending_space = false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Every byte up to space, and DEL, counts as a break; bytes from 0x80 up, such as parts of
    // UTF-8 characters, are kept as they are.
    if (u <= 0x20 || u == 0x7f) {
      pending_space = true;
      continue;
    }
    // A run of breaks becomes one space, and none is written at the start. Trailing breaks vanish
    // because a space is only written before a following character.
    if (pending_space && !out.empty()) out += ' ';
    pending_space = false;
    out += c;
  }
  return out;
}

// Only names, help and possible values are read: never an environment
// variable's name or value, nor a default.
Option option_of(const Arg& arg) {
  Option o;
  // The long spelling comes first, then the short one, e.g. {"--image", "-i"}. An argument with
  // neither name gets no spellings and is dropped by add_command.
  if (!arg.long_name.empty()) o.spellings.push_back("--" + arg.long_name);
  if (arg.short_name != 0) o.spellings.push_back(std::string("-") + arg.short_name);
  o.help = one_line(arg.help);
  o.takes_value = arg.takes_value();
  o.values = arg.possible_values;
  return o;
}

// The automatic `help` sub-command; the name is reserved by the engine.
bool is_help_command(const Command& cmd) {
  // Matched by name alone.
  return cmd.name == "help";
}

// Reads a finalised tree, in which the help and version flags, the inherited
// global options and the `help` sub-commands are explicit.
class ModelBuilder {
 public:
  // Node 0 is always the root, because add_command reserves its slot before visiting any
  // sub-command; every script starts its walk there.
  Model build(const Command& root) {
    add_command(root);
    return std::move(nodes_);
  }

 private:
  std::size_t add_command(const Command& cmd);
  std::size_t add_help_tree(const Command& cmd);

  Model nodes_;
};

std::size_t ModelBuilder::add_command(const Command& cmd) {
  // The slot is reserved before recursion so this command's index is known and lower than its
  // sub-commands'. The node itself is built locally and stored at the end, since the recursive
  // calls grow nodes_ and would invalidate any reference into it.
  const std::size_t index = nodes_.size();
  nodes_.emplace_back();
  Node node;
  // Spellings already claimed by an earlier option of this command.
  std::set<std::string> taken;
  for (const Arg& arg : cmd.args) {
    if (arg.is_positional()) {
      // A hidden positional still takes its place in the count.
      node.positionals.push_back(arg.hidden ? std::vector<std::string>{} : arg.possible_values);
      // Overwritten by each positional, so it ends up holding the last positional's flag.
      node.last_positional_repeats = arg.multiple;
      continue;
    }
    if (arg.hidden) continue;
    Option o = option_of(arg);
    // For example, if an earlier option already owns "-v", a later {"--verbose", "-v"} keeps only
    // "--verbose"; an option left with no spelling is skipped.
    std::erase_if(o.spellings, [&](const std::string& sp) { return taken.contains(sp); });
    if (o.spellings.empty()) continue;
    taken.insert(o.spellings.begin(), o.spellings.end());
    node.options.push_back(std::move(o));
  }
  for (const Command& sub : cmd.subcommands) {
    if (sub.hidden) continue;
    // The `help` sub-command's tree is built from cmd, the command that contains it, so `help`
    // completes the names of its siblings.
    const std::size_t child = is_help_command(sub) ? add_help_tree(cmd) : add_command(sub);
    node.subcommands.push_back({sub.name, one_line(sub.about)});
    node.children.emplace_back(sub.name, child);
    // Aliases lead to the same node as the name but are not added to the offered list.
    for (const std::string& alias : sub.hidden_aliases) node.children.emplace_back(alias, child);
  }
  nodes_[index] = std::move(node);
  return index;
}

// `help` takes the names of the sub-commands below it, to any depth, and
// nothing else.
std::size_t ModelBuilder::add_help_tree(const Command& cmd) {
  // A help node carries sub-commands and children only, with no options or positionals, so after
  // `help org` only names deeper under `org` are offered.
  const std::size_t index = nodes_.size();
  nodes_.emplace_back();
  Node node;
  for (const Command& sub : cmd.subcommands) {
    if (sub.hidden || is_help_command(sub)) continue;
    // The help tree gets nodes of its own, one per visible sub-command at every depth, separate
    // from the real command nodes.
    const std::size_t child = add_help_tree(sub);
    node.subcommands.push_back({sub.name, one_line(sub.about)});
    node.children.emplace_back(sub.name, child);
    for (const std::string& alias : sub.hidden_aliases) node.children.emplace_back(alias, child);
  }
  nodes_[index] = std::move(node);
  return index;
}

// Words that name a child node, grouped by the node they lead to.
std::vector<std::pair<std::size_t, std::vector<std::string>>> children_by_target(const Node& node) {
  // For example, children {("auth",3), ("a",3), ("org",7)} give {(3, {"auth","a"}), (7, {"org"})},
  // in order of first appearance. This lets bash and zsh write one case arm per target node.
  std::vector<std::pair<std::size_t, std::vector<std::string>>> groups;
  for (const auto& [word, child] : node.children) {
    auto it =
        std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == child; });
    if (it == groups.end()) {
      groups.push_back({child, {word}});
    } else {
      it->second.push_back(word);
    }
  }
  return groups;
}

// Every spelling of every value-taking option, in option order.
std::vector<std::string> value_spellings(const Node& node) {
  std::vector<std::string> out;
  for (const Option& o : node.options) {
    if (o.takes_value) out.insert(out.end(), o.spellings.begin(), o.spellings.end());
  }
  return out;
}

// The search resumes after the inserted text, so a replacement containing the pattern is not
// scanned again. For example, ":" → "\\:" in "a:b" gives "a\\:b": the next search starts at index
// 3 and finds nothing.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A name usable inside shell function names.
std::string identifier(std::string_view bin_name) {
  // For example, "my-cli" becomes "my_cli"; a multi-byte UTF-8 character becomes one underscore
  // per byte.
  std::string out;
  for (char c : bin_name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out += ok ? c : '_';
  }
  return out;
}

// ---------------------------------------------------------------------------
// Quoting. Every text from the definition goes through one of these.

// fish single quotes: only \\ and \' are escapes.
std::string fish_quote(std::string_view s) {
  // For example, it's becomes 'it\'s'.
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

// elvish single quotes: a quote is doubled, nothing else is special.
std::string elvish_quote(std::string_view s) {
  // For example, it's becomes 'it''s'.
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// PowerShell single quotes: besides ', the typographic single quotes
// U+2018..U+201B also delimit the string, so each of them is doubled too.
std::string ps_quote(std::string_view s) {
  // For example, it's becomes 'it''s'.
  std::string out = "'";
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\'') {
      out += "''";
      continue;
    }
    // Matches the three bytes of one such character; `i + 2 < s.size()` keeps all three in range.
    if (i + 2 < s.size() && s[i] == '\xE2' && s[i + 1] == '\x80' && s[i + 2] >= '\x98' &&
        s[i + 2] <= '\x9B') {
      const std::string quote(s.substr(i, 3));
      out += quote + quote;
      // Skips the two bytes already copied; the loop's ++i then moves past the third.
      i += 2;
      continue;
    }
    out += s[i];
  }
  return out + "'";
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

template <typename F>
std::vector<std::string> map_strings(const std::vector<std::string>& items, F f) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) out.push_back(f(item));
  return out;
}

// One shell test per position that has values, joined; when the last
// positional repeats, its test stands for every later position too.
// `test(position, repeats, values)` writes one test.
template <typename F>
std::string positional_tests(const Node& node, F test) {
  // For example, positionals {[], ["a","b"]} with the last one repeating give a single test for
  // position "1" with repeats true; the bash writer turns it into `if (( $2 >= 1 ))`.
  std::string tests;
  for (std::size_t p = 0; p < node.positionals.size(); ++p) {
    if (node.positionals[p].empty()) continue;
    const bool repeats = node.last_positional_repeats && p + 1 == node.positionals.size();
    tests += test(std::to_string(p), repeats, node.positionals[p]);
  }
  return tests;
}

// ---------------------------------------------------------------------------
// bash and zsh share the data functions; they differ only in whether a
// candidate carries its description (zsh's _describe form "word:help").

enum class Sh { Bash, Zsh };

// bash gets the bare word. zsh's _describe splits "word:help" at the first unescaped colon, so
// colons in the word are escaped: word "a:b" with help "x" gives sh_quote("a\\:b:x").
std::string sh_candidate(Sh sh, std::string_view word, std::string_view help) {
  if (sh == Sh::Bash) return sh_quote(word);
  std::string entry = replace_all(std::string(word), ":", "\\:");
  if (!help.empty()) entry += ":" + std::string(help);
  return sh_quote(entry);
}

std::string sh_candidates(Sh sh, const std::vector<Candidate>& items) {
  std::vector<std::string> quoted;
  for (const Candidate& c : items) quoted.push_back(sh_candidate(sh, c.word, c.help));
  return join(quoted, " ");
}

std::string sh_value_candidates(Sh sh, const std::vector<std::string>& values) {
  return join(map_strings(values, [&](const std::string& v) { return sh_candidate(sh, v, ""); }),
              " ");
}

// Writes six functions named from f: _child, _takes_value, _option_values, _options, _subcommands
// and _positional_values. Each is a case on "node:word" or on the node alone. They set the calling
// function's local `node` or append to its local `cands`, which works because bash and zsh let
// called functions see their caller's locals.
std::string sh_data_functions(const Model& model, const std::string& f, Sh sh) {
  std::string s;
  // For example, key(3, "--image") quotes "3:--image", which is matched against "$1:$2". A
  // spelling therefore matches only at its own node.
  const auto key = [](std::size_t node, std::string_view word) {
    return sh_quote(std::to_string(node) + ":" + std::string(word));
  };

  // A matching arm assigns the node and succeeds; an unknown word falls to `*) return 1`, and the
  // walk then counts it as a positional.
  s += f + "_child() {\n    case \"$1:$2\" in\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    for (const auto& [child, words] : children_by_target(model[i])) {
      s += "        " +
           join(map_strings(words, [&](const std::string& w) { return key(i, w); }), "|") +
           ") node=" + std::to_string(child) + " ;;\n";
    }
  }
  s += "        *) return 1 ;;\n    esac\n}\n\n";

  // Succeeds when the spelling takes a value at that node; any other pair falls out of the case to
  // `return 1`.
  s += f + "_takes_value() {\n    case \"$1:$2\" in\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    const std::vector<std::string> spellings = value_spellings(model[i]);
    if (spellings.empty()) continue;
    s += "        " +
         join(map_strings(spellings, [&](const std::string& w) { return key(i, w); }), "|") +
         ") return 0 ;;\n";
  }
  s += "    esac\n    return 1\n}\n\n";

  // Only options with fixed values get an arm. A free option adds nothing, which leaves the main
  // function with no candidates: bash then falls back to its default completion, and zsh calls
  // _default.
  s += f + "_option_values() {\n    case \"$1:$2\" in\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    for (const Option& o : model[i].options) {
      if (!o.takes_value || o.values.empty()) continue;
      s += "        " +
           join(map_strings(o.spellings, [&](const std::string& w) { return key(i, w); }), "|") +
           ") cands+=(" + sh_value_candidates(sh, o.values) + ") ;;\n";
    }
  }
  s += "    esac\n}\n\n";

  // Each spelling is its own candidate, carrying the option's help.
  s += f + "_options() {\n    case \"$1\" in\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    std::vector<Candidate> items;
    for (const Option& o : model[i].options) {
      for (const std::string& sp : o.spellings) items.push_back({sp, o.help});
    }
    if (items.empty()) continue;
    s += "        " + std::to_string(i) + ") cands+=(" + sh_candidates(sh, items) + ") ;;\n";
  }
  s += "    esac\n}\n\n";

  s += f + "_subcommands() {\n    case \"$1\" in\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (model[i].subcommands.empty()) continue;
    s += "        " + std::to_string(i) + ") cands+=(" + sh_candidates(sh, model[i].subcommands) +
         ") ;;\n";
  }
  s += "    esac\n}\n\n";

  // For example, node 4 with values at position 0 gets the arm `4)` holding `if (( $2 == 0 ));
  // then cands+=(...); fi`.
  s += f + "_positional_values() {\n    case \"$1\" in\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    std::string arm = positional_tests(
        model[i], [&](const std::string& p, bool repeats, const std::vector<std::string>& values) {
          return "            if (( $2 " + std::string(repeats ? ">=" : "==") + " " + p +
                 " )); then cands+=(" + sh_value_candidates(sh, values) + "); fi\n";
        });
    if (arm.empty()) continue;
    s += "        " + std::to_string(i) + ")\n" + arm + "            ;;\n";
  }
  s += "    esac\n}\n\n";
  return s;
}

// The walk starts after the command name at node 0. After `--`, option and sub-command handling
// stop. A `-` word that takes a value skips the next word when it does not start with `-`, or
// skips the `=` and the value that bash splits off. A child word moves to its node and resets
// npos, and anything else counts as a positional. Then a value-taking previous word gets its
// values, a `-` word gets options, and otherwise sub-commands and positional values are offered.
// Candidates are filtered by prefix, and with none left `-o default` hands over to readline's
// filename completion.
constexpr std::string_view kBashMain = R"(@F@() {
    local cur="${COMP_WORDS[COMP_CWORD]}" prev="" w
    local -i node=0 npos=0 ddash=0 i
    local -a cands=()
    # Walk the words before the cursor to the current command. COMP_WORDS
    # splits "--opt=value" into "--opt" "=" "value".
    for (( i = 1; i < COMP_CWORD; i++ )); do
        w="${COMP_WORDS[i]}"
        if (( ! ddash )) && [[ $w == -- ]]; then
            ddash=1
        elif (( ! ddash )) && [[ $w == -?* ]]; then
            if (( i + 1 < COMP_CWORD )) && @F@_takes_value "$node" "$w"; then
                if [[ ${COMP_WORDS[i+1]} == = ]]; then
                    (( i += 1 ))
                    if (( i + 1 < COMP_CWORD )); then (( i += 1 )); fi
                elif [[ ${COMP_WORDS[i+1]} != -* ]]; then
                    (( i += 1 ))
                fi
            fi
        elif (( ! ddash )) && @F@_child "$node" "$w"; then
            npos=0
        else
            npos+=1
        fi
    done
    if (( COMP_CWORD > 1 )); then prev="${COMP_WORDS[COMP_CWORD-1]}"; fi
    if [[ $cur == = ]]; then
        cur=""
    elif [[ $prev == = ]] && (( COMP_CWORD > 2 )); then
        prev="${COMP_WORDS[COMP_CWORD-2]}"
    fi

    if (( ! ddash )) && [[ $cur != -* ]] && @F@_takes_value "$node" "$prev"; then
        @F@_option_values "$node" "$prev"
    elif (( ! ddash )) && [[ $cur == -* ]]; then
        @F@_options "$node"
    else
        if (( ! ddash )); then @F@_subcommands "$node"; fi
        @F@_positional_values "$node" "$npos"
    fi
    COMPREPLY=()
    for w in "${cands[@]}"; do
        if [[ $w == "$cur"* ]]; then COMPREPLY+=("$w"); fi
    done
    return 0
}

complete -F @F@ -o bashdefault -o default @BIN@
)";

// No `emulate -L zsh` here: the completion system runs its functions under
// its own options, which _describe relies on.
constexpr std::string_view kZshMain = R"(@F@() {
    local cur="${(Q)words[CURRENT]}" prev="" w opt
    integer node=0 npos=0 ddash=0 i
    local -a cands subs
    # Walk the words before the cursor to the current command.
    for (( i = 2; i < CURRENT; i++ )); do
        w="${(Q)words[i]}"
        if (( ! ddash )) && [[ $w == -- ]]; then
            ddash=1
        elif (( ! ddash )) && [[ $w == -?* ]]; then
            if (( i + 1 < CURRENT )) && [[ ${(Q)words[i+1]} != -* ]] && @F@_takes_value $node "$w"; then
                (( i += 1 ))
            fi
        elif (( ! ddash )) && @F@_child $node "$w"; then
            npos=0
        else
            (( npos += 1 ))
        fi
    done
    if (( CURRENT > 2 )); then prev="${(Q)words[CURRENT-1]}"; fi

    if (( ! ddash )) && [[ $cur == --*=* ]] && @F@_takes_value $node "${cur%%=*}"; then
        @F@_option_values $node "${cur%%=*}"
        compset -P '*='
        if (( $#cands )); then _describe -t values 'value' cands; else _default; fi
        return
    fi
    if (( ! ddash )) && [[ $cur != -* ]] && @F@_takes_value $node "$prev"; then
        @F@_option_values $node "$prev"
        if (( $#cands )); then _describe -t values 'value' cands; else _default; fi
        return
    fi
    if (( ! ddash )) && [[ $cur == -* ]]; then
        @F@_options $node
        _describe -t options 'option' cands
        return
    fi
    if (( ! ddash )); then @F@_subcommands $node; fi
    subs=("${cands[@]}")
    cands=()
    @F@_positional_values $node $npos
    if (( ! $#subs && ! $#cands )); then
        _default
        return
    fi
    integer ret=1
    if (( $#subs )) && _describe -t commands 'command' subs; then ret=0; fi
    if (( $#cands )) && _describe -t values 'value' cands; then ret=0; fi
    return ret
}

if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
    @F@ "$@"
else
    compdef @F@ @BIN@
fi
)";

// For example, bin "my-cli" gives the main function `_my_cli` and the data functions
// `_my_cli_child` and so on. The header passes the name through one_line so it cannot end the
// comment line early.
std::string bash_script(const Model& model, std::string_view bin_name) {
  const std::string f = "_" + identifier(bin_name);
  std::string s = "# bash completion for " + one_line(bin_name) + "\n\n";
  s += sh_data_functions(model, f, Sh::Bash);
  s += replace_all(replace_all(std::string(kBashMain), "@F@", f), "@BIN@", sh_quote(bin_name));
  return s;
}

// The `#compdef` first line lets zsh autoload the file as the completion for the binary. The zsh
// main reads the 1-based `words` up to CURRENT, unquoting each with (Q). It completes
// `--opt=value` within the current word via compset, groups candidates with _describe, and falls
// back to _default when nothing is found.
std::string zsh_script(const Model& model, std::string_view bin_name) {
  const std::string f = "_" + identifier(bin_name);
  std::string s = "#compdef " + one_line(bin_name) + "\n\n";
  s += sh_data_functions(model, f, Sh::Zsh);
  s += replace_all(replace_all(std::string(kZshMain), "@F@", f), "@BIN@", sh_quote(bin_name));
  return s;
}

// ---------------------------------------------------------------------------
// fish: one function computes every candidate ("word<TAB>help" lines).

std::string fish_printf(std::string_view word, std::string_view help, std::string_view indent) {
  // fish reads each printed line as a candidate, with the text after a tab as its description;
  // without help only the word is printed.
  if (help.empty()) return std::string(indent) + "printf '%s\\n' " + fish_quote(word) + "\n";
  return std::string(indent) + "printf '%s\\t%s\\n' " + fish_quote(word) + " " + fish_quote(help) +
         "\n";
}

// Writes the same six functions as the bash and zsh writer, in fish syntax. Because fish functions
// cannot set their caller's locals, results are printed instead: _child echoes the child's node
// number, and the rest print candidate lines.
std::string fish_data_functions(const Model& model, const std::string& f) {
  std::string s;
  s += "function " + f + "_child\n    switch $argv[1]\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    const Node& node = model[i];
    if (node.children.empty()) continue;
    std::vector<std::string> words, ids;
    for (const auto& [word, child] : node.children) {
      words.push_back(fish_quote(word));
      ids.push_back(std::to_string(child));
    }
    s += "        case " + std::to_string(i) + "\n";
    s += "            set -l words " + join(words, " ") + "\n";
    s += "            set -l ids " + join(ids, " ") + "\n";
    // `contains -i` prints the 1-based position of the word in `words`, and the id at the same
    // position in `ids` is echoed.
    s += "            if set -l k (contains -i -- $argv[2] $words)\n";
    s += "                echo $ids[$k]\n                return 0\n            end\n";
  }
  s += "    end\n    return 1\nend\n\n";

  s += "function " + f + "_takes_value\n    switch $argv[1]\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    const std::vector<std::string> spellings = value_spellings(model[i]);
    if (spellings.empty()) continue;
    // A bare `return` passes on the status of `contains`.
    s += "        case " + std::to_string(i) + "\n            contains -- $argv[2] " +
         join(map_strings(spellings, fish_quote), " ") + "\n            return\n";
  }
  s += "    end\n    return 1\nend\n\n";

  s += "function " + f + "_option_values\n    switch $argv[1]\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    std::string arm;
    for (const Option& o : model[i].options) {
      if (!o.takes_value || o.values.empty()) continue;
      arm += "            if contains -- $argv[2] " +
             join(map_strings(o.spellings, fish_quote), " ") + "\n                printf '%s\\n' " +
             join(map_strings(o.values, fish_quote), " ") + "\n            end\n";
    }
    if (!arm.empty()) s += "        case " + std::to_string(i) + "\n" + arm;
  }
  s += "    end\nend\n\n";

  s += "function " + f + "_options\n    switch $argv[1]\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (model[i].options.empty()) continue;
    s += "        case " + std::to_string(i) + "\n";
    for (const Option& o : model[i].options) {
      for (const std::string& sp : o.spellings) s += fish_printf(sp, o.help, "            ");
    }
  }
  s += "    end\nend\n\n";

  s += "function " + f + "_subcommands\n    switch $argv[1]\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    if (model[i].subcommands.empty()) continue;
    s += "        case " + std::to_string(i) + "\n";
    for (const Candidate& c : model[i].subcommands)
      s += fish_printf(c.word, c.help, "            ");
  }
  s += "    end\nend\n\n";

  s += "function " + f + "_positional_values\n    switch $argv[1]\n";
  for (std::size_t i = 0; i < model.size(); ++i) {
    std::string arm = positional_tests(
        model[i], [](const std::string& p, bool repeats, const std::vector<std::string>& values) {
          return "            if test $argv[2] " + std::string(repeats ? "-ge" : "-eq") + " " + p +
                 "\n                printf '%s\\n' " + join(map_strings(values, fish_quote), " ") +
                 "\n            end\n";
        });
    if (!arm.empty()) s += "        case " + std::to_string(i) + "\n" + arm;
  }
  s += "    end\nend\n\n";
  return s;
}

// fish keeps `--opt=value` as one token, so the current token is split at the first `=` and each
// value is offered back with its `opt=` prefix. The walk starts at token 2 of fish's 1-based list,
// skipping the command name, and the id printed by _child becomes the new node. Because `complete
// -f` turns fish's own file completion off, path completion is called explicitly whenever no
// candidate is found. `complete -e` first removes any earlier completions for the binary.
constexpr std::string_view kFishMain = R"(function @F@_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l n (count $tokens)
    set -l node 0
    set -l npos 0
    set -l ddash 0
    set -l child
    set -l i 2
    # Walk the words before the cursor to the current command.
    while test $i -le $n
        set -l w $tokens[$i]
        if test $ddash = 0; and test "$w" = "--"
            set ddash 1
        else if test $ddash = 0; and string match -q -- '-?*' "$w"
            if test $i -lt $n
                set -l next $tokens[(math $i + 1)]
                if not string match -q -- '-*' "$next"; and @F@_takes_value $node "$w"
                    set i (math $i + 1)
                end
            end
        else if test $ddash = 0; and set child (@F@_child $node "$w")
            set node $child
            set npos 0
        else
            set npos (math $npos + 1)
        end
        set i (math $i + 1)
    end
    set -l prev
    if test $n -ge 2
        set prev $tokens[$n]
    end

    if test $ddash = 0; and string match -q -- '--*=*' "$cur"
        set -l opt (string split -m 1 -- = "$cur")[1]
        if @F@_takes_value $node "$opt"
            for v in (@F@_option_values $node "$opt")
                printf '%s=%s\n' "$opt" "$v"
            end
            return
        end
    end
    if test $ddash = 0; and not string match -q -- '-*' "$cur"; and test -n "$prev"; and @F@_takes_value $node "$prev"
        set -l vals (@F@_option_values $node "$prev")
        if test (count $vals) -gt 0
            printf '%s\n' $vals
        else
            __fish_complete_path "$cur"
        end
        return
    end
    if test $ddash = 0; and string match -q -- '-*' "$cur"
        @F@_options $node
        return
    end
    set -l out
    if test $ddash = 0
        set out (@F@_subcommands $node)
    end
    set -a out (@F@_positional_values $node $npos)
    if test (count $out) -gt 0
        printf '%s\n' $out
    else
        __fish_complete_path "$cur"
    end
end

complete -c @BIN@ -e
complete -c @BIN@ -f -a '(@F@_complete)'
)";

// fish functions get a double underscore, e.g. `__my_cli_complete`.
std::string fish_script(const Model& model, std::string_view bin_name) {
  const std::string f = "__" + identifier(bin_name);
  std::string s = "# fish completion for " + one_line(bin_name) + "\n\n";
  s += fish_data_functions(model, f);
  s += replace_all(replace_all(std::string(kFishMain), "@F@", f), "@BIN@", fish_quote(bin_name));
  return s;
}

// ---------------------------------------------------------------------------
// elvish: the model is one list of maps inside the completer.

std::string elvish_list(const std::vector<std::string>& items) {
  return "[" + join(map_strings(items, elvish_quote), " ") + "]";
}

std::string elvish_pairs(const std::vector<Candidate>& items) {
  std::vector<std::string> pairs;
  for (const Candidate& c : items) {
    pairs.push_back("[" + elvish_quote(c.word) + " " + elvish_quote(c.help) + "]");
  }
  return "[" + join(pairs, " ") + "]";
}

// Writes one node as an elvish map. `children` maps each word to a node number. `values` maps
// every spelling of a value-taking option to its values, with an empty list meaning free, which
// the main script answers with filename completion. `positionals` is a list of value lists, and
// `repeat` is a boolean.
std::string elvish_node(const Node& node) {
  std::vector<std::string> children;
  for (const auto& [word, child] : node.children) {
    children.push_back("&" + elvish_quote(word) + "=" + std::to_string(child));
  }
  std::vector<Candidate> options;
  std::vector<std::string> values;
  for (const Option& o : node.options) {
    for (const std::string& sp : o.spellings) {
      options.push_back({sp, o.help});
      if (o.takes_value) values.push_back("&" + elvish_quote(sp) + "=" + elvish_list(o.values));
    }
  }
  std::vector<std::string> positionals;
  for (const auto& p : node.positionals) positionals.push_back(elvish_list(p));

  std::string s = "        [";
  // An empty map must be written "[&]", since "[]" is an empty list in elvish and has-key would
  // not apply to it.
  s += "&children=" + (children.empty() ? "[&]" : "[" + join(children, " ") + "]");
  s += " &subs=" + elvish_pairs(node.subcommands);
  s += " &options=" + elvish_pairs(options);
  s += " &values=" + (values.empty() ? "[&]" : "[" + join(values, " ") + "]");
  s += " &positionals=[" + join(positionals, " ") + "]";
  s += std::string(" &repeat=") + (node.last_positional_repeats ? "$true" : "$false");
  return s + "]\n";
}

// `$words` runs up to the cursor and ends with the word being completed, so the walk covers
// indexes 1 to n-2. Once npos passes the last position, a repeating last positional keeps offering
// its values, because k is clamped to the last index. A value-taking option with no values, or a
// position with neither sub-commands nor values, falls back to filename completion. `emit` keeps
// only words starting with cur and displays help as "word -- help".
constexpr std::string_view kElvishMain = R"(use str

set edit:completion:arg-completer[@BIN@] = {|@words|
    var nodes = [
@NODES@    ]
    var n = (count $words)
    var cur = ''
    if (> $n 1) {
        set cur = $words[-1]
    }
    var node = 0
    var npos = (num 0)
    var ddash = $false
    # Walk the words before the cursor to the current command.
    var i = (num 1)
    while (< $i (- $n 1)) {
        var w = $words[$i]
        var nd = $nodes[$node]
        if (and (not $ddash) (eq $w '--')) {
            set ddash = $true
        } elif (and (not $ddash) (str:has-prefix $w '-') (not (eq $w '-'))) {
            if (and (< (+ $i 1) (- $n 1)) (not (str:has-prefix $words[(+ $i 1)] '-')) (has-key $nd[values] $w)) {
                set i = (+ $i 1)
            }
        } elif (and (not $ddash) (has-key $nd[children] $w)) {
            set node = $nd[children][$w]
            set npos = (num 0)
        } else {
            set npos = (+ $npos 1)
        }
        set i = (+ $i 1)
    }
    var nd = $nodes[$node]
    var prev = ''
    if (> $n 2) {
        set prev = $words[-2]
    }
    var emit = {|word help|
        if (str:has-prefix $word $cur) {
            if (eq $help '') {
                edit:complex-candidate $word
            } else {
                edit:complex-candidate $word &display=$word' -- '$help
            }
        }
    }
    var opt = ''
    if (and (not $ddash) (str:has-prefix $cur '--') (str:contains $cur '=')) {
        set opt = (str:split &max=2 '=' $cur | take 1)
    }
    if (has-key $nd[values] $opt) {
        for v $nd[values][$opt] {
            $emit $opt'='$v ''
        }
    } elif (and (not $ddash) (not (str:has-prefix $cur '-')) (has-key $nd[values] $prev)) {
        var vals = $nd[values][$prev]
        if (> (count $vals) 0) {
            for v $vals {
                $emit $v ''
            }
        } else {
            edit:complete-filename $cur
        }
    } elif (and (not $ddash) (str:has-prefix $cur '-')) {
        for o $nd[options] {
            $emit $o[0] $o[1]
        }
    } else {
        var pos = $nd[positionals]
        var k = $npos
        if (and $nd[repeat] (>= $k (count $pos))) {
            set k = (- (count $pos) 1)
        }
        var vals = []
        if (< $k (count $pos)) {
            set vals = $pos[$k]
        }
        var subs = $nd[subs]
        if $ddash {
            set subs = []
        }
        if (and (== (count $subs) 0) (== (count $vals) 0)) {
            edit:complete-filename $cur
        } else {
            for s $subs {
                $emit $s[0] $s[1]
            }
            for v $vals {
                $emit $v ''
            }
        }
    }
}
)";

// Nodes are written in model order, so `$nodes[$node]` in the script is the node with that index.
std::string elvish_script(const Model& model, std::string_view bin_name) {
  std::string nodes;
  for (const Node& node : model) nodes += elvish_node(node);
  std::string s = "# elvish completion for " + one_line(bin_name) + "\n\n";
  s += replace_all(replace_all(std::string(kElvishMain), "@NODES@", nodes), "@BIN@",
                   elvish_quote(bin_name));
  return s;
}

// ---------------------------------------------------------------------------
// PowerShell: flat string arrays walked in pairs. Hashtables would compare
// keys case-insensitively, and `-o` must not match `-O`.

std::string ps_array(const std::vector<std::string>& quoted) {
  return "@(" + join(quoted, ", ") + ")";
}

// Writes one node as a hashtable of flat arrays read two items at a time. Children hold word and
// node-number pairs, Subs and Options hold word and help pairs, OptionValues hold spelling and
// value pairs, and Positionals hold position and value pairs. TakesValue lists the spellings that
// take a value.
std::string ps_node(const Node& node) {
  std::vector<std::string> children, subs, options, takes_value, option_values, positionals;
  for (const auto& [word, child] : node.children) {
    children.push_back(ps_quote(word));
    children.push_back(std::to_string(child));
  }
  for (const Candidate& c : node.subcommands) {
    subs.push_back(ps_quote(c.word));
    subs.push_back(ps_quote(c.help));
  }
  for (const Option& o : node.options) {
    for (const std::string& sp : o.spellings) {
      options.push_back(ps_quote(sp));
      options.push_back(ps_quote(o.help));
      if (!o.takes_value) continue;
      takes_value.push_back(ps_quote(sp));
      for (const std::string& v : o.values) {
        option_values.push_back(ps_quote(sp));
        option_values.push_back(ps_quote(v));
      }
    }
  }
  for (std::size_t p = 0; p < node.positionals.size(); ++p) {
    for (const std::string& v : node.positionals[p]) {
      positionals.push_back(std::to_string(p));
      positionals.push_back(ps_quote(v));
    }
  }
  // For example, three positionals with the last repeating give Repeat = 2, and the script offers
  // position 2's values for any npos above 2; otherwise Repeat is -1, which no position matches.
  const long repeat = node.last_positional_repeats && !node.positionals.empty()
                          ? static_cast<long>(node.positionals.size()) - 1
                          : -1;
  std::string s = "        @{\n";
  s += "            Children = " + ps_array(children) + "\n";
  s += "            Subs = " + ps_array(subs) + "\n";
  s += "            Options = " + ps_array(options) + "\n";
  s += "            TakesValue = " + ps_array(takes_value) + "\n";
  s += "            OptionValues = " + ps_array(option_values) + "\n";
  s += "            Positionals = " + ps_array(positionals) + "\n";
  s += "            Repeat = " + std::to_string(repeat) + "\n";
  return s + "        }\n";
}

// Words are the command elements ending at or before the cursor. When the word being completed is
// not empty it is among them and is dropped, so the walk, starting after the command name, sees
// only finished words. Every comparison uses -ceq, -ccontains or an ordinal StartsWith, so
// matching is case-sensitive. Options are emitted as ParameterName results, everything else as
// ParameterValue, with the word itself as the tooltip when there is no help.
constexpr std::string_view kPowershellMain =
    R"(Register-ArgumentCompleter -Native -CommandName @BIN@ -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)

    $nodes = @(
@NODES@    )

    $words = @()
    foreach ($element in $commandAst.CommandElements) {
        if ($element.Extent.EndOffset -gt $cursorPosition) { break }
        $words += $element.ToString()
    }
    $cur = [string]$wordToComplete
    if ($cur -ne '' -and $words.Count -gt 1) {
        $words = @($words[0..($words.Count - 2)])
    }

    # Walk the words before the cursor to the current command.
    $node = 0
    $npos = 0
    $ddash = $false
    for ($i = 1; $i -lt $words.Count; $i++) {
        $w = [string]$words[$i]
        $nd = $nodes[$node]
        if (-not $ddash -and $w -ceq '--') {
            $ddash = $true
        } elseif (-not $ddash -and $w.Length -gt 1 -and $w.StartsWith('-')) {
            if (($i + 1 -lt $words.Count) -and -not ([string]$words[$i + 1]).StartsWith('-') -and ($nd.TakesValue -ccontains $w)) {
                $i++
            }
        } else {
            $child = $null
            if (-not $ddash) {
                for ($k = 0; $k -lt $nd.Children.Count; $k += 2) {
                    if ($nd.Children[$k] -ceq $w) { $child = $nd.Children[$k + 1]; break }
                }
            }
            if ($null -ne $child) { $node = $child; $npos = 0 } else { $npos++ }
        }
    }
    $nd = $nodes[$node]
    $prev = ''
    if ($words.Count -gt 1) { $prev = [string]$words[$words.Count - 1] }

    $emit = {
        param([string]$text, [string]$tip, [string]$kind)
        if ($text.StartsWith($cur, [System.StringComparison]::Ordinal)) {
            if ($tip -eq '') { $tip = $text }
            [System.Management.Automation.CompletionResult]::new($text, $text, $kind, $tip)
        }
    }

    if (-not $ddash -and $cur.StartsWith('--') -and $cur.Contains('=')) {
        $opt = $cur.Substring(0, $cur.IndexOf('='))
        if ($nd.TakesValue -ccontains $opt) {
            for ($k = 0; $k -lt $nd.OptionValues.Count; $k += 2) {
                if ($nd.OptionValues[$k] -ceq $opt) { & $emit ($opt + '=' + $nd.OptionValues[$k + 1]) '' 'ParameterValue' }
            }
            return
        }
    }
    if (-not $ddash -and -not $cur.StartsWith('-') -and ($nd.TakesValue -ccontains $prev)) {
        for ($k = 0; $k -lt $nd.OptionValues.Count; $k += 2) {
            if ($nd.OptionValues[$k] -ceq $prev) { & $emit $nd.OptionValues[$k + 1] '' 'ParameterValue' }
        }
        return
    }
    if (-not $ddash -and $cur.StartsWith('-')) {
        for ($k = 0; $k -lt $nd.Options.Count; $k += 2) {
            & $emit $nd.Options[$k] $nd.Options[$k + 1] 'ParameterName'
        }
        return
    }
    if (-not $ddash) {
        for ($k = 0; $k -lt $nd.Subs.Count; $k += 2) {
            & $emit $nd.Subs[$k] $nd.Subs[$k + 1] 'ParameterValue'
        }
    }
    for ($k = 0; $k -lt $nd.Positionals.Count; $k += 2) {
        $index = $nd.Positionals[$k]
        if ($index -eq $npos -or ($index -eq $nd.Repeat -and $npos -gt $index)) {
            & $emit $nd.Positionals[$k + 1] '' 'ParameterValue'
        }
    }
}
)";

// The node tables are written in model order, so `$nodes[$node]` is the node with that index.
std::string powershell_script(const Model& model, std::string_view bin_name) {
  std::string nodes;
  for (std::size_t i = 0; i < model.size(); ++i) {
    nodes += ps_node(model[i]);
  }
  std::string s = "# PowerShell completion for " + one_line(bin_name) + "\n\n";
  s += replace_all(replace_all(std::string(kPowershellMain), "@NODES@", nodes), "@BIN@",
                   ps_quote(bin_name));
  return s;
}

}  // namespace

std::string generate_completion(const Command& root, std::string_view bin_name, Shell shell) {
  // The model is rebuilt from the finalised root on every call and shared by whichever script is
  // chosen.
  const Model model = ModelBuilder().build(finalized(root));
  switch (shell) {
    case Shell::Bash:
      return bash_script(model, bin_name);
    case Shell::Elvish:
      return elvish_script(model, bin_name);
    case Shell::Fish:
      return fish_script(model, bin_name);
    case Shell::Powershell:
      return powershell_script(model, bin_name);
    case Shell::Zsh:
      return zsh_script(model, bin_name);
  }
  // Reached only when shell holds a value outside the five enumerators; the result is then an
  // empty script.
  return {};
}

}  // namespace quorvanta::cli
