/*
 * Prepares the standard streams and signal handling, and routes output and the final exit status
 * through the standard output tracker in types. prepare_process must run before anything opens a
 * file, so that closed descriptors 0 to 2 get the null device first. finish_standard_output then
 * turns a recorded output failure into the exit status, and fatal_stop ends the process at once.
 */
#include "cli/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "term/console.h"
#include "types/standard_output.h"

namespace kestrune::cli {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    // A descriptor counts as closed only when F_GETFD fails with EBADF; success or any other error
    // leaves it as it is.
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) fatal_stop("cannot open /dev/null for a closed standard stream");
    // open takes the lowest free number, so it may land on fd itself; then only the O_CLOEXEC flag
    // needs clearing.
    if (null_fd != fd) {
      // dup2 clears FD_CLOEXEC on the copy, as a standard stream needs.
      if (dup2(null_fd, fd) < 0) fatal_stop("cannot reopen a closed standard stream");
      close(null_fd);
    } else {
      fcntl(fd, F_SETFD, 0);
    }
    // The null device keeps later files off descriptor 1; what the command
    // prints there is still lost, and says so.
    if (fd == STDOUT_FILENO) types::mark_standard_output_closed_at_start();
  }
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
  sigaction(SIGXFSZ, &sa, nullptr);
}

bool write_stdout(std::string_view text) { return types::write_standard_output(text); }
bool write_stderr(std::string_view text) { return term::write_fully(STDERR_FILENO, text); }

int finish_standard_output(int status, bool failed) {
  const int err = types::finish_standard_output();
  // A failed command has already reported its own error, so an output failure does not override
  // its status.
  if (err == 0 || failed) return status;
  if (err == EPIPE) return kBrokenPipeStatus;
  write_stderr(fmt::format("Error: write to standard output: {} (os error {})\n", std::strerror(err), err));
  return 1;
}

void fatal_stop(std::string_view message) {
  std::string line(message);
  line += '\n';
  term::write_fully(STDERR_FILENO, line);
  // _Exit skips atexit handlers and static destructors.
  std::_Exit(kFatalStatus);
}

}  // namespace kestrune::cli
