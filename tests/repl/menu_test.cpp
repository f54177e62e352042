// The terminal menu in a real terminal (tmux): keys, outcomes, and the
// terminal's mode afterwards.
#include <string>

#include <gtest/gtest.h>

#include "repl/tmux.h"
#include "test_paths.h"

namespace kestrune::repl {
namespace {

using testing::Tmux;

// True only when flag stands as a whole word set off by a space, a newline or either end of the
// text, so "-echo" or "echoe" does not count. For "-isig icanon", the search for "isig" skips its
// first hit because '-' comes before it.
bool flag_on(const std::string& screen, const std::string& flag) {
  for (size_t at = screen.find(flag); at != std::string::npos; at = screen.find(flag, at + 1)) {
    bool starts = at == 0 || screen[at - 1] == ' ' || screen[at - 1] == '\n';
    size_t end = at + flag.size();
    if (starts && (end == screen.size() || screen[end] == ' ' || screen[end] == '\n')) return true;
  }
  return false;
}

// Each case starts a fresh tmux running the probe and waits for the title and the marker on beta,
// the preselected item, before sending keys. It then waits for the outcome and for "speed" from
// stty -a, so the mode has been printed, before checking that the menu is erased and that each
// listed flag is on.
TEST(TerminalMenu, EveryWayOutRestoresTheTerminal) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    const char* outcome;
  } cases[] = {
      {"enter on the preselected item", {"Enter"}, "chosen=beta"},
      {"down wraps to the first", {"Down", "Down", "Enter"}, "chosen=alpha"},
      {"up, then j and k", {"Up", "j", "j", "k", "Enter"}, "chosen=beta"},
      {"escape", {"Escape"}, "cancelled"},
      {"interrupt", {"C-c"}, "cancelled"},
  };
  for (const auto& c : cases) {
    Tmux term(kestrune::testing::build_path(REPL_MENU_PROBE) + "; sleep 60", {});
    ASSERT_TRUE(term.wait_for("? pick one")) << c.name;
    ASSERT_TRUE(term.wait_for("\u276f beta")) << c.name;
    for (const auto& k : c.keys) term.keys(k);
    ASSERT_TRUE(term.wait_for(c.outcome)) << c.name;
    ASSERT_TRUE(term.wait_for("speed")) << c.name;
    std::string screen = term.screen();
    EXPECT_EQ(screen.find("pick one"), std::string::npos) << c.name << ": the menu is erased\n" << screen;
    for (const char* flag : {"icanon", "echo", "isig", "icrnl", "ixon"}) {
      EXPECT_TRUE(flag_on(screen, flag)) << c.name << ": " << flag << "\n" << screen;
    }
  }
}

TEST(TerminalMenu, NeedsATerminal) {
  Tmux term(kestrune::testing::build_path(REPL_MENU_PROBE) + " < /dev/null; sleep 60", {});
  ASSERT_TRUE(term.wait_for("unavailable: not a terminal"));
}

}  // namespace
}  // namespace kestrune::repl
