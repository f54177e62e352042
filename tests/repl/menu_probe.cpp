// Runs the model menu on this terminal once, prints the outcome, then shows
// the terminal's mode as `stty -a` sees it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "repl/menu.h"

int main() {
  std::vector<std::string> items{"alpha", "beta", "gamma"};
  auto outcome = kestrune::repl::run_terminal_menu("pick one", items, 1, STDIN_FILENO, STDERR_FILENO, true);
  switch (outcome.kind) {
    case kestrune::repl::MenuOutcome::Kind::Chosen:
      std::printf("chosen=%s\n", items[outcome.index].c_str());
      break;
    case kestrune::repl::MenuOutcome::Kind::Cancelled:
      std::printf("cancelled\n");
      break;
    case kestrune::repl::MenuOutcome::Kind::Unavailable:
      std::printf("unavailable: %s\n", outcome.reason.c_str());
      break;
  }
  std::fflush(stdout);
  return std::system("stty -a") == 0 ? 0 : 1;
}
