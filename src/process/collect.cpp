/*
 * Runs a child to its end while both output pipes are drained into capped captures. Each public
 * entry point moves its work onto a strand of its own. collect_on_strand spawns the child and
 * closes its piped input. It then either awaits exit_and_streams alone or races it against a
 * timer. exit_and_streams runs two drains and the exit wait as one parallel group, and all three
 * write into the Collected held by collect_on_strand's frame.
 */
#include "process/collect.h"

#include <vector>
#include <algorithm>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrune::process {

namespace {

// Reads until end of file, keeping at most max_bytes and counting the rest as dropped. For
// example, with max_bytes 10, 8 bytes held and a read of 5, room is 2, so 2 bytes are appended and
// dropped grows by 3.
asio::awaitable<void> drain(std::unique_ptr<PipeReader> reader, StreamCapture* capture, std::size_t max_bytes) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    std::size_t n = co_await reader->read_some(buf);
    if (n == 0) co_return;
    std::size_t room = max_bytes - std::min(max_bytes, capture->bytes.size());
    std::size_t keep = std::min(room, n);
    capture->bytes.append(buf.data(), keep);
    capture->dropped += n - keep;
  }
}

asio::awaitable<void> wait_into(Child* child, std::optional<ExitStatus>* status) {
  *status = co_await child->wait();
}

// Waits for the exit and both streams together. Runs on the collecting
// strand; everything it points to lives in collect_on_strand's frame, which
// outlives it.
asio::awaitable<void> exit_and_streams(Child* child, Collected* result, std::size_t max_bytes) {
  auto ex = co_await asio::this_coro::executor;
  auto out = child->take_stdout();
  auto err = child->take_stderr();
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, drain(std::move(out), &result->out, max_bytes), asio::deferred),
      asio::co_spawn(ex, drain(std::move(err), &result->err, max_bytes), asio::deferred),
      asio::co_spawn(ex, wait_into(child, &result->status), asio::deferred));
  // With wait_for_one_error, the first failure cancels the other two members, so they report
  // cancellation errors of their own.
  auto [order, e1, e2, e3] = co_await group.async_wait(asio::experimental::wait_for_one_error(), asio::use_awaitable);
  (void)order;
  // The first loop rethrows the real failure rather than a cancellation it caused. The second loop
  // throws a cancellation only when every error is one, as when the whole run was cancelled.
  for (const auto& e : {e1, e2, e3}) {
    if (e && !async::is_cancellation(e)) std::rethrow_exception(e);
  }
  for (const auto& e : {e1, e2, e3}) {
    if (e) std::rethrow_exception(e);
  }
}

asio::awaitable<Collected> collect_on_strand(Command command, CollectOptions options) {
  auto ex = co_await asio::this_coro::executor;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  Child child = spawn(ex, command);
  if (auto in = child.take_stdin()) in->close();

  Collected result;
  result.pid = child.id();
  // With no time-out, the run ends only when the exit and both ends of file have arrived.
  if (!options.timeout) {
    co_await exit_and_streams(&child, &result, options.max_bytes_per_stream);
    co_return result;
  }

  asio::steady_timer timer(ex, *options.timeout);
  auto race = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, exit_and_streams(&child, &result, options.max_bytes_per_stream), asio::deferred),
      timer.async_wait(asio::deferred));
  auto [order, work_error, timer_error] =
      co_await race.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Order 1 with no timer error means the timer truly expired first; a cancelled timer carries an
  // error. The group has then cancelled the work. The status is cleared because the exit wait may
  // have finished before both drains did.
  if (order[0] == 1 && !timer_error) {
    child.kill();
    result.timed_out = true;
    result.status.reset();
    co_return result;
  }
  if (work_error) std::rethrow_exception(work_error);
  co_return result;
}

asio::awaitable<std::optional<ExitStatus>> wait_on_strand(Child* child, std::chrono::milliseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<ExitStatus> status;
  asio::steady_timer timer(ex, timeout);
  auto race = asio::experimental::make_parallel_group(asio::co_spawn(ex, wait_into(child, &status), asio::deferred),
                                                      timer.async_wait(asio::deferred));
  auto [order, wait_error, timer_error] =
      co_await race.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Same race as above with only the exit wait; the group is killed on expiry, and the leader is
  // reaped later by the Child's destructor.
  if (order[0] == 1 && !timer_error) {
    child->kill();
    co_return std::nullopt;
  }
  if (wait_error) std::rethrow_exception(wait_error);
  co_return status;
}

}  // namespace

// Each call gets a fresh strand, so waits on different children never share cancellation slots.
asio::awaitable<std::optional<ExitStatus>> wait_for_exit(Child& child, std::chrono::milliseconds timeout) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, wait_on_strand(&child, timeout), asio::use_awaitable);
}

asio::awaitable<Collected> run_collect(Command command, CollectOptions options) {
  // Parallel groups need a strand of their own (cancellation slots are
  // single-threaded).
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, collect_on_strand(std::move(command), options), asio::use_awaitable);
}

}  // namespace kestrune::process
