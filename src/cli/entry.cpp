#include "cli/entry.h"

#include <exception>
#include <string>
#include <vector>

#include "cli/dispatch.h"
#include "cli/process.h"
#include "types/error.h"

namespace kestrune::cli {

int main(int argc, char** argv) {
  prepare_process();
  std::vector<std::string> args(argv, argv + argc);
  int status = 1;
  bool failed = false;
  try {
    status = run_async_main(args);
  } catch (...) {
    write_stderr(types::format_error_chain(std::current_exception()) + "\n");
    failed = true;
  }
  // Whatever the command printed: output that did not arrive is decided here.
  return finish_standard_output(status, failed);
}

}  // namespace kestrune::cli
