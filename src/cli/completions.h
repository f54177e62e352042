// Shell completion scripts rendered from the command tree.
//
// Every script carries the tree as data (per command path: its subcommands
// with their abouts, its flags with their help texts and whether they take
// a value) and a small walker that follows the words already typed the way
// the parser does: subcommand names and aliases descend, a flag that takes
// a value skips the next word (the optional value of --restore-db only when
// that word does not start with '-'), "--flag=value" is one word, and the
// globals of the commands above stay accepted. At the cursor it offers
// flags when the word starts with '-', the value choices after a flag that
// takes one (files when it has none), else subcommand names and positional
// choices. Hidden commands and hidden aliases are followed but never
// offered.
#pragma once

#include <string>
#include <string_view>

#include "cli/command_tree.h"
#include "cli/group_values.h"

namespace kestrune::cli {

// The script of `shell` for the program `bin_name`. It registers itself when
// loaded: `source <(kestrune completions bash)`, the same for zsh after
// compinit (or as `_kestrune` on $fpath), `kestrune completions fish |
// source`, `eval (kestrune completions elvish | slurp)` in rc.elv, and
// `kestrune completions pwsh | Out-String | Invoke-Expression`.
std::string render_completion_script(const Command& root, Shell shell, std::string_view bin_name);

// The `completions` arm: builds the tree and writes the script for
// "kestrune" to standard output. Throws types::Error when standard output
// cannot take it. Returns the exit status (0).
int run_completions(const toplevel::Completions& values);

}  // namespace kestrune::cli
