// A single-choice menu on the terminal: the prompt and the items drawn on
// one descriptor, keys read from another in raw mode. Up/Down (or k/j) move
// (wrapping), Enter chooses, Esc, Ctrl-C and Ctrl-D cancel. The terminal's
// mode is restored on every way out, errors included, and the menu's lines
// are erased before it returns.
//
// Blocking: call it from a thread that may wait (the blocking pool).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::repl {

struct MenuOutcome {
  enum class Kind { Chosen, Cancelled, Unavailable };
  Kind kind = Kind::Cancelled;
  size_t index = 0;    // Chosen: the item
  std::string reason;  // Unavailable: why the menu could not run
};

// Unavailable when there are no items, or either descriptor is not a
// terminal, or raw mode cannot be set. `color` paints the marked item.
MenuOutcome run_terminal_menu(std::string_view prompt, const std::vector<std::string>& items, size_t preselected,
                              int in_fd, int out_fd, bool color);

}  // namespace kestrune::repl
