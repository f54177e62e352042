// Running a child to its end and collecting what it printed.
//
//   process::CollectOptions opts{.timeout = std::chrono::seconds(3), .max_bytes_per_stream = 65536};
//   process::Collected r = co_await process::run_collect(cmd, opts);
//   if (r.timed_out) ...; else if (r.status->success()) use(r.out.bytes);
//
// Both standard output and error are piped and drained at the same time as
// the wait for the exit, so a child filling one pipe never blocks. A piped
// standard input is closed at once (the child reads end of file).
//
// The run ends when the leader has exited and both pipes have reached end of
// file, or when the time-out elapses; then the whole process group is killed
// and the leader reaped. Abandoning the run (cancelling the awaiting
// coroutine) does the same, so no process of the group outlives the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "async/awaitable.h"
#include "process/process.h"

namespace kestrune::process {

struct CollectOptions {
  // Unset: no time limit.
  std::optional<std::chrono::milliseconds> timeout = std::nullopt;
  // Bytes of one stream past this many are counted and dropped as they
  // arrive (the pipe is still drained to its end).
  std::size_t max_bytes_per_stream = std::numeric_limits<std::size_t>::max();
};

struct StreamCapture {
  std::string bytes;       // at most max_bytes_per_stream
  std::uint64_t dropped = 0;  // bytes read past that
};

struct Collected {
  int pid = -1;
  std::optional<ExitStatus> status;  // unset when the run timed out
  StreamCapture out;
  StreamCapture err;
  bool timed_out = false;  // the streams hold what was read until then
};

// Waits for `child`'s leader to end, for at most `timeout`: its status, or
// nullopt when the time ran out, in which case the whole group has been
// killed (the leader is reaped when the Child goes). Cancellable.
// REQUIRES: `child` outlives the wait.
asio::awaitable<std::optional<ExitStatus>> wait_for_exit(Child& child, std::chrono::milliseconds timeout);

// Throws ProcessError when the child cannot be started, and
// boost::system::system_error when reading a pipe or waiting fails.
// `command`'s stdout and stderr modes are replaced by Pipe.
asio::awaitable<Collected> run_collect(Command command, CollectOptions options);

}  // namespace kestrune::process
