/*
 * Runs a single-choice menu on a terminal. `run_terminal_menu` checks both descriptors, puts the
 * input in raw mode through `RawMode` and hides the cursor. It then loops, reading keys with
 * `read_key` and redrawing through `Menu`, until Enter, a cancel key or the end of input. `Menu`
 * keeps the selection, the first visible item and the number of lines it last drew, so each redraw
 * can climb back over the previous frame. On every return the guards are destroyed in reverse
 * order: the cursor is shown again, then the saved terminal mode is restored.
 */
#include "repl/menu.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "term/console.h"
#include "term/style.h"

namespace kestrune::repl {

namespace {

// At most this many items are drawn at once; the window scrolls so the selection always stays
// inside it.
constexpr size_t kVisibleItems = 10;
// How long the byte after ESC may take to arrive for it to belong to a key
// sequence; longer, and ESC was the Esc key.
constexpr int kEscapeSequenceWaitMs = 50;

// Raw mode on a terminal, undone when the guard goes.
class RawMode {
 public:
  // On a failed `tcgetattr` or `tcsetattr`, `error_` holds the `strerror` text and `active_` stays
  // false, so the destructor restores nothing.
  explicit RawMode(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    termios raw = saved_;
    // Without ISIG, Ctrl-C and Ctrl-D arrive as the bytes 0x03 and 0x04 that `read_key` maps to
    // Cancel, instead of raising a signal or ending a canonical line.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    // Clearing ICRNL lets Enter arrive as '\r'; clearing IXON keeps Ctrl-S and Ctrl-Q from being
    // taken for flow control.
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
    // VMIN 1 with VTIME 0: each `read` blocks until at least one byte is there.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(fd_, TCSANOW, &raw) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    active_ = true;
  }
  ~RawMode() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;
  bool active() const { return active_; }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
  std::string error_;
};

enum class Key { Up, Down, Enter, Cancel, Other, End };

// Returns the byte (0..255), or -1 when a timed wait ends with no byte or `poll` fails, or -2 on
// end of input or a read failure. A negative timeout skips `poll` and blocks in `read`.
int read_byte(int fd, int timeout_ms) {
  if (timeout_ms >= 0) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready <= 0) return -1;
  }
  unsigned char c = 0;
  for (;;) {
    ssize_t n = ::read(fd, &c, 1);
    if (n == 1) return c;
    if (n < 0 && errno == EINTR) continue;
    return -2;  // end of input or a read failure
  }
}

// ESC [ A gives Up, ESC O B gives Down, and ESC [ 1 ; 5 A also gives Up, because parameter bytes
// are skipped up to the final byte. A lone ESC with nothing else arriving within 50 ms is Cancel.
Key read_key(int fd) {
  int c = read_byte(fd, -1);
  if (c == -2) return Key::End;
  if (c == '\r' || c == '\n') return Key::Enter;
  if (c == 0x03 || c == 0x04) return Key::Cancel;
  if (c == 'k') return Key::Up;
  if (c == 'j') return Key::Down;
  if (c != 0x1b) return Key::Other;
  int next = read_byte(fd, kEscapeSequenceWaitMs);
  if (next == -1) return Key::Cancel;  // the Esc key itself
  if (next == -2) return Key::End;
  if (next != '[' && next != 'O') return Key::Other;
  // Parameters, then one final byte in 0x40..0x7E.
  for (;;) {
    int b = read_byte(fd, kEscapeSequenceWaitMs);
    // A timeout in the middle of a sequence gives Other, so a cut-off sequence is ignored rather
    // than cancelling.
    if (b < 0) return b == -2 ? Key::End : Key::Other;
    if (b >= 0x40 && b <= 0x7E) {
      if (b == 'A') return Key::Up;
      if (b == 'B') return Key::Down;
      return Key::Other;
    }
  }
}

class Menu {
 public:
  Menu(std::string_view prompt, const std::vector<std::string>& items, size_t selected, int out_fd, bool color)
      : prompt_(prompt), items_(items), selected_(selected), out_fd_(out_fd), color_(color) {}

