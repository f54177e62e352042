#include "cli/entry.h"

#include <cstdio>
#include <cstring>

#include "types/version.h"

namespace kestrune::cli {

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("kestrune %s\n", types::kVersion);
    return 0;
  }
  std::fprintf(stderr, "error: this build only answers --version\n");
  return 2;
}

}  // namespace kestrune::cli
