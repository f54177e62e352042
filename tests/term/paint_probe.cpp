// Writes paint("31", "x") to standard output: whether it is coloured shows
// the process's colour decision.
#include <cstdio>

#include "term/style.h"

int main() {
  std::string text = kestrune::term::paint("31", "x");
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}
