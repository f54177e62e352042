/*
 * Builds the help pages, usage lines and version line from a command path. render_help takes the
 * leaf command, prints its about text and usage line, then gathers Commands, Arguments and Options
 * as left/right Row pairs and hands each group to render_rows. In short form, render_rows aligns
 * each group into one description column; in long form it puts each description on its own
 * indented line. Options list the leaf's named args, then globals inherited from ancestors, then
 * the fixed help and version entries; arg_suffix adds the env, default and choice notes to both
 * argument and option rows.
 */
#include "cli/help.h"

#include <algorithm>

namespace kestrune::cli {

namespace {

// About text for the extra "help" row that render_help adds whenever at least one visible
// subcommand is listed.
constexpr std::string_view kHelpSubcommandAbout =
    "Print this message or the help of the given subcommand(s)";

struct Row {
  std::string left;
  std::string right;
};

// Appends `text`, indenting every line after the first by `indent` blanks
// (blank lines stay empty).
void append_indented(std::string& out, std::string_view text, size_t indent) {
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    // An indent goes only before a line that has text: for "a\n\nb" the blank line stays empty and
    // only "b" is indented, and a trailing newline gets no indent.
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] != '\n') out.append(indent, ' ');
  }
}

std::string arg_suffix(const Arg& a) {
  std::string s;
  if (!a.env_var().empty()) s += " [env: " + a.env_var() + "]";
  // A default that is present but empty adds nothing.
  if (a.default_text() && !a.default_text()->empty()) s += " [default: " + *a.default_text() + "]";
  if (!a.choice_names().empty()) {
    s += " [possible values: ";
    for (size_t i = 0; i < a.choice_names().size(); ++i) {
      if (i > 0) s += ", ";
      s += a.choice_names()[i];
    }
    s += "]";
  }
  return s;
}

std::string arg_left(const Arg& a) {
  if (a.is_positional()) return a.display();
  return "    " + a.display();  // room for a short flag column ("-h, ")
}

void render_rows(std::string& out, const std::vector<Row>& rows, bool long_form) {
  size_t width = 0;
  // The width is the longest left cell of this group. For the lefts "run" and "version" the width
  // is 7, so "run" gets 7-3+2=6 blanks and both descriptions start at column width+4=11, which is
  // why continuation lines are indented by width+4.
  for (const auto& r : rows) width = std::max(width, r.left.size());
  for (const auto& r : rows) {
    out += "  " + r.left;
    if (r.right.empty()) {
      out += '\n';
    } else if (long_form) {
      // Long form puts the description on the next line at ten blanks, and its continuation lines
      // get the same ten.
      out += "\n          ";
      append_indented(out, r.right, 10);
      out += '\n';
    } else {
      out.append(width - r.left.size() + 2, ' ');
      append_indented(out, r.right, width + 4);
      out += '\n';
    }
    // Long form separates rows with a blank line, but not after the last row; rows are compared by
    // address.
    if (long_form && &r != &rows.back()) out += '\n';
  }
}

}  // namespace

std::vector<const Arg*> CommandPath::inherited_globals() const {
  std::vector<const Arg*> out;
  // The bound i + 1 leaves out the leaf, whose own args are listed separately; a path holding only
  // the root yields nothing. Order runs root first.
  for (size_t i = 0; i + 1 < commands.size(); ++i) {
    for (const auto& a : commands[i]->args()) {
      if (a.is_global()) out.push_back(&a);
    }
  }
  return out;
}

std::string render_usage(const CommandPath& path) {
  std::string u = path.bin_name;
  // commands[0] is skipped because bin_name already opens the line.
  for (size_t i = 1; i < path.commands.size(); ++i) u += " " + path.commands[i]->name();
  const Command& c = path.leaf();
  u += " [OPTIONS]";
  // Only required named args are spelled out, in declaration order; optional ones are covered by
  // [OPTIONS].
  for (const auto& a : c.args()) {
    if (!a.is_positional() && a.is_required()) {
      u += ' ';
      u += a.display();
    }
  }
  for (const Arg* a : c.positionals()) {
    u += ' ';
    u += a->display();
  }
  if (!c.subcommands().empty()) u += c.is_subcommand_required() ? " <COMMAND>" : " [COMMAND]";
  return u;
}

std::string render_help(const CommandPath& path, bool long_form) {
  const Command& c = path.leaf();
  std::string out;
  // If long_about_text is empty, long form prints no about paragraph; there is no fallback to the
  // short text.
  const std::string& about = long_form ? c.long_about_text() : c.about_text();
  if (!about.empty()) out += about + "\n\n";
  out += "Usage: " + render_usage(path) + "\n";

  std::vector<Row> commands;
  for (const auto& s : c.subcommands()) {
    if (s.is_hidden()) continue;
    std::string right = s.about_text();
    std::string visible;
    for (const auto& a : s.aliases()) {
      if (!a.visible) continue;
      visible += (visible.empty() ? "" : ", ") + a.name;
    }
    if (!visible.empty()) right += " [aliases: " + visible + "]";
    commands.push_back({s.name(), right});
  }
  // The help row depends on visible subcommands only; a command whose subcommands are all hidden
  // gets no Commands section.
  if (!commands.empty()) commands.push_back({"help", std::string(kHelpSubcommandAbout)});
  if (!commands.empty()) {
    out += "\nCommands:\n";
    render_rows(out, commands, false);
  }

  std::vector<Row> positionals;
  for (const Arg* a : c.positionals()) positionals.push_back({a->display(), a->help_text() + arg_suffix(*a)});
  if (!positionals.empty()) {
    out += "\nArguments:\n";
    render_rows(out, positionals, long_form);
  }

  std::vector<Row> options;
  for (const auto& a : c.args()) {
    if (!a.is_positional()) options.push_back({arg_left(a), a.help_text() + arg_suffix(a)});
  }
  for (const Arg* a : path.inherited_globals()) options.push_back({arg_left(*a), a->help_text() + arg_suffix(*a)});
  std::string help_text = "Print help";
  // The hint pointing to the other form appears only when the command has long about text.
  if (c.has_long_about()) help_text += long_form ? " (see a summary with '-h')" : " (see more with '--help')";
  options.push_back({"-h, --help", help_text});
  if (!c.version_text().empty()) options.push_back({"-V, --version", "Print version"});
  out += "\nOptions:\n";
  render_rows(out, options, long_form);
  return out;
}

std::string render_version(const Command& root) {
  return root.name() + " " + root.version_text() + "\n";
}

}  // namespace kestrune::cli
