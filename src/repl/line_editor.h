// The REPL's line editor on the terminal (libedit): emacs key bindings,
// history, a prompt that may carry colour sequences. Ctrl-D on an empty
// line and Ctrl-C at any time end the input (the terminal's interrupt
// character is read as a key, not turned into a signal).
//
// Blocking, and not thread-safe: one caller at a time, from a thread that
// may wait.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kestrune::repl {

class LineEditor {
 public:
  struct Read {
    enum class Kind { Line, End, Error };
    Kind kind = Kind::End;
    std::string text;  // Line: the line without its line feed; Error: why
  };

  // On standard input, echoing and drawing on standard error. Loads
  // `history` when given (a missing or unreadable file is ignored). Throws
  // types::Error when the editor cannot start.
  static std::unique_ptr<LineEditor> open(std::optional<std::filesystem::path> history);
  virtual ~LineEditor() = default;

  // Shows `prompt` (which may hold SGR sequences) and reads one line.
  virtual Read read(std::string prompt) = 0;
  virtual void add_history(std::string_view line) = 0;
  // Writes the history file, creating it with mode 0600 when it is new (an
  // existing file keeps its mode); failures are ignored.
  virtual void save_history() = 0;
};

}  // namespace kestrune::repl
