// `kestrune cli` (also `start`, `repl`): the interactive chat against a
// running server. Checks the server, loads cli.json, creates one session,
// prints the banner and the session line, then reads lines with the line
// editor (standard input a terminal) or the plain loop until the owner
// leaves, and says "bye". The banner, the session line, the editor's
// warnings, the line feed after Ctrl-D or Ctrl-C and the farewell go to
// standard output with the answers; the plain loop's prompts and what
// repl.h sends there go to standard error.
//
// The editor's history lives in "cli_history" beside cli.json (none when
// cli.json's path has no directory): loaded at start, saved once at the end,
// created with mode 0600; failures of either are ignored.
#pragma once

#include <string>

#include "async/awaitable.h"
#include "term/console.h"
#include "types/env.h"

namespace kestrune::repl {

struct ChatReplOptions {
  std::string server;
  std::string user_id;
  std::string model;  // empty: the server's default
};

// Throws "could not reach the server at {server} — start it with `kestrune
// serve`" over the health failure; a failed session creation as is; the
// plain loop's "read stdin" failure when standard input is not a terminal.
async::Task<void> run_chat_repl(ChatReplOptions options, term::Console& console = term::std_console(),
                                types::EnvLookup env = types::process_env());

}  // namespace kestrune::repl
