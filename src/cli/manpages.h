// Manual pages (roff, man macros, section 1) rendered from the command tree:
// one page for the program ("kestrune.1") and one per first-level
// subcommand ("kestrune-<name>.1"), hidden ones included. Subcommands below
// the first level appear only in their parent's SUBCOMMANDS section, as
// references "kestrune-<parent>-<name>(1)".
//
// Pages pass `mandoc -T lint` at warning level (its style notes on lower-case
// titles aside): text lines are filled to at most 80 bytes, roff specials are
// escaped, non-ASCII characters are written as \[uXXXX]. The title is the
// command's own name as written; the date is the release date, so the pages
// depend on the command tree alone.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_tree.h"
#include "cli/group_values.h"
#include "types/error.h"

namespace kestrune::cli {

// The failure of a file-system step, with the system's reason.
class ManPageError : public types::Error {
 public:
  ManPageError(std::string message, int os_error);
  int os_error() const { return os_error_; }
  types::Diag diagnostic() const override;

 private:
  int os_error_;
};

// The page of `cmd`. Its title and NAME carry the command's own
// name; `invocation` is the name its SYNOPSIS shows ("kestrune",
// "kestrune-serve"); `inherited` are the global arguments of the commands
// above it, accepted by this one too; `source` is the footer
// ("kestrune 1.35.0") and `date` the header's date.
std::string render_man_page(const Command& cmd, std::string_view invocation,
                            const std::vector<const Arg*>& inherited, const std::string& source,
                            const std::string& date);

// Creates `outdir` (and missing parents) and writes the program's page, then
// one page per first-level subcommand in declaration order, replacing files
// of the same names. Returns the paths written, in that order. A page's
// target that is not a regular file (a directory, a FIFO) is refused before
// anything is created or written. Errors (the first ends the run; pages
// already written stay):
//   "write {file}" over the refusal (types::OutputTargetError),
//   "create output directory {outdir}" over the system's reason,
//   "write {file}" over the system's reason.
std::vector<std::filesystem::path> write_man_pages(const Command& root, const std::filesystem::path& outdir);

// The `manpages` arm: builds the tree, writes the pages into the command's
// output directory and prints "wrote <path>" per page. Returns the exit
// status (0); throws on failure.
int run_manpages(const toplevel::Manpages& values);

}  // namespace kestrune::cli
