// The completion scripts in the real shells: each loads without a word on
// standard error and completes the cases below the way the parser reads
// the command line. zsh is driven through a pseudo-terminal (zpty) with a
// real TAB; bash calls the registered function as readline would; fish asks
// its own completion engine (`complete -C`); elvish runs the completer with
// a stand-in for the interactive editor's namespace.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "cli/commands.h"
#include "cli/completions.h"
#include "cli_tree/subprocess.h"
#include "test_paths.h"

using namespace kestrune::cli;
using namespace kestrune::cli_tree_testing;

namespace {

struct CompletionCase {
  std::string line;                   // what is typed before TAB
  std::vector<std::string> expected;  // all of these are offered
  std::vector<std::string> absent;    // none of these is
};

// Subcommand names; a flag after a root global with its value; the global
// --api-base of `tasks` after the subcommand; the optional value of
// --restore-db not swallowing a flag; a hidden command followed but not
// offered; the hidden alias `repl` followed; the command's own --config.
const std::vector<CompletionCase> kCases = {
    {"kestrune prov", {"provider"}, {}},
    {"kestrune ", {"serve", "audit", "start", "help"}, {"completions", "manpages", "repl"}},
    {"kestrune --config x.yaml hotl policy u", {"update"}, {}},
    {"kestrune tasks list --api", {"--api-base"}, {}},
    {"kestrune restore --in a --restore-db --fo", {"--force"}, {}},
    {"kestrune completions ", {"bash", "zsh", "fish", "pwsh", "elvish"}, {}},
    {"kestrune repl --us", {"--user-id"}, {}},
    {"kestrune skills install --config x --p", {"--pack"}, {}},
    {"kestrune mcp register --ver", {"--version"}, {}},
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) {
    line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
    auto tab = line.find('\t');
    if (tab != std::string::npos) line.resize(tab);  // fish: candidate<TAB>description
    out.push_back(line);
  }
  return out;
}

// Output blocks separated by "== <line>" markers, one per case.
std::map<std::string, std::vector<std::string>> split_cases(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  std::string current;
  for (const auto& line : lines_of(text)) {
    if (line.rfind("== ", 0) == 0) {
      current = line.substr(3);
      out[current];
    } else if (!line.empty() && !current.empty()) {
      out[current].push_back(line);
    }
  }
  return out;
}

void expect_cases(const std::string& shell, const std::map<std::string, std::vector<std::string>>& got,
                  const std::vector<CompletionCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(shell + ": " + c.line);
    auto it = got.find(c.line);
    ASSERT_NE(it, got.end()) << "no output for this case";
    const auto& offered = it->second;
    for (const auto& e : c.expected) {
      EXPECT_NE(std::find(offered.begin(), offered.end(), e), offered.end()) << e << " not offered";
    }
    for (const auto& a : c.absent) {
      EXPECT_EQ(std::find(offered.begin(), offered.end(), a), offered.end()) << a << " offered";
    }
  }
}

std::string require_shell(const std::string& name) {
  std::string path = find_program(name);
  EXPECT_FALSE(path.empty()) << name << " is not installed (scripts/setup installs it)";
  return path;
}

std::string script_file(const TempDir& dir, Shell shell) {
  auto path = dir.path() / ("kestrune." + std::string(shell_name(shell)));
  spit(path, render_completion_script(build_cli_command(), shell, "kestrune"));
  return path.string();
}

