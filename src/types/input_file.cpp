#include "types/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "types/file_output.h"

namespace kestrune::types {

namespace {

// "256 MiB (268435456 bytes)", or "1000 bytes" for a bound of no whole unit.
std::string input_bound_text(uint64_t bytes) {
  static constexpr std::pair<uint64_t, const char*> kUnits[] = {
      {uint64_t{1} << 30, "GiB"}, {uint64_t{1} << 20, "MiB"}, {uint64_t{1} << 10, "KiB"}};
  for (const auto& [unit, name] : kUnits) {
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {} ({} bytes)", bytes / unit, name, bytes);
  }
  return fmt::format("{} bytes", bytes);
}

class InputDescriptor {
 public:
  explicit InputDescriptor(int fd) : fd_(fd) {}
  InputDescriptor(const InputDescriptor&) = delete;
  InputDescriptor& operator=(const InputDescriptor&) = delete;
  ~InputDescriptor() { ::close(fd_); }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

int open_input_file(const std::filesystem::path& path, InputKinds kinds) {
  // O_NONBLOCK: a FIFO that no one writes to opens at once; a regular
  // file reads the same either way.
  const int flags = O_RDONLY | O_CLOEXEC | (kinds == InputKinds::RegularOnly ? O_NONBLOCK : 0);
  for (;;) {
    const int fd = ::open(path.c_str(), flags);
    if (fd >= 0) return fd;
    // Waiting for a FIFO's writer can be interrupted by a signal.
    if (errno != EINTR) throw FileError(errno);
  }
}

}  // namespace

InputTooLargeError::InputTooLargeError(uint64_t max_bytes)
    : Error("larger than " + input_bound_text(max_bytes) + ", the most read from one input file"), max_bytes_(max_bytes) {}

Diag InputTooLargeError::diagnostic() const {
  return Diag::record("TooLarge", {{"max_bytes", Diag::uinteger(max_bytes_)}});
}

std::string read_input_file(const std::filesystem::path& path, uint64_t max_bytes, InputKinds kinds) {
  const InputDescriptor fd(open_input_file(path, kinds));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw FileError(errno);
  if (kinds == InputKinds::RegularOnly) {
    if (S_ISDIR(st.st_mode)) throw FileError(EISDIR);
    if (!S_ISREG(st.st_mode)) throw Error("not a regular file (a " + std::string(special_file_kind(st.st_mode)) + ")");
  }
  std::string out;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    // A size past the bound needs no reading; otherwise it is only a hint
    // (a file may grow or shrink while it is read).
    if (static_cast<uint64_t>(st.st_size) > max_bytes) throw InputTooLargeError(max_bytes);
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    // Once the bound is reached, one more byte tells an input that goes on;
    // it lands in the buffer, so the text never holds more than the bound.
    const uint64_t room = max_bytes - out.size();
    const size_t want = room == 0 ? 1 : static_cast<size_t>(std::min<uint64_t>(sizeof buf, room));
    const ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(errno);
    }
    if (n == 0) return out;
    if (room == 0) throw InputTooLargeError(max_bytes);
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace kestrune::types
