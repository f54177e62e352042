/*
 * Backs the Console interface with the real process streams. Standard output goes through
 * types::write_standard_output, standard error through write_fully, and color() reports
 * color_enabled; paint and colorize_diff use whatever color() returns.
 */
#include "term/console.h"

#include <unistd.h>

#include <cerrno>

#include "term/style.h"
#include "types/standard_output.h"

namespace kestrune::term {

namespace {

class StdConsole final : public Console {
 public:
  void out(std::string_view text) override { types::write_standard_output(text); }
  // The bool result of write_fully is dropped, so a standard error that refuses text is ignored.
  void err(std::string_view text) override { write_fully(STDERR_FILENO, text); }
  bool color() const override { return color_enabled(); }
};

}  // namespace

bool write_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A short write drops only the accepted bytes, so the next pass resumes at the first unwritten
    // byte.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string Console::paint(std::string_view code, std::string_view text) const {
  return paint_if(color(), code, text);
}

std::string Console::colorize_diff(std::string_view diff) const { return colorize_diff_if(color(), diff); }

Console& std_console() {
  static StdConsole console;
  return console;
}

}  // namespace kestrune::term
