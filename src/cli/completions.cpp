/*
 * Turns the command tree into a tab-completion script for bash, zsh, fish, elvish or PowerShell.
 * flatten walks the tree depth-first into a flat list of Nodes, each keyed by a path that joins
 * the program name and the subcommand names with "__". A Node holds the words that lead to child
 * nodes, its flags with their value kind and choices, and the words to offer. Each shell writer
 * emits that list as lookup tables (case arms, switch blocks, maps or dictionaries) plus one fixed
 * walker. The walker re-reads the typed words, follows child words to the current node, skips flag
 * values and stops after `--`, then offers value choices, flags or words. run_completions builds a
 * fresh tree and writes the script for `kestrune` to stdout.
 */
#include "cli/completions.h"

#include <cctype>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/process.h"
#include "types/error.h"

namespace kestrune::cli {

namespace {

// ---- the tree as completion data ----

enum class FlagKind {
  // The numeric values become exit statuses: the generated bash, zsh and fish flag_kind functions
  // return static_cast<int>(kind), and the walkers test for 0 and 2. Those functions return 1 for
  // any flag they don't list, so a Switch needs no entry and lands on the same status as an
  // unknown flag.
  Switch = 1,         // takes no value
  Value = 0,          // takes the next word
  OptionalValue = 2,  // takes the next word unless it starts with '-'
};

// One flag as offered at one node. The name carries its dashes, and choices is empty when the
// value is free text; the walkers then fall back to file names.
struct Flag {
  std::string name;  // "--config", "-h"
  std::string help;
  FlagKind kind = FlagKind::Switch;
  std::vector<std::string> choices;
};

struct Word {
  std::string text;
  std::string help;
};

// The path is the only key the generated scripts use: the walker's `cmd` variable holds a path,
// and every table is indexed by a path or by "path word". children may hold several words for one
// child path, because aliases and hidden subcommands route as well. words are only what gets
// offered, so a hidden subcommand appears in children but not in words.
struct Node {
  std::string path;                                         // "kestrune__provider__register"
  std::vector<std::pair<std::string, std::string>> children;  // word typed -> child path
  std::vector<Word> words;                                  // offered when not completing a flag
  std::vector<Flag> flags;
};

// The first line of a help text with its runs of blanks folded: candidate
// descriptions are one line.
std::string one_line(std::string_view text) {
  // Keeps the text before the first newline, drops leading and trailing blanks and folds inner
  // runs into one space. A blank only sets `blank` once `out` is non-empty, and a pending blank is
  // only written before a following character. So "  Run  the\tserver \nmore" gives "Run the
  // server".
  text = text.substr(0, text.find('\n'));
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// An option whose missing_value() is set becomes OptionalValue. The walkers then treat the next
// word as its value only when that word doesn't start with '-'.
FlagKind kind_of(const Arg& a) {
  if (a.kind() == ArgKind::Switch) return FlagKind::Switch;
  if (a.missing_value()) return FlagKind::OptionalValue;
  return FlagKind::Value;
}

// The help is cut to one line because every shell shows a candidate's description on a single
// line. The choice names become the candidates offered after the flag.
Flag flag_of(const Arg& a) { return Flag{a.flag_name(), one_line(a.help_text()), kind_of(a), a.choice_names()}; }

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// globals_above holds the global args of every ancestor. A node lists them as its own flags, so
// `kestrune serve --config <TAB>` finds the root's --config under the key "kestrune__serve
// --config".
void flatten(const Command& cmd, const std::string& path, const std::vector<const Arg*>& globals_above,
             std::vector<Node>& out) {
  Node node;
  node.path = path;

  // The list is copied rather than extended in place. Each call passes its descendants the
  // ancestors' globals plus its own, and its siblings never see them.
  std::vector<const Arg*> globals = globals_above;
  for (const auto& a : cmd.args()) {
    // A positional argument adds no flag. Only its fixed choices become words, so a free
    // positional offers nothing and the shells fall back to file names.
    if (a.is_positional()) {
      for (const auto& choice : a.choice_names()) node.words.push_back({choice, {}});
      continue;
    }
    node.flags.push_back(flag_of(a));
  }
  // A command's own flag hides a global of the same name from above.
  for (const Arg* g : globals_above) {
    bool shadowed = false;
    for (const auto& f : node.flags) shadowed = shadowed || f.name == g->flag_name();
    if (!shadowed) node.flags.push_back(flag_of(*g));
  }
  // A command's own globals already sit among its flags from the first loop. They are added to
  // `globals` only for the recursive calls below.
  for (const auto& a : cmd.args()) {
    if (a.is_global()) globals.push_back(&a);
  }
  // Every node gets -h/--help, whatever its args.
  node.flags.push_back({"-h", "Print help", FlagKind::Switch, {}});
  node.flags.push_back({"--help", "Print help", FlagKind::Switch, {}});
  // -V/--version are added only where the command carries version text. Among the builders shown,
  // only the root sets one.
  if (!cmd.version_text().empty()) {
    node.flags.push_back({"-V", "Print version", FlagKind::Switch, {}});
    node.flags.push_back({"--version", "Print version", FlagKind::Switch, {}});
  }

  std::vector<Word> visible;
  // Each child path is the parent path plus "__" plus the canonical name. Every alias maps to that
  // same path, so an alias typed on the command line walks into the canonical subtree rather than
  // a copy of it.
  for (const auto& sub : cmd.subcommands()) {
    const std::string child = path + "__" + sub.name();
    node.children.emplace_back(sub.name(), child);
    for (const auto& alias : sub.aliases()) node.children.emplace_back(alias.name, child);
    // A hidden subcommand stays routable through children, but it adds no words and no `help`
    // candidate.
    if (sub.is_hidden()) continue;
    visible.push_back({sub.name(), one_line(sub.about_text())});
    for (const auto& alias : sub.aliases()) {
      if (alias.visible) visible.push_back({alias.name, one_line(sub.about_text())});
    }
  }
  // A node with subcommands also accepts the word `help`, which leads to its own "path__help"
  // node. Visible names come first, then `help`.
  if (!cmd.subcommands().empty()) {
    node.words.insert(node.words.end(), visible.begin(), visible.end());
    node.words.push_back({"help", std::string(kHelpAbout)});
    node.children.emplace_back("help", path + "__help");
  }
  out.push_back(std::move(node));

  // The help node has no flags and no children. After `kestrune help serve` the walker stays on it
  // and keeps offering the visible names.
  if (!cmd.subcommands().empty()) {
    // `help <TAB>` offers the names it can show the help of.
    Node help;
    help.path = path + "__help";
    help.words = visible;
    out.push_back(std::move(help));
  }
  // Pre-order: a parent's node and its help node come before any child's nodes. The order only
  // affects the order of entries in the generated tables.
  for (const auto& sub : cmd.subcommands()) flatten(sub, path + "__" + sub.name(), globals, out);
}

// Identifier-safe form of the program name for function names.
std::string ident(std::string_view bin) {
  // Any byte that isn't alphanumeric becomes '_', so "kestrune" stays "kestrune" and "my-app"
  // becomes "my_app". The result is used for generated function names.
  std::string s;
  for (char c : bin) s += (std::isalnum(static_cast<unsigned char>(c)) != 0) ? c : '_';
  return s;
}

// Copies the text between matches and writes `to` in place of each match. The search resumes after
// the match, so a `to` that contains `from` is never matched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(from, start);
    if (pos == std::string_view::npos) {
      out.append(text.substr(start));
      return out;
    }
    out.append(text.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
}

// Quoting per shell. Names, flags and paths are plain ASCII words; only help
// texts need more than single quotes.
std::string sh_single(std::string_view s) { return "'" + replace_all(s, "'", "'\\''") + "'"; }
// Backslashes are doubled first. Escaping quotes first would leave a backslash that the second
// pass would double, breaking the escape.
std::string fish_single(std::string_view s) {
  return "'" + replace_all(replace_all(s, "\\", "\\\\"), "'", "\\'") + "'";
}
// Elvish single-quoted strings escape a quote by doubling it: "it's" becomes 'it''s'.
std::string elvish_single(std::string_view s) { return "'" + replace_all(s, "'", "''") + "'"; }
// PowerShell also ends single-quoted strings at the typographic single
// quotes; doubling any of them keeps it literal.
std::string pwsh_single(std::string_view s) {
  // The sequence E2 80 98 comes out as E2 80 98 E2 80 98: E2 is written by the general append,
  // then the two trailing bytes, then all three again. `i += 2` skips the bytes already copied.
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\'') out += '\'';
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (static_cast<unsigned char>(s[i]) == 0xE2 && i + 2 < s.size() &&
        static_cast<unsigned char>(s[i + 1]) == 0x80 && static_cast<unsigned char>(s[i + 2]) >= 0x98 &&
        static_cast<unsigned char>(s[i + 2]) <= 0x9B) {
      out.append(s.substr(i + 1, 2));
      out.append(s.substr(i, 3));
      i += 2;
    }
  }
  return out + "'";
}

// Space-joined for bash's `compgen -W`, which splits its list on whitespace. A name containing a
// space would split into two candidates.
std::string join_names(const std::vector<Word>& words) {
  std::string s;
  for (const auto& w : words) s += (s.empty() ? "" : " ") + w.text;
  return s;
}

std::string join_flags(const std::vector<Flag>& flags) {
  std::string s;
  for (const auto& f : flags) s += (s.empty() ? "" : " ") + f.name;
  return s;
}

// "path flag" keys of every flag that takes a value of `kind`.
std::vector<std::string> flag_keys(const std::vector<Node>& nodes, FlagKind kind) {
  std::vector<std::string> keys;
  for (const auto& n : nodes) {
    for (const auto& f : n.flags) {
      if (f.kind == kind) keys.push_back(n.path + " " + f.name);
    }
  }
  return keys;
}

// ---- bash and zsh share the walker's shape ----

// `case` arms mapping "path word" to the child path, assigning `var`.
void append_child_arms(std::string& out, const std::vector<Node>& nodes, std::string_view indent) {
  // Each arm reads like `"kestrune serve") cmd="kestrune__serve" ;;`. The walker starts with cmd
  // set to the program name, which is the root's path, so the first word matches.
  for (const auto& n : nodes) {
    for (const auto& [word, child] : n.children) {
      out += fmt::format("{}\"{} {}\") cmd=\"{}\" ;;\n", indent, n.path, word, child);
    }
  }
}

// Emits a shell function taking (path, flag) that returns 0 for a value flag, 2 for an
// optional-value flag and 1 otherwise. Value keys are emitted first, and an empty kind gets no
// arm, since an empty pattern list would not be valid shell.
void append_flag_kind_function(std::string& out, const std::string& fn, const std::vector<Node>& nodes) {
  out += fn + "() {\n    case \"$1 $2\" in\n";
  for (FlagKind kind : {FlagKind::Value, FlagKind::OptionalValue}) {
    auto keys = flag_keys(nodes, kind);
    if (keys.empty()) continue;
    out += "        ";
    // All keys of one kind share one case pattern, joined with '|'.
    for (size_t i = 0; i < keys.size(); ++i) out += (i == 0 ? "\"" : "|\"") + keys[i] + "\"";
    out += fmt::format(") return {} ;;\n", static_cast<int>(kind));
  }
  out += "    esac\n    return 1\n}\n\n";
}

std::string bash_script(const std::vector<Node>& nodes, const std::string& bin) {
  const std::string fn = "_" + ident(bin);
  std::string out;
  out += fmt::format("# bash completion for {0}\n# Load with: source <({0} completions bash)\n\n", bin);
  append_flag_kind_function(out, fn + "__flag_kind", nodes);

  // Value choices of flags ("path flag" -> words).
  out += fn + "__values() {\n    case \"$1 $2\" in\n";
  // Only flags with choices get an arm. Any other value flag leaves COMPREPLY empty, and `-o
  // default` then hands over to filename completion.
  for (const auto& n : nodes) {
    for (const auto& f : n.flags) {
      if (f.choices.empty()) continue;
      std::string words;
      for (const auto& c : f.choices) words += (words.empty() ? "" : " ") + c;
      out += fmt::format("        \"{} {}\") COMPREPLY=( $(compgen -W \"{}\" -- \"$cur\") ) ;;\n", n.path,
                         f.name, words);
    }
  }
  out += "    esac\n}\n\n";

  // The main completer walks the typed words from index 1, skipping the program name, up to but
  // excluding the word under the cursor, updating cmd as child words match.
  out += fn + "() {\n";
  out += "    local cur prev cmd w i skip=0 dd=0\n";
  out += "    COMPREPLY=()\n";
  out += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  out += "    prev=\"\"\n";
  out += "    if (( COMP_CWORD > 0 )); then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; fi\n";
  out += fmt::format("    cmd=\"{}\"\n", bin);
  out += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  out += "        w=\"${COMP_WORDS[i]}\"\n";
  out += "        if (( skip )); then skip=0; continue; fi\n";
  out += "        if (( dd )); then continue; fi\n";
  out += "        case \"$w\" in\n";
  out += "            --) dd=1 ;;\n";
  // `--name=value` carries its own value, so neither it nor the next word needs skipping.
  out += "            --*=*) ;;\n";
  out += "            -*)\n";
  out += fmt::format("                {}__flag_kind \"$cmd\" \"$w\"\n", fn);
  out += "                case $? in\n";
  out += "                    0) skip=1 ;;\n";
  // For an optional-value flag, the next word is its value unless it starts with '-'. At the last
  // typed word, i+1 is the word being completed.
  out += "                    2) if [[ \"${COMP_WORDS[i+1]}\" != -* ]]; then skip=1; fi ;;\n";
  out += "                esac\n";
  out += "                ;;\n";
  out += "            *)\n";
  // A word that matches no arm is a positional or a value and leaves cmd unchanged.
  out += "                case \"$cmd $w\" in\n";
  append_child_arms(out, nodes, "                    ");
  out += "                esac\n";
  out += "                ;;\n";
  out += "        esac\n";
  out += "    done\n";
  // After `--` nothing more is offered; the empty reply lets `-o default` complete file names.
  out += "    if (( dd )); then return 0; fi\n";
  // skip still set means the word just before the cursor is a flag awaiting its value, so prev is
  // that flag.
  out += "    if (( skip )); then\n";
  out += fmt::format("        {}__values \"$cmd\" \"$prev\"\n", fn);
  out += "        return 0\n";
  out += "    fi\n";
  out += "    local opts=\"\" words=\"\"\n";
  out += "    case \"$cmd\" in\n";
  // One arm per node gives its flags and words. A node without words gets an empty list, and bash
  // falls back through `-o bashdefault -o default`.
  for (const auto& n : nodes) {
    out += fmt::format("        \"{}\") opts=\"{}\"; words=\"{}\" ;;\n", n.path, join_flags(n.flags),
                       join_names(n.words));
  }
  out += "    esac\n";
  out += "    if [[ \"$cur\" == -* ]]; then\n";
  out += "        COMPREPLY=( $(compgen -W \"$opts\" -- \"$cur\") )\n";
  out += "    else\n";
  out += "        COMPREPLY=( $(compgen -W \"$words\" -- \"$cur\") )\n";
  out += "    fi\n";
  out += "    return 0\n";
  out += "}\n\n";
  out += fmt::format("complete -F {} -o bashdefault -o default {}\n", fn, bin);
  return out;
}

// A `_describe` entry: the colon separates the candidate from its text.
std::string zsh_entry(std::string_view name, std::string_view help) {
  // `_describe` splits "name:help" at the first unescaped colon, so colons in the name are
  // escaped. For example, name "a:b" with help "x" gives 'a\:b:x'. An entry with no help is the
  // bare name.
  std::string n = replace_all(name, ":", "\\:");
  return sh_single(help.empty() ? n : n + ":" + std::string(help));
}

std::string zsh_script(const std::vector<Node>& nodes, const std::string& bin) {
  const std::string fn = "_" + ident(bin);
  std::string out;
  // `#compdef` must be the file's first line for the file to be autoloaded from $fpath.
  out += fmt::format("#compdef {}\n\n", bin);
  out += fmt::format(
      "# zsh completion for {0}\n# Load with: source <({0} completions zsh) after compinit, or save as "
      "{1} on $fpath\n\n",
      bin, fn);
  append_flag_kind_function(out, fn + "__flag_kind", nodes);

  out += fn + "__values() {\n    case \"$1 $2\" in\n";
  for (const auto& n : nodes) {
    for (const auto& f : n.flags) {
      if (f.choices.empty()) continue;
      std::string words;
      for (const auto& c : f.choices) {
        words += ' ';
        words += sh_single(c);
      }
      // `compadd --` ends compadd's options, so a choice beginning with '-' is added as a
      // candidate. The function returns 0 here and 1 after the case, so the caller's `|| _files`
      // runs only when there are no choices.
      out += fmt::format("        \"{} {}\") compadd --{} ; return 0 ;;\n", n.path, f.name, words);
    }
  }
  out += "    esac\n    return 1\n}\n\n";

  out += fn + "() {\n";
  out += "    local cur=\"${words[CURRENT]}\" prev=\"${words[CURRENT-1]}\" cmd w\n";
  out += "    integer i skip=0 dd=0\n";
  out += fmt::format("    cmd=\"{}\"\n", bin);
  // zsh's `words` array is 1-based with the program name at 1, so the walk starts at 2 and stops
  // before CURRENT.
  out += "    for (( i = 2; i < CURRENT; i++ )); do\n";
  out += "        w=\"${words[i]}\"\n";
  out += "        if (( skip )); then skip=0; continue; fi\n";
  out += "        if (( dd )); then continue; fi\n";
  out += "        case \"$w\" in\n";
  out += "            (--) dd=1 ;;\n";
  out += "            (--*=*) ;;\n";
  out += "            (-*)\n";
  out += fmt::format("                {}__flag_kind \"$cmd\" \"$w\"\n", fn);
  out += "                case $? in\n";
  out += "                    (0) skip=1 ;;\n";
  out += "                    (2) if [[ \"${words[i+1]}\" != -* ]]; then skip=1; fi ;;\n";
  out += "                esac\n";
  out += "                ;;\n";
  out += "            (*)\n";
  out += "                case \"$cmd $w\" in\n";
  for (const auto& n : nodes) {
    for (const auto& [word, child] : n.children) {
      out += fmt::format("                    (\"{} {}\") cmd=\"{}\" ;;\n", n.path, word, child);
    }
  }
  out += "                esac\n";
  out += "                ;;\n";
  out += "        esac\n";
  out += "    done\n";
  out += "    if (( dd )); then _files; return; fi\n";
  out += "    if (( skip )); then\n";
  out += fmt::format("        {}__values \"$cmd\" \"$prev\" || _files\n", fn);
  out += "        return\n";
  out += "    fi\n";
  out += "    local -a opts subs\n";
  out += "    case \"$cmd\" in\n";
  for (const auto& n : nodes) {
    out += fmt::format("        (\"{}\")\n", n.path);
    out += "            opts=(";
    for (const auto& f : n.flags) out += "\n                " + zsh_entry(f.name, f.help);
    out += "\n            )\n";
    out += "            subs=(";
    for (const auto& w : n.words) out += "\n                " + zsh_entry(w.text, w.help);
    out += "\n            )\n";
    out += "            ;;\n";
  }
  out += "    esac\n";
  out += "    if [[ \"$cur\" == -* ]]; then\n";
  out += "        _describe -t options 'option' opts\n";
  // Flags are offered only when the current word starts with '-'. A node with no words offers file
  // names instead.
  out += "    elif (( ${#subs} )); then\n";
  out += "        _describe -t commands 'command' subs\n";
  out += "    else\n";
  out += "        _files\n";
  out += "    fi\n";
  out += "}\n\n";
  // Loaded from $fpath, the file runs as the function named fn, so it completes at once. When
  // sourced, it registers fn for the program with compdef.
  out += fmt::format("if [ \"$funcstack[1]\" = \"{0}\" ]; then\n    {0} \"$@\"\nelse\n    compdef {0} {1}\nfi\n",
                     fn, bin);
  return out;
}

std::string fish_script(const std::vector<Node>& nodes, const std::string& bin) {
  // Fish helpers start with "__", e.g. "__kestrune_complete".
  const std::string fn = "__" + ident(bin);
  std::string out;
  out += fmt::format("# fish completion for {0}\n# Load with: {0} completions fish | source\n\n", bin);

  // 0: takes a value, 2: takes one unless the next word starts with '-'.
  out += "function " + fn + "_flag_kind\n    switch \"$argv[1] $argv[2]\"\n";
  for (FlagKind kind : {FlagKind::Value, FlagKind::OptionalValue}) {
    auto keys = flag_keys(nodes, kind);
    if (keys.empty()) continue;
    out += "        case";
    for (const auto& k : keys) out += " " + fish_single(k);
    out += fmt::format("\n            return {}\n", static_cast<int>(kind));
  }
  out += "    end\n    return 1\nend\n\n";

  // Prints the child path and succeeds when "path word" is a known child word; otherwise it
  // returns 1 and prints nothing.
  out += "function " + fn + "_child\n    switch \"$argv[1] $argv[2]\"\n";
  for (const auto& n : nodes) {
    for (const auto& [word, child] : n.children) {
      out += fmt::format("        case {}\n            echo {}\n", fish_single(n.path + " " + word), child);
    }
  }
  out += "        case '*'\n            return 1\n    end\nend\n\n";

  out += "function " + fn + "_values\n    switch \"$argv[1] $argv[2]\"\n";
  for (const auto& n : nodes) {
    for (const auto& f : n.flags) {
      if (f.choices.empty()) continue;
      out += fmt::format("        case {}\n", fish_single(n.path + " " + f.name));
      for (const auto& c : f.choices) out += "            echo " + fish_single(c) + "\n";
    }
  }
  out += "        case '*'\n            return 1\n    end\nend\n\n";

  // Each candidate is printed as "name<TAB>description", the form fish reads from a completion
  // command.
  out += "function " + fn + "_flags\n    switch $argv[1]\n";
  for (const auto& n : nodes) {
    out += fmt::format("        case {}\n", fish_single(n.path));
    for (const auto& f : n.flags) {
      out += fmt::format("            printf '%s\\t%s\\n' {} {}\n", fish_single(f.name), fish_single(f.help));
    }
  }
  out += "    end\nend\n\n";

  // Nodes without words get no case, so they reach `return 1`, and the caller's `or
  // __fish_complete_path` offers paths.
  out += "function " + fn + "_words\n    switch $argv[1]\n";
  for (const auto& n : nodes) {
    if (n.words.empty()) continue;
    out += fmt::format("        case {}\n", fish_single(n.path));
    for (const auto& w : n.words) {
      out += fmt::format("            printf '%s\\t%s\\n' {} {}\n", fish_single(w.text), fish_single(w.help));
    }
  }
  out += "        case '*'\n            return 1\n    end\nend\n\n";

  out += "function " + fn + "_complete\n";
  // -opc gives the tokens before the cursor, with the program name first; -ct gives the token
  // being completed.
  out += "    set -l tokens (commandline -opc)\n";
  out += "    set -l cur (commandline -ct)\n";
  out += fmt::format("    set -l cmd {}\n", bin);
  out += "    set -l skip 0\n";
  out += "    set -l dd 0\n";
  out += "    set -l prev ''\n";
  out += "    set -l n (count $tokens)\n";
  // Fish lists are 1-based, so the walk starts at 2, after the program name.
  out += "    for i in (seq 2 $n)\n";
  out += "        set -l w $tokens[$i]\n";
  // prev is set before the skip check, so after the loop it holds the last complete token even
  // when that token was a skipped value.
  out += "        set prev $w\n";
  out += "        if test $skip -eq 1\n";
  out += "            set skip 0\n";
  out += "            continue\n";
  out += "        end\n";
  out += "        if test $dd -eq 1\n";
  out += "            continue\n";
  out += "        end\n";
  out += "        if test \"$w\" = '--'\n";
  out += "            set dd 1\n";
  out += "        else if string match -q -- '--*=*' $w\n";
  out += "        else if string match -q -- '-*' $w\n";
  out += fmt::format("            {}_flag_kind $cmd $w\n", fn);
  out += "            switch $status\n";
  out += "                case 0\n";
  out += "                    set skip 1\n";
  out += "                case 2\n";
  // At the last complete token there is no tokens[i+1]; the token being completed stands in.
  out += "                    set -l next $cur\n";
  out += "                    if test $i -lt $n\n";
  out += "                        set next $tokens[(math $i + 1)]\n";
  out += "                    end\n";
  out += "                    if not string match -q -- '-*' \"$next\"\n";
  out += "                        set skip 1\n";
  out += "                    end\n";
  out += "            end\n";
  out += "        else\n";
  // `and` updates cmd only when the helper succeeded, i.e. when the word is a known child.
  out += fmt::format("            set -l child ({}_child $cmd $w)\n", fn);
  out += "            and set cmd $child\n";
  out += "        end\n";
  out += "    end\n";
  out += "    if test $dd -eq 1\n";
  out += "        __fish_complete_path $cur\n";
  out += "    else if test $skip -eq 1\n";
  out += fmt::format("        {}_values $cmd $prev\n", fn);
  out += "        or __fish_complete_path $cur\n";
  out += "    else if string match -q -- '-*' $cur\n";
  out += fmt::format("        {}_flags $cmd\n", fn);
  out += "    else\n";
  out += fmt::format("        {}_words $cmd\n", fn);
  out += "        or __fish_complete_path $cur\n";
  out += "    end\n";
  out += "end\n\n";
  // Erases the program's existing completions first, so sourcing the script twice does not
  // duplicate candidates.
  out += fmt::format("complete -c {} -e\n", bin);
  // -f turns off fish's own file completion; the completer adds paths itself where it wants them.
  out += fmt::format("complete -c {} -f -a '({}_complete)'\n", bin, fn);
  return out;
}

std::string elvish_script(const std::vector<Node>& nodes, const std::string& bin) {
  std::string out;
  out += fmt::format("# elvish completion for {0}\n# Load with: eval ({0} completions elvish | slurp)\n\n", bin);
  out += "use str\n\n";
  out += fmt::format("set edit:completion:arg-completer[{}] = {{|@words|\n", elvish_single(bin));

  // A map literal; `[&]` when empty.
  auto map = [&](std::string_view name, const std::vector<std::string>& entries) {
    out += fmt::format("    var {} = [", name);
    if (entries.empty()) out += "&";
    for (const auto& e : entries) out += "\n        &" + e;
    out += entries.empty() ? "]\n" : "\n    ]\n";
  };
  std::vector<std::string> entries;
  for (const auto& n : nodes) {
    for (const auto& [word, child] : n.children) {
      entries.push_back(elvish_single(n.path + " " + word) + "=" + elvish_single(child));
    }
  }
  map("children", entries);
  entries.clear();
  // Kinds are stored as the words `value` and `optional`; a switch has no key and is never
  // skipped.
  for (FlagKind kind : {FlagKind::Value, FlagKind::OptionalValue}) {
    for (const auto& k : flag_keys(nodes, kind)) {
      entries.push_back(elvish_single(k) + "=" + (kind == FlagKind::Value ? "value" : "optional"));
    }
  }
  map("kinds", entries);
  entries.clear();
  for (const auto& n : nodes) {
    for (const auto& f : n.flags) {
      if (f.choices.empty()) continue;
      std::string e = elvish_single(n.path + " " + f.name) + "=[";
      for (const auto& c : f.choices) {
        e += ' ';
        e += elvish_single(c);
      }
      entries.push_back(e + " ]");
    }
  }
  map("values", entries);

  // Every node gets an entry, even an empty one, so `$flags[$cmd]` and `$subs[$cmd]` always find
  // their key.
  auto table = [&](std::string_view name, auto&& entries_of) {
    out += fmt::format("    var {} = [", name);
    for (const auto& n : nodes) {
      out += "\n        &" + elvish_single(n.path) + "=[";
      for (const auto& [text, help] : entries_of(n)) {
        out += "\n            [" + elvish_single(text) + " " + elvish_single(help) + "]";
      }
      out += "\n        ]";
    }
    out += "\n    ]\n";
  };
  table("flags", [](const Node& n) {
    std::vector<std::pair<std::string, std::string>> e;
    for (const auto& f : n.flags) e.emplace_back(f.name, f.help);
    return e;
  });
  table("subs", [](const Node& n) {
    std::vector<std::pair<std::string, std::string>> e;
    for (const auto& w : n.words) e.emplace_back(w.text, w.help);
    return e;
  });

  out += fmt::format("    var cmd = {}\n", elvish_single(bin));
  out += "    var skip = $false\n";
  out += "    var dd = $false\n";
  out += "    var n = (count $words)\n";
  out += "    var cur = $words[-1]\n";
  out += "    var prev = ''\n";
  // @words ends with the word being completed, so the range 1 to n-1 walks the complete words
  // after the program name.
  out += "    for i [(range 1 (- $n 1))] {\n";
  out += "        var w = $words[$i]\n";
  out += "        set prev = $w\n";
  out += "        if $skip {\n";
  out += "            set skip = $false\n";
  out += "        } elif $dd {\n";
  out += "        } elif (eq $w '--') {\n";
  out += "            set dd = $true\n";
  out += "        } elif (and (str:has-prefix $w '--') (str:contains $w '=')) {\n";
  out += "        } elif (str:has-prefix $w '-') {\n";
  out += "            var key = $cmd' '$w\n";
  out += "            if (has-key $kinds $key) {\n";
  out += "                if (eq $kinds[$key] value) {\n";
  out += "                    set skip = $true\n";
  // i is at most n-2 here, so i+1 is at most the current word and the index stays in range.
  out += "                } elif (not (str:has-prefix $words[(+ $i 1)] '-')) {\n";
  out += "                    set skip = $true\n";
  out += "                }\n";
  out += "            }\n";
  out += "        } else {\n";
  out += "            var key = $cmd' '$w\n";
  out += "            if (has-key $children $key) {\n";
  out += "                set cmd = $children[$key]\n";
  out += "            }\n";
  out += "        }\n";
  out += "    }\n";
  out += "    if $dd {\n";
  out += "        edit:complete-filename $cur\n";
  out += "    } elif $skip {\n";
  out += "        var key = $cmd' '$prev\n";
  out += "        if (has-key $values $key) {\n";
  out += "            for v $values[$key] { edit:complex-candidate $v }\n";
  out += "        } else {\n";
  out += "            edit:complete-filename $cur\n";
  out += "        }\n";
  out += "    } elif (str:has-prefix $cur '-') {\n";
  out += "        for c $flags[$cmd] { edit:complex-candidate $c[0] &display=$c[0]'  '$c[1] }\n";
  out += "    } elif (> (count $subs[$cmd]) 0) {\n";
  out += "        for c $subs[$cmd] { edit:complex-candidate $c[0] &display=$c[0]'  '$c[1] }\n";
  out += "    } else {\n";
  out += "        edit:complete-filename $cur\n";
  out += "    }\n";
  out += "}\n";
  return out;
}

std::string pwsh_script(const std::vector<Node>& nodes, const std::string& bin) {
  std::string out;
  out += fmt::format(
      "# PowerShell completion for {0}\n# Load with: {0} completions pwsh | Out-String | Invoke-Expression\n\n",
      bin);
  out += "using namespace System.Management.Automation\n";
  out += "using namespace System.Management.Automation.Language\n\n";
  out += fmt::format("Register-ArgumentCompleter -Native -CommandName {} -ScriptBlock {{\n", pwsh_single(bin));
  out += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  // Case-sensitive tables: -V and -v, say, are different flags.
  auto table_open = [&](std::string_view name) {
    out += fmt::format("    ${} = [System.Collections.Generic.Dictionary[string, object]]::new([StringComparer]::Ordinal)\n",
                       name);
  };
  table_open("children");
  for (const auto& n : nodes) {
    for (const auto& [word, child] : n.children) {
      out += fmt::format("    $children[{}] = {}\n", pwsh_single(n.path + " " + word), pwsh_single(child));
    }
  }
  table_open("kinds");
  for (FlagKind kind : {FlagKind::Value, FlagKind::OptionalValue}) {
    for (const auto& k : flag_keys(nodes, kind)) {
      out += fmt::format("    $kinds[{}] = {}\n", pwsh_single(k), kind == FlagKind::Value ? "'value'" : "'optional'");
    }
  }
  table_open("values");
  for (const auto& n : nodes) {
    for (const auto& f : n.flags) {
      if (f.choices.empty()) continue;
      std::string list;
      for (const auto& c : f.choices) list += (list.empty() ? "" : ", ") + pwsh_single(c);
      out += fmt::format("    $values[{}] = @({})\n", pwsh_single(n.path + " " + f.name), list);
    }
  }
  auto pairs = [&](std::string_view name, auto&& entries_of) {
    table_open(name);
    for (const auto& n : nodes) {
      out += fmt::format("    ${}[{}] = @(", name, pwsh_single(n.path));
      for (const auto& [text, help] : entries_of(n)) {
        // CompletionResult rejects an empty tooltip, so a candidate without help shows its own
        // text. The leading comma keeps each (text, help) pair as a nested array when the outer
        // @() is built.
        out += fmt::format("\n        ,@({}, {})", pwsh_single(text), pwsh_single(help.empty() ? text : help));
      }
      out += "\n    )\n";
    }
  };
  pairs("flags", [](const Node& n) {
    std::vector<std::pair<std::string, std::string>> e;
    for (const auto& f : n.flags) e.emplace_back(f.name, f.help);
    return e;
  });
  pairs("subs", [](const Node& n) {
    std::vector<std::pair<std::string, std::string>> e;
    for (const auto& w : n.words) e.emplace_back(w.text, w.help);
    return e;
  });

  out += "\n";
  // Keeps the elements that end before the cursor, with the program name first. The word being
  // completed is left to $wordToComplete.
  out += "    $words = @($commandAst.CommandElements | Where-Object { $_.Extent.EndOffset -lt $cursorPosition } |\n";
  out += "        ForEach-Object { $_.ToString() })\n";
  out += fmt::format("    $cmd = {}\n", pwsh_single(bin));
  out += "    $skip = $false\n";
  out += "    $dd = $false\n";
  out += "    $prev = ''\n";
  out += "    for ($i = 1; $i -lt $words.Count; $i++) {\n";
  out += "        $w = $words[$i]\n";
  out += "        $prev = $w\n";
  out += "        if ($skip) { $skip = $false; continue }\n";
  out += "        if ($dd) { continue }\n";
  out += "        if ($w -ceq '--') { $dd = $true; continue }\n";
  out += "        if ($w.StartsWith('--') -and $w.Contains('=')) { continue }\n";
  out += "        if ($w.StartsWith('-')) {\n";
  out += "            $key = \"$cmd $w\"\n";
  out += "            if ($kinds.ContainsKey($key)) {\n";
  out += "                if ($kinds[$key] -ceq 'value') { $skip = $true }\n";
  out += "                else {\n";
  // At the last complete word, the word being completed stands in for the next word.
  out += "                    $next = if ($i + 1 -lt $words.Count) { $words[$i + 1] } else { $wordToComplete }\n";
  out += "                    if (-not $next.StartsWith('-')) { $skip = $true }\n";
  out += "                }\n";
  out += "            }\n";
  out += "            continue\n";
  out += "        }\n";
  out += "        $key = \"$cmd $w\"\n";
  out += "        if ($children.ContainsKey($key)) { $cmd = $children[$key] }\n";
  out += "    }\n";
  // After `--` the block returns no candidates.
  out += "    if ($dd) { return }\n";
  out += "    $results = @()\n";
  out += "    if ($skip) {\n";
  out += "        $key = \"$cmd $prev\"\n";
  out += "        if ($values.ContainsKey($key)) {\n";
  out += "            $results = $values[$key] | ForEach-Object {\n";
  out += "                [CompletionResult]::new($_, $_, [CompletionResultType]::ParameterValue, $_) }\n";
  out += "        }\n";
  out += "    } elseif ($wordToComplete.StartsWith('-')) {\n";
  out += "        $results = $flags[$cmd] | ForEach-Object {\n";
  out += "            [CompletionResult]::new($_[0], $_[0], [CompletionResultType]::ParameterName, $_[1]) }\n";
  out += "    } else {\n";
  out += "        $results = $subs[$cmd] | ForEach-Object {\n";
  out += "            [CompletionResult]::new($_[0], $_[0], [CompletionResultType]::ParameterValue, $_[1]) }\n";
  out += "    }\n";
  // Ordinal prefix match against the word being completed, so `-V` does not match a typed `-v`.
  out += "    $results | Where-Object { $_.CompletionText.StartsWith($wordToComplete, [StringComparison]::Ordinal) }\n";
  out += "}\n";
  return out;
}

}  // namespace

// Flattens the whole tree once per call and hands the nodes to the chosen shell's writer.
std::string render_completion_script(const Command& root, Shell shell, std::string_view bin_name) {
  const std::string bin(bin_name);
  std::vector<Node> nodes;
  // The root's path is the program name itself. That is the value each walker starts from, so
  // `bin` must be the name the shell invokes.
  flatten(root, bin, {}, nodes);
  switch (shell) {
    case Shell::Bash: return bash_script(nodes, bin);
    case Shell::Zsh: return zsh_script(nodes, bin);
    case Shell::Fish: return fish_script(nodes, bin);
    case Shell::Pwsh: return pwsh_script(nodes, bin);
    case Shell::Elvish: return elvish_script(nodes, bin);
  }
  // Reached only for a Shell value outside the listed enumerators; it yields an empty script.
  return {};
}

// Builds a fresh tree rather than taking one, writes the script for the program name `kestrune`,
// and returns 0.
int run_completions(const toplevel::Completions& values) {
  const Command tree = build_cli_command();
  const std::string script = render_completion_script(tree, values.shell, "kestrune");
  write_stdout(script);
  return 0;
}

}  // namespace kestrune::cli
