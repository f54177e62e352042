#include "async/task.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>

namespace kestrune::async::detail {

struct TaskCore::Control {
  explicit Control(const Executor& ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;  // emitted on `strand` only
};

TaskCore::TaskCore() = default;
TaskCore::~TaskCore() = default;

void spawn_core(const Executor& ex, std::shared_ptr<TaskCore> core, asio::awaitable<void> body) {
  core->control = std::make_unique<TaskCore::Control>(ex);
  auto& control = *core->control;
  // The completion handler runs on the strand, as abort's emission does, so
  // the signal is never emitted while the coroutine machinery tears down.
  asio::co_spawn(control.strand, std::move(body),
                 asio::bind_cancellation_slot(control.signal.slot(), [core](std::exception_ptr e) {
                   std::lock_guard lk(core->mutex());
                   core->error = std::move(e);
                   core->done = true;
                   core->wake_all_locked(TaskCore::kJoinQueue);
                 }));
}

void abort_core(const std::shared_ptr<TaskCore>& core) {
  asio::dispatch(core->control->strand, [core] {
    {
      std::lock_guard lk(core->mutex());
      if (core->done) return;
    }
    core->control->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace kestrune::async::detail
