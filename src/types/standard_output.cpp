#include "types/standard_output.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace kestrune::types {

namespace {

struct StandardOutput {
  std::mutex mutex;
  int failure = 0;               // guarded by mutex
  bool finished = false;         // guarded by mutex
  bool closed_at_start = false;  // guarded by mutex
};

StandardOutput& standard_output() {
  static StandardOutput state;
  return state;
}

// Standard output was closed at start: a write of `bytes` fails as one to
// the closed descriptor would (EBADF, kept as the first failure).
bool refused_locked(StandardOutput& out, size_t bytes) {
  if (!out.closed_at_start || bytes == 0) return false;
  if (out.failure == 0) out.failure = EBADF;
  return true;
}

// 0, or the errno of the write that failed.
int write_descriptor_fully(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n >= 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Another holder of the descriptor made it non-blocking: wait until it
      // takes more, as a blocking write would.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return errno;
      continue;
    }
    return errno;
  }
  return 0;
}

}  // namespace

bool write_standard_output(std::string_view text) {
  StandardOutput& out = standard_output();
  std::lock_guard lock(out.mutex);
  if (out.failure != 0 || out.finished || refused_locked(out, text.size())) return false;
  out.failure = write_descriptor_fully(STDOUT_FILENO, text);
  return out.failure == 0;
}

void record_standard_output_failure(int os_error) {
  StandardOutput& out = standard_output();
  std::lock_guard lock(out.mutex);
  if (out.failure == 0) out.failure = os_error;
}

void mark_standard_output_closed_at_start() {
  StandardOutput& out = standard_output();
  std::lock_guard lock(out.mutex);
  out.closed_at_start = true;
}

bool standard_output_write_refused(size_t bytes) {
  StandardOutput& out = standard_output();
  std::lock_guard lock(out.mutex);
  return refused_locked(out, bytes);
}

int finish_standard_output() {
  StandardOutput& out = standard_output();
  std::lock_guard lock(out.mutex);
  if (out.finished) return out.failure;
  out.finished = true;
  // EINTR from close leaves the descriptor closed on Linux: not a failure.
  if (::close(STDOUT_FILENO) != 0 && errno != EINTR && out.failure == 0) out.failure = errno;
  // Descriptors 0 and 2 are open, so the null device lands on 1.
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (null_fd >= 0 && null_fd != STDOUT_FILENO) {
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
  }
  return out.failure;
}

}  // namespace kestrune::types