  // The first frame writes in place. Later frames move the cursor up `drawn_lines_` rows, go to
  // column 0 and clear to the end of the screen. With 15 items and the selection wrapping to 14,
  // first becomes 14 - 10 + 1 = 5, so rows 5..14 are shown.
  void draw() {
    std::string frame;
    if (drawn_lines_ > 0) frame += fmt::format("\x1b[{}A\r\x1b[J", drawn_lines_);
    size_t visible = std::min(items_.size(), kVisibleItems);
    if (selected_ < first_) first_ = selected_;
    if (selected_ >= first_ + visible) first_ = selected_ - visible + 1;
    frame += term::paint_if(color_, term::sgr::kGreen, "?");
    frame += " ";
    frame += prompt_;
    frame += "\r\n";
    for (size_t i = first_; i < first_ + visible; ++i) {
      if (i == selected_) {
        frame += term::paint_if(color_, term::sgr::kCyan, "\u276f " + items_[i]);
      } else {
        frame += "  " + items_[i];
      }
      frame += "\r\n";
    }
    // The prompt line plus the visible items: this is the count that `erase` and the next `draw`
    // climb back over.
    drawn_lines_ = visible + 1;
    term::write_fully(out_fd_, frame);
  }

  void erase() {
    if (drawn_lines_ > 0) term::write_fully(out_fd_, fmt::format("\x1b[{}A\r\x1b[J", drawn_lines_));
    drawn_lines_ = 0;
  }

  // Both moves wrap around and assume at least one item, which `run_terminal_menu` checks before
  // building a Menu.
  void up() { selected_ = selected_ == 0 ? items_.size() - 1 : selected_ - 1; }
  void down() { selected_ = selected_ + 1 == items_.size() ? 0 : selected_ + 1; }
  size_t selected() const { return selected_; }

 private:
  std::string_view prompt_;
  // Held by reference, as is the prompt view, so the caller's items must outlive the Menu.
  const std::vector<std::string>& items_;
  size_t selected_;
  size_t first_ = 0;
  size_t drawn_lines_ = 0;
  int out_fd_;
  bool color_;
};

}  // namespace

MenuOutcome run_terminal_menu(std::string_view prompt, const std::vector<std::string>& items, size_t preselected,
                              int in_fd, int out_fd, bool color) {
  using Kind = MenuOutcome::Kind;
  if (items.empty()) return {Kind::Unavailable, 0, "nothing to pick from"};
  if (::isatty(in_fd) != 1 || ::isatty(out_fd) != 1) return {Kind::Unavailable, 0, "not a terminal"};
  RawMode raw(in_fd);
  if (!raw.active()) return {Kind::Unavailable, 0, raw.error()};

  // Out-of-range preselections are clamped to the last item, e.g. 7 with 3 items selects index 2.
  Menu menu(prompt, items, std::min(preselected, items.size() - 1), out_fd, color);
  term::write_fully(out_fd, "\x1b[?25l");
  // Declared after `raw`, so it is destroyed first: the cursor is shown again before the terminal
  // leaves raw mode.
  struct ShowCursor {
    int fd;
    ~ShowCursor() { term::write_fully(fd, "\x1b[?25h"); }
  } show_cursor{out_fd};
  menu.draw();
  for (;;) {
    switch (read_key(in_fd)) {
      case Key::Up:
        menu.up();
        menu.draw();
        break;
      case Key::Down:
        menu.down();
        menu.draw();
        break;
      case Key::Enter:
        menu.erase();
        return {Kind::Chosen, menu.selected(), {}};
      case Key::Cancel:
        menu.erase();
        return {Kind::Cancelled, 0, {}};
      case Key::End:
        menu.erase();
        return {Kind::Unavailable, 0, "end of input"};
      case Key::Other:
        break;
    }
  }
}

}  // namespace kestrune::repl
