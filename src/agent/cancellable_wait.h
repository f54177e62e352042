// Waiting on work that a turn's cancellation may abandon.
//
//   auto settled = co_await detail::wait_or_abandon(token, backend_open(backend, req));
//   if (!settled) { /* the token fired first: stop waiting */ }
//   ChatStreamPtr s = settled->take();   // the work's value, or rethrows its exception
//
// The work runs as its own coroutine on the caller's executor (the run's
// strand). The caller waits for whichever comes first, the work's end or the
// token; when the token wins the caller goes on at once, the work is told to
// stop (Asio terminal cancellation) and is left to finish in the background,
// its result discarded. Work that ignores cancellation (a tool on the blocking
// pool, a gate that does not look) therefore never holds the turn up.
//
// Because it may outlive the wait, the work must own everything it touches:
// build it from coroutines that take their arguments by value (shared handles,
// copied texts), never from references into the caller's frame.
//
// When the caller itself is cancelled through Asio (its task aborted), the wait
// throws operation_aborted as any wait does, and the work is told to stop too.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/cancellation.h"
#include "async/channel.h"

namespace kestrune::agent::detail {

// How abandoned work ended: a value or an exception. `cancelled` marks the
// token's entry in the wait's channel.
template <typename T>
struct Settled {
  bool cancelled = false;
  std::optional<T> value;
  std::exception_ptr error;

  // The value, or the work's exception rethrown.
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

// The stop signal of one piece of work. Touched only on the work's executor
// (the strand it shares with the waiter), so `done` needs no lock.
struct WorkControl {
  asio::cancellation_signal signal;
  bool done = false;

  // Tells the work to stop unless it already ended. REQUIRES: on the strand.
  void stop() {
    if (!done) signal.emit(asio::cancellation_type::terminal);
  }
};

template <typename T>
asio::awaitable<void> settle_into(asio::awaitable<T> work, async::Sender<Settled<T>> tx) {
  Settled<T> out;
  try {
    out.value.emplace(co_await std::move(work));
  } catch (...) {
    out.error = std::current_exception();
  }
  (void)tx.try_send(std::move(out));
}

// The first entry of the wait's channel; when the waiting task itself is
// cancelled, tells the work to stop before passing the cancellation on.
template <typename T>
asio::awaitable<std::optional<Settled<T>>> receive_or_stop(async::Receiver<Settled<T>>& rx, WorkControl& control) {
  try {
    co_return co_await rx.recv();
  } catch (...) {
    control.stop();
    throw;
  }
}

// Waits for `work` unless `token` fires first (nullopt then, also when it had
// fired before the call, in which case the work is never started).
template <typename T>
asio::awaitable<std::optional<Settled<T>>> wait_or_abandon(async::CancellationToken token, asio::awaitable<T> work) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;

  // Room for both entries, so neither side ever waits to report.
  auto [tx, rx] = async::make_channel<Settled<T>>(2);
  auto control = std::make_shared<WorkControl>();

  async::Sender<Settled<T>> cancel_tx = tx;
  std::function<void()> on_cancel = [cancel_tx = std::move(cancel_tx)]() mutable {
    (void)cancel_tx.try_send(Settled<T>{true, std::nullopt, nullptr});
  };
  async::CancelRegistration registration = token.on_cancel(std::move(on_cancel));

  auto body = settle_into<T>(std::move(work), std::move(tx));
  // The completion handler runs on `ex` like the waiter. It releases the
  // control block through a posted no-op, never inline: the slot it carries
  // must outlive the spawned coroutine's own teardown.
  auto finished = [control, ex](std::exception_ptr) mutable {
    control->done = true;
    asio::post(ex, [keep = std::move(control)] {});
  };
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(control->signal.slot(), std::move(finished)));

  std::optional<Settled<T>> entry = co_await receive_or_stop(rx, *control);
  registration.reset();
  if (!entry || entry->cancelled) {
    control->stop();
    co_return std::nullopt;
  }
  co_return entry;
}

}  // namespace kestrune::agent::detail
