// Help pages, usage lines and the version line, rendered from the tree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/command_tree.h"

namespace kestrune::cli {

// The commands from the root down to the one concerned, and the program
// name that usage lines start with.
struct CommandPath {
  std::string bin_name;
  std::vector<const Command*> commands;  // commands.front() is the root

  const Command& leaf() const { return *commands.back(); }
  // Global arguments declared above the leaf, nearest declaring command last.
  std::vector<const Arg*> inherited_globals() const;
};

// "kestrune chat [OPTIONS] --prompt <PROMPT>"
std::string render_usage(const CommandPath& path);

// The short (-h) or long (--help) help page, ending with a line break.
std::string render_help(const CommandPath& path, bool long_form);

// "kestrune 1.35.0\n"
std::string render_version(const Command& root);

}  // namespace kestrune::cli