// Splits a typed line into words the way the shell would (no quoting in the
// cases), keeping an empty last word when the line ends with a blank.
std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> words;
  std::string w;
  for (char c : line) {
    if (c == ' ') {
      words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  words.push_back(w);
  return words;
}

TEST(Completions, Bash) {
  const std::string bash = require_shell("bash");
  if (bash.empty()) return;
  TempDir dir;
  const std::string script = script_file(dir, Shell::Bash);

  auto loaded = run({bash, "--norc", "--noprofile", "-c", "source \"$0\" && complete -p kestrune", script});
  EXPECT_EQ(loaded.status, 0);
  EXPECT_EQ(loaded.err, "");
  EXPECT_NE(loaded.out.find("-F _kestrune"), std::string::npos) << loaded.out;

  std::string driver = "source \"$0\"\n";
  for (const auto& c : kCases) {
    driver += "COMP_WORDS=(";
    for (const auto& w : words_of(c.line)) driver += " '" + w + "'";
    driver += " ); COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMP_LINE='" + c.line + "'; COMPREPLY=()\n";
    driver += "_kestrune; echo '== " + c.line + "'; printf '%s\\n' \"${COMPREPLY[@]}\"\n";
  }
  auto r = run({bash, "--norc", "--noprofile", "-c", driver, script});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_cases("bash", split_cases(r.out), kCases);
}

TEST(Completions, Zsh) {
  const std::string zsh = require_shell("zsh");
  if (zsh.empty()) return;
  TempDir dir;
  const std::string script = script_file(dir, Shell::Zsh);

  auto loaded = run({zsh, "-f", "-c", "autoload -Uz compinit && compinit -u -D && source \"$0\" && print -r -- $_comps[kestrune]",
                     script});
  EXPECT_EQ(loaded.status, 0);
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.out, "_kestrune\n");

  // An interactive zsh on a pseudo-terminal: compinit, the script, a
  // compadd that also prints what it adds, and a marker printed after each
  // completion. The markers are split in the commands so that their echo
  // never matches.
  const std::string driver = R"ZSH(
zmodload zsh/zpty || exit 3
zpty z zsh -f -i
zpty -w z 'PROMPT=; RPROMPT=; PS2=; unsetopt zle_bracketed_paste'
zpty -w z 'autoload -Uz compinit; compinit -u -D'
zpty -w z "source ${(q)1}"
zpty -w z 'bindkey "^I" complete-word'
zpty -w z 'zstyle ":completion:*" insert-tab false'
zpty -w z 'unsetopt auto_list list_beep; zstyle ":completion:*" list-prompt ""'
zpty -w z '__pre() { compprefuncs=( __pre ); comppostfuncs=( __post ) }; __post() { print -r -- "<<""DONE>>" }; compprefuncs=( __pre )'
zpty -w z 'compadd () { if [[ ${@[1,(i)(-|--)]} == *-(O|A|D)\ * ]]; then builtin compadd "$@"; return $?; fi; typeset -a __hits; builtin compadd -A __hits "$@"; local r=$?; local h; for h in $__hits; do print -r -- "<<""C>>$h"; done; return $r }'
shift
local typed line
for typed in "$@"; do
  print -r -- "== $typed"
  zpty -w -n z "$typed"$'\t'
  while zpty -r z line; do
    line=${line//$'\r'/}
    [[ $line == *'<<DONE>>'* ]] && break
    [[ $line == *'<<C>>'* ]] && print -r -- ${line#*<<C>>}
  done
  zpty -w -n z $'\C-u'
done
zpty -d z
)ZSH";
  // A completion that never finishes must not hang the suite.
  std::vector<std::string> argv = {"timeout", "60", zsh, "-f", "-c", driver, "zsh", script};
  for (const auto& c : kCases) argv.push_back(c.line);
  auto r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  expect_cases("zsh", split_cases(r.out), kCases);
}

TEST(Completions, Fish) {
  const std::string fish = require_shell("fish");
  if (fish.empty()) return;
  TempDir dir;
  const std::string script = script_file(dir, Shell::Fish);
  Options opts;
  opts.env["XDG_CONFIG_HOME"] = (dir.path() / "config").string();
  opts.env["XDG_DATA_HOME"] = (dir.path() / "data").string();

  std::string driver = "source $argv[1]\n";
  for (const auto& c : kCases) {
    driver += "echo '== " + c.line + "'\ncomplete -C '" + c.line + "'\n";
  }
  auto r = run({fish, "--no-config", "-c", driver, script}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  expect_cases("fish", split_cases(r.out), kCases);
}

TEST(Completions, Elvish) {
  const std::string elvish = require_shell("elvish");
  if (elvish.empty()) return;
  TempDir dir;
  // The editor's namespace exists only in an interactive elvish; a stand-in
  // with the three names the script uses lets the real interpreter run it.
  std::string program =
      "var edit: = (ns [&completion:=(ns [&arg-completer=[&]]) "
      "&complex-candidate~={|text &display='' &code-suffix=''| put $text} "
      "&complete-filename~={|p| put '<files>' }])\n";
  program += render_completion_script(build_cli_command(), Shell::Elvish, "kestrune");
  for (const auto& c : kCases) {
    program += "echo '== " + c.line + "'\n";
    program += "$edit:completion:arg-completer[kestrune]";
    for (const auto& w : words_of(c.line)) program += " '" + w + "'";
    program += " | each {|c| echo $c }\n";
  }
  auto path = dir.path() / "drive.elv";
  spit(path, program);
  auto r = run({elvish, "-norc", path.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Elvish filters by prefix itself: the completer offers every candidate of
  // the position, so only inclusion is checked.
  std::vector<CompletionCase> cases;
  for (auto c : kCases) {
    c.absent.clear();
    cases.push_back(c);
  }
  expect_cases("elvish", split_cases(r.out), cases);
}

// PowerShell is not packaged for this system; its script is checked for the
// data it must carry.
TEST(Completions, PowerShellCarriesTheTree) {
  const std::string s = render_completion_script(build_cli_command(), Shell::Pwsh, "kestrune");
  EXPECT_NE(s.find("Register-ArgumentCompleter -Native -CommandName 'kestrune'"), std::string::npos);
  EXPECT_NE(s.find("$children['kestrune__hotl policy'] = 'kestrune__hotl__policy'"), std::string::npos);
  EXPECT_NE(s.find("$kinds['kestrune__restore --restore-db'] = 'optional'"), std::string::npos);
  EXPECT_NE(s.find("$kinds['kestrune__tasks__list --api-base'] = 'value'"), std::string::npos);
  // Help texts with quotes stay inside their literals.
  EXPECT_NE(s.find("'Only export this kind: ''facts'', ''episodes'' or ''preferences'''"), std::string::npos);
}

// The arm through the program: the script on standard output, and a failure
// status when standard output cannot take it (a reader that went away: the
// broken pipe's quiet 141).
TEST(Completions, TheCommandWritesTheScript) {
  auto r = run({kestrune::testing::kestrune_binary(), "completions", "fish"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, render_completion_script(build_cli_command(), Shell::Fish, "kestrune"));
  EXPECT_EQ(r.err, "");

  Options closed;
  closed.stdout_reader_closed = true;
  auto broken = run({kestrune::testing::kestrune_binary(), "completions", "bash"}, closed);
  EXPECT_EQ(broken.signal, 0);
  EXPECT_EQ(broken.status, 141);
  EXPECT_EQ(broken.err, "");

  // No configuration is read: a --config that names nothing is fine.
  TempDir dir;
  auto with_config = run({kestrune::testing::kestrune_binary(), "--config", dir.path().string() + "/missing/c.yaml", "completions", "zsh"});
  EXPECT_EQ(with_config.status, 0) << with_config.err;
}

}  // namespace
