#include "cli/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kestrune::cli {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) fatal_stop("cannot open /dev/null for a closed standard stream");
    if (null_fd != fd) {
      // dup2 clears FD_CLOEXEC on the copy, as a standard stream needs.
      if (dup2(null_fd, fd) < 0) fatal_stop("cannot reopen a closed standard stream");
      close(null_fd);
    } else {
      fcntl(fd, F_SETFD, 0);
    }
  }
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

bool write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text); }
bool write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text); }

void fatal_stop(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_all(STDERR_FILENO, line);
  std::_Exit(kFatalStatus);
}

}  // namespace kestrune::cli
