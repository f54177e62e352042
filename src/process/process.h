// Child processes: the one way this program starts another program.
//
//   process::Command cmd{.program = "git", .args = {"status", "--porcelain"}};
//   cmd.env = process::Environment{{"PATH", "/usr/bin:/bin"}};   // nothing else reaches the child
//   cmd.stdout_mode = process::Stdio::Pipe;
//   process::Child child = process::spawn(co_await asio::this_coro::executor, cmd);
//   auto out = child.take_stdout();             // an async::ByteReader
//   ... co_await out->read_some(buf) ...
//   process::ExitStatus st = co_await child.wait();
//
// For the common case of "run, collect both streams, stop after a time-out"
// use process::run_collect (process/collect.h).
//
// Rules every child follows:
//   * It leads a process group of its own (its group id is its process id),
//     so everything it starts can be stopped together.
//   * It inherits no descriptor but its three standard streams, whatever
//     flags the descriptors of this process carry.
//   * Signal dispositions and the signal mask start at their defaults (this
//     process ignores SIGPIPE; a child does not).
//   * When its Child object is destroyed, the whole group is killed with
//     SIGKILL and the leader is reaped. The leader is not reaped earlier
//     unless asked (reap_when_ended): wait() reads its status and leaves it a
//     zombie, so its process id (and with it the group id) cannot be reused
//     while the Child exists and kill() always reaches the right group.
//
// Thread-safety: a Child is used by one coroutine at a time, except kill()
// and id(), which any thread may call. Pipe ends are independent objects.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/awaitable.h"
#include "async/byte_stream.h"
#include "types/error.h"

namespace kestrune::process {

enum class Stdio {
  Inherit,  // the child shares this process's stream
  Null,     // the null device
  Pipe,     // a pipe to this process; take it with take_stdin() etc.
};

// Variables given to a child, in order; a later pair replaces an earlier
// one of the same name.
using Environment = std::vector<std::pair<std::string, std::string>>;

struct Command {
  // A path (anything holding "/"), or a bare name searched in the PATH the
  // child will get (this process's PATH when `env` leaves PATH out, or when
  // `env` is unset).
  std::string program;
  std::vector<std::string> args = {};
  // Unset: the child inherits this process's environment. Set: the child
  // gets exactly these variables.
  std::optional<Environment> env = std::nullopt;
  // Unset: this process's working directory.
  std::optional<std::string> working_dir = std::nullopt;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Inherit;
};

// How a child ended: exactly one of the two is set.
struct ExitStatus {
  std::optional<int> code = std::nullopt;    // it exited with this status (0-255)
  std::optional<int> signal = std::nullopt;  // a signal ended it
  bool success() const noexcept { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// Display texts: the operating system's message, e.g. "No such file or
// directory (os error 2)". Diagnostic: Os { code: 2, kind: NotFound, message: "..." }.
class ProcessError : public types::Error {
 public:
  explicit ProcessError(int os_error);
  int os_error() const noexcept { return os_error_; }
  types::Diag diagnostic() const override;

 private:
  int os_error_;
};

// The writing end of a pipe to a child's standard input.
class PipeWriter final : public async::ByteWriter {
 public:
  ~PipeWriter() override;
  asio::awaitable<void> write_all(std::string bytes) override;
  void close() override;

  struct Impl;
  explicit PipeWriter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// The reading end of a pipe from a child's standard output or error.
class PipeReader final : public async::ByteReader {
 public:
  ~PipeReader() override;
  asio::awaitable<std::size_t> read_some(std::span<char> buffer) override;

  struct Impl;
  explicit PipeReader(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

class Child {
 public:
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the group (SIGKILL) and reaps the leader. Blocks until the leader
  // is gone, which after SIGKILL is at once unless the kernel holds it.
  ~Child();

  // The leader's process id, also the group's id.
  int id() const noexcept;

  // The pipe ends of the streams whose mode is Pipe; each can be taken once
  // (nullptr afterwards, and for streams not piped).
  std::unique_ptr<PipeWriter> take_stdin();
  std::unique_ptr<PipeReader> take_stdout();
  std::unique_ptr<PipeReader> take_stderr();

  // Waits until the leader has ended and returns how. Cancellable (the child
  // keeps running). Once known, the status is returned at once.
  asio::awaitable<ExitStatus> wait();
  // The status if the leader has ended, without waiting.
  std::optional<ExitStatus> try_wait();

  // Sends SIGKILL to the whole group. Harmless when everything has ended.
  void kill() noexcept;

  // For a child kept long after it may have ended (a server held until its
  // entry is dropped): as soon as the leader ends, the rest of its group is
  // killed, as the destructor would, and the leader is reaped, so no zombie
  // waits for the Child to go. Its status stays readable through try_wait()
  // and wait(); kill() then does nothing, and id() may name another process.
  // Call once; returns at once.
  void reap_when_ended();

  struct Impl;
  explicit Child(std::unique_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Starts `command` on `ex` (its pipes and its wait run there). Throws
// ProcessError when the program cannot be found or started.
Child spawn(const async::Executor& ex, const Command& command);

// This process's own standard input and output as byte streams, for a
// protocol served over them. Each wraps a duplicate of descriptor 0 or 1;
// the runtime switches the shared file description to non-blocking mode.
// A failed write to the output is also kept as the process's standard
// output failure (types::record_standard_output_failure); when standard
// output was closed at start, every write fails with EBADF.
std::unique_ptr<PipeReader> open_standard_input(const async::Executor& ex);
std::unique_ptr<PipeWriter> open_standard_output(const async::Executor& ex);

// One POSIX shell word: the text in single quotes, each single quote
// written as '\''. Every word is quoted, so any text is passed as one
// argument with no expansion.
std::string shell_quote(std::string_view text);

// Looks `name` up as spawn() would: a name holding "/" is returned as it
// is; otherwise the first executable regular file `dir/name` of `path`
// (colon-separated; empty entries mean the current directory). nullopt when
// none is found.
std::optional<std::string> find_program(const std::string& name, const std::string& path);

}  // namespace kestrune::process
