/*
 * Starts the interactive chat. It builds a remote client, checks that the server is reachable,
 * loads the CLI configuration and opens a session, then runs either the plain loop or a
 * line-editor loop depending on whether standard input is a terminal. The editor loop reads each
 * line through a blocking call, keeps non-blank lines in history, hands every line to
 * handle_repl_line, and saves history when it stops. ReplState carries the client, configuration,
 * session and console through both loops.
 */
#include "repl/chat_repl.h"

#include <unistd.h>

#include <fmt/format.h>

#include "async/runtime.h"
#include "remote/client.h"
#include "repl/line_editor.h"
#include "repl/repl.h"
#include "term/style.h"
#include "types/error.h"
#include "types/utf8.h"

namespace kestrune::repl {

namespace {

constexpr std::string_view kHistoryFile = "cli_history";

std::optional<std::filesystem::path> history_path(const std::filesystem::path& config_path) {
  // A config path with no parent gives no history file: "config.toml" gives none, while
  // "a/config.toml" gives "a/cli_history".
  if (!config_path.has_parent_path()) return std::nullopt;
  return config_path.parent_path() / kHistoryFile;
}

Task<void> editor_loop(ReplState& state) {
  term::Console& console = *state.console;
  std::optional<std::filesystem::path> history = history_path(state.config_path);
  std::shared_ptr<LineEditor> editor;
  try {
    // A failure to open the editor is shown as a yellow warning, and input falls back to the plain
    // loop.
    editor = LineEditor::open(history);
  } catch (const std::exception& e) {
    std::string warning = fmt::format("  ! line editor unavailable ({}); plain input", e.what());
    console.out(console.paint(term::sgr::kYellow, warning) + "\n");
  }
  if (!editor) {
    try {
      co_await run_plain_repl(state);
    } catch (const std::exception&) {
      // The plain loop's failure is not reported on this path.
    }
    co_return;
  }
  for (;;) {
    std::string prompt = console.paint(term::sgr::kPrompt, state.config.prompt) + " ";
    // The lambda copies the shared editor and the prompt, so the blocking read does not depend on
    // this frame's locals.
    auto read = [editor, prompt] { return editor->read(prompt); };
    LineEditor::Read got = co_await async::run_blocking(read);
    if (got.kind == LineEditor::Read::Kind::End) {
      console.out("\n");
      break;
    }
    if (got.kind == LineEditor::Read::Kind::Error) {
      console.out(console.paint(term::sgr::kRed, fmt::format("[input error] {}", got.text)) + "\n");
      break;
    }
    // Lines that are only white space still go to the handler but are not stored in history.
    if (!types::trim_unicode_white_space(got.text).empty()) editor->add_history(got.text);
    bool leave = co_await handle_repl_line(state, std::move(got.text));
    if (leave) break;
  }
  // History is saved whether the loop stopped on End, on Error or on a request to leave.
  auto save = [editor] { editor->save_history(); };
  co_await async::run_blocking(save);
}

}  // namespace

async::Task<void> run_chat_repl(ChatReplOptions options, term::Console& console, types::EnvLookup env) {
  ReplState state;
  state.client = remote::build_remote_client(options.server, env, console);
  try {
    co_await remote::check_remote_health(state.client);
  } catch (...) {
    types::rethrow_with_context(
        fmt::format("could not reach the server at {} \u2014 start it with `kestrune serve`", options.server));
  }
  state.config_path = term::cli_config_path(env);
  state.config = term::load_cli_config(state.config_path);
  state.pending_instruction = term::language_instruction(state.config.language);
  std::optional<std::string> no_title;
  remote::SessionResponse session = co_await remote::create_remote_session(state.client, std::move(options.user_id),
                                                                           options.model, std::move(no_title));
  console.out(term::render_banner_if(console.color()) + "\n");
  std::string line = fmt::format("session {} \u2014 type /help for commands (/config to customise), /exit or Ctrl-D to quit",
                                 session.id);
  console.out(console.paint(term::sgr::kDim, line) + "\n");
  state.session_id = std::move(session.id);
  state.model = std::move(options.model);
  // isatty decides which loop runs: piped input goes to run_plain_repl, with no editor or history.
  state.stdin_is_terminal = ::isatty(STDIN_FILENO) == 1;
  // console must be set before either loop starts, because editor_loop dereferences state.console.
  state.console = &console;
  if (!state.stdin_is_terminal) {
    co_await run_plain_repl(state);
  } else {
    co_await editor_loop(state);
  }
  console.out("bye\n");
}

}  // namespace kestrune::repl
