// Where a command's text goes: standard output (results, streamed answers)
// and standard error (prompts, progress, diagnostics), and whether standard
// error text may be painted. Printers take a Console so tests can capture
// both streams and choose the colour decision.
//
// Writes are whole: each call is one write of its text (retried when
// short). Standard output goes through types::write_standard_output, which
// keeps the first failure for the program's exit status; a standard error
// that cannot take a text is ignored.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::term {

class Console {
 public:
  virtual ~Console() = default;
  // Standard output; nothing is held back (the text is out when it returns).
  virtual void out(std::string_view text) = 0;
  // Standard error, one write per call.
  virtual void err(std::string_view text) = 0;
  // Whether `paint` colours (the process's decision for the real streams).
  virtual bool color() const = 0;

  std::string paint(std::string_view code, std::string_view text) const;
  std::string colorize_diff(std::string_view diff) const;
};

// Descriptors 1 and 2 with the process's colour decision.
Console& std_console();

// Writes all of `text` to `fd`, retrying short writes and interruptions;
// false when the descriptor refuses it.
bool write_fully(int fd, std::string_view text);

}  // namespace kestrune::term
