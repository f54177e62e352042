// The chat REPL's line handling: one typed line is a word that leaves, a
// slash command that shows or changes the REPL's settings, or a chat
// message that runs one turn in the server session (its answer streamed
// before the next prompt).
//
// Where text goes is part of the behaviour: help, notes on unknown commands,
// `/config` output, problems with a setting, the provider-listing notice and
// turn errors go to standard error; a saved setting, the unsaved-setting
// notice, the model listing, the "no usable model" notice and the picker's
// outcomes go to standard output.
//
// Not thread-safe: one task handles the lines of one REPL, in order.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/awaitable.h"
#include "remote/client.h"
#include "repl/menu.h"
#include "term/cli_config.h"
#include "term/console.h"
#include "term/picker_support.h"

namespace kestrune::repl {

using async::Task;

// "commands:" and one line per command (474 bytes, no final line feed).
extern const std::string_view kHelpText;

// The picker's menu prompt.
inline constexpr std::string_view kModelMenuPrompt = "pick a model (\u2191\u2193 then Enter, Esc to cancel)";

struct ReplAction {
  struct Exit {};
  struct ShowText {
    std::string text;
  };
  struct SwitchModel {
    std::string model;
  };
  struct PickModel {};
  struct ClearScreen {};
  struct ShowConfig {};
  struct SetConfig {
    std::string key;
    std::string value;
  };
  struct SendMessage {
    std::string text;
  };
  std::variant<Exit, ShowText, SwitchModel, PickModel, ClearScreen, ShowConfig, SetConfig, SendMessage> value;
};

// Pure. The line may still end in its line break.
ReplAction parse_repl_line(std::string_view line);

// Shows the model menu: the usable names and the preselected index.
using ModelMenu = std::function<MenuOutcome(const std::vector<std::string>& items, size_t preselected)>;

// The menu on this process's terminal: keys from standard input, drawn on
// standard error, coloured by the process's decision.
ModelMenu terminal_model_menu();

struct ReplState {
  remote::RemoteClient client;
  std::string session_id;
  std::string model;  // empty: the server chooses
  term::CliConfig config;
  std::optional<std::string_view> pending_instruction;  // for the next message
  bool stdin_is_terminal = false;

  // Where `/config` reads and writes cli.json.
  std::filesystem::path config_path = term::cli_config_path();
  term::Console* console = &term::std_console();
  ModelMenu menu = terminal_model_menu();
  int input_fd = STDIN_FILENO;  // the plain loop reads lines here
};

// Parses the line and performs it; true only for Exit. Never fails: every
// problem is printed and the REPL goes on.
Task<bool> handle_repl_line(ReplState& state, std::string line);

// The chat turn of one message (nothing for an empty text). A failure is
// printed as "[error] {chain}" in red on standard error.
Task<void> send_chat_turn(ReplState& state, std::string text);

// The line loop without an editor: prompt on standard error, one line from
// `state.input_fd`, until Exit or the end of input (then a line feed on
// standard error). Throws "read stdin" when the input cannot be read.
Task<void> run_plain_repl(ReplState& state);

}  // namespace kestrune::repl
