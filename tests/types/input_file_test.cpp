// The one reader of input files: what it returns and refuses, and that an
// endless input costs at most the bound and one byte of reading.
#include "types/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "storage/scoped_fixtures.h"

namespace input_file_test {

namespace fs = std::filesystem;
using kestrune::types::FileError;
using kestrune::types::InputKinds;
using kestrune::types::InputTooLargeError;
using kestrune::types::kMaxArchiveInputBytes;
using kestrune::types::kMaxInputFileBytes;
using kestrune::types::read_input_file;

constexpr uint64_t kBound = 1024;
const std::string kOverBound = "larger than 1 KiB (1024 bytes), the most read from one input file";

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A file of `size` bytes that takes no room on disk.
void sparse_file(const fs::path& p, uint64_t size) {
  write_text(p, "");
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0) << p;
}

// This process's count of bytes its read calls returned ("rchar" in
// /proc/self/io), less the bytes the look itself reads, which the next look
// counts: `since` is what an earlier look returned.
struct ReadCount {
  uint64_t rchar = 0;
  uint64_t own = 0;  // bytes this look read
};
ReadCount read_count() {
  char buf[4096];
  int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  ssize_t n = fd < 0 ? -1 : ::read(fd, buf, sizeof buf - 1);
  if (fd >= 0) ::close(fd);
  if (n <= 0) return {};
  buf[n] = '\0';
  const char* at = std::strstr(buf, "rchar:");
  return at == nullptr ? ReadCount{} : ReadCount{std::strtoull(at + 6, nullptr, 10), static_cast<uint64_t>(n)};
}
uint64_t read_since(const ReadCount& before) { return read_count().rchar - before.rchar - before.own; }

// What one read gave: the text, or the error's kind and text.
struct Outcome {
  std::optional<std::string> text;
  std::string error;  // "too large: ...", "os N: ...", "other: ..."
};
Outcome read_outcome(const fs::path& path, uint64_t bound, InputKinds kinds = InputKinds::Any) {
  try {
    return {read_input_file(path, bound, kinds), ""};
  } catch (const InputTooLargeError& e) {
    EXPECT_EQ(e.max_bytes(), bound);
    return {std::nullopt, std::string("too large: ") + e.what()};
  } catch (const FileError& e) {
    return {std::nullopt, "os " + std::to_string(e.os_error()) + ": " + e.what()};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("other: ") + e.what()};
  }
}

// Writes `total` bytes (endless when nullopt) into the FIFO at `path`, then
// closes it; a reader that went away ends the writing.
std::thread fifo_writer(const fs::path& path, std::optional<size_t> total) {
  return std::thread([path, total] {
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);  // EPIPE instead
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string block(4096, 'f');
    size_t left = total.value_or(SIZE_MAX);
    while (left > 0) {
      ssize_t n = ::write(fd, block.data(), std::min(left, block.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
    // A signal the blocked write raised stays pending on this thread and
    // goes with it.
  });
}

TEST(InputFile, WhatTheReaderGivesAndRefuses) {
  kestrune::storage::testing::TempDir dir;
  const fs::path under = dir.path() / "under", at = dir.path() / "at", over = dir.path() / "over";
  write_text(under, std::string(kBound - 1, 'u'));
  write_text(at, std::string(kBound, 'a'));
  write_text(over, std::string(kBound + 1, 'o'));
  fs::create_symlink("at", dir.path() / "link");
  fs::create_symlink("/dev/zero", dir.path() / "zero-link");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string name;
    fs::path path;
    InputKinds kinds;
    std::optional<std::string> text;
    std::string error;
  };
  const Case cases[] = {
      {"under the bound", under, InputKinds::Any, std::string(kBound - 1, 'u'), ""},
      {"at the bound", at, InputKinds::Any, std::string(kBound, 'a'), ""},
      {"over the bound", over, InputKinds::Any, std::nullopt, "too large: " + kOverBound},
      {"a link to a file", dir.path() / "link", InputKinds::Any, std::string(kBound, 'a'), ""},
      {"a link to an endless device", dir.path() / "zero-link", InputKinds::Any, std::nullopt,
       "too large: " + kOverBound},
      {"missing", dir.path() / "none", InputKinds::Any, std::nullopt, "os 2: No such file or directory (os error 2)"},
      {"a directory", dir.path() / "folder", InputKinds::Any, std::nullopt, "os 21: Is a directory (os error 21)"},
      // Regular files only: never waits for a FIFO's writer.
      {"a FIFO, regular files only", dir.path() / "fifo", InputKinds::RegularOnly, std::nullopt,
       "other: not a regular file (a FIFO)"},
      {"a device, regular files only", "/dev/null", InputKinds::RegularOnly, std::nullopt,
       "other: not a regular file (a character device)"},
      {"a directory, regular files only", dir.path() / "folder", InputKinds::RegularOnly, std::nullopt,
       "os 21: Is a directory (os error 21)"},
      {"a file, regular files only", at, InputKinds::RegularOnly, std::string(kBound, 'a'), ""},
  };
  for (const Case& c : cases) {
    Outcome got = read_outcome(c.path, kBound, c.kinds);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
}

// An endless input is read one byte past the bound and no further; a file
// whose size is past the bound is refused unread, whatever the bound (the
// archive's 4 GiB included, which no test reads).
TEST(InputFile, ReadsAtMostOneBytePastTheBound) {
  ReadCount before = read_count();
  EXPECT_EQ(read_outcome("/dev/zero", kBound).error, "too large: " + kOverBound);
  uint64_t read = read_since(before);
  EXPECT_GT(read, kBound);
  EXPECT_LE(read, kBound + 1);

  kestrune::storage::testing::TempDir dir;
  struct Sized {
    uint64_t bound;
    std::string text;
  };
  const Sized sizes[] = {
      {kBound, kOverBound},
      {kMaxInputFileBytes, "larger than 256 MiB (268435456 bytes), the most read from one input file"},
      {kMaxArchiveInputBytes, "larger than 4 GiB (4294967296 bytes), the most read from one input file"},
      {1000, "larger than 1000 bytes, the most read from one input file"},
  };
  for (const Sized& s : sizes) {
    const fs::path big = dir.path() / ("big-" + std::to_string(s.bound));
    sparse_file(big, s.bound + 1);
    before = read_count();
    EXPECT_EQ(read_outcome(big, s.bound).error, "too large: " + s.text) << s.bound;
    EXPECT_EQ(read_since(before), 0u) << s.bound;
    // At the bound it is read whole (small bounds only: no test reads more).
    if (s.bound <= kBound) {
      sparse_file(big, s.bound);
      EXPECT_EQ(read_outcome(big, s.bound).text, std::string(s.bound, '\0')) << s.bound;
    }
  }
}

// FIFOs (and so process substitution) are read like files: to their end,
// or to the bound while the writer goes on.
TEST(InputFile, FifosAreReadToTheirEndOrTheBound) {
  kestrune::storage::testing::TempDir dir;
  const fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // More than a pipe holds, so the writer waits for the reader.
  const size_t whole = 200 * 1024;
  std::thread writer = fifo_writer(fifo, whole);
  Outcome got = read_outcome(fifo, 1024 * 1024);
  writer.join();
  EXPECT_EQ(got.text, std::string(whole, 'f'));

  writer = fifo_writer(fifo, std::nullopt);
  got = read_outcome(fifo, kBound);
  writer.join();  // the reader closed its end: the writer gets EPIPE
  EXPECT_EQ(got.error, "too large: " + kOverBound);
}

}  // namespace input_file_test
