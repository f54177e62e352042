#include "async/parking.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kestrune::async {

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace kestrune::async

namespace kestrune::async::detail {

using boost::system::error_code;

// The coroutines of one execution context that are parked anywhere. Lock
// order: a parking's mutex, then this one.
struct ParkedRegistry {
  std::mutex mu;
  bool shut_down = false;                                                   // guarded by mu
  std::unordered_map<const Parking::Waiter*, std::weak_ptr<Parking>> parked;  // guarded by mu
};

struct Parking::Waiter {
  explicit Waiter(int q) : queue(q) {}
  virtual ~Waiter() {
    if (!registry) return;
    std::lock_guard lk(registry->mu);
    registry->parked.erase(this);
  }
  // Hands the result to the suspended coroutine through its own executor.
  // Called at most once, with the parking mutex held.
  virtual void resume(error_code ec) = 0;
  const int queue;
  std::shared_ptr<ParkedRegistry> registry;  // set once parked
};

// One per execution context. At the context's shutdown it destroys the
// coroutines still parked (their frames would otherwise never be released:
// no queue of the context holds them).
class ParkingService : public asio::execution_context::service {
 public:
  using key_type = ParkingService;
  static inline asio::execution_context::id id;

  explicit ParkingService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), registry_(std::make_shared<ParkedRegistry>()) {}

  const std::shared_ptr<ParkedRegistry>& registry() const noexcept { return registry_; }

 private:
  void shutdown() override {
    std::unordered_map<const Parking::Waiter*, std::weak_ptr<Parking>> parked;
    {
      std::lock_guard lk(registry_->mu);
      registry_->shut_down = true;
      parked.swap(registry_->parked);
    }
    std::vector<std::shared_ptr<Parking::Waiter>> doomed;
    for (auto& [waiter, weak] : parked) {
      if (auto p = weak.lock()) {
        if (auto w = p->withdraw(waiter)) doomed.push_back(std::move(w));
      }
    }
    doomed.clear();  // destroys the coroutine frames, outside every lock
  }

  std::shared_ptr<ParkedRegistry> registry_;
};

namespace {

template <typename Handler>
struct WaiterFor final : Parking::Waiter {
  WaiterFor(int q, Handler h)
      : Waiter(q),
        handler(std::move(h)),
        // A parked coroutine counts as outstanding work, as a pending timer
        // does: io_context::run() does not return under it.
        work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
  void resume(error_code ec) override {
    asio::post(work, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  Handler handler;
  asio::any_io_executor work;
};

}  // namespace

// Installed in the waiting operation's cancellation slot. It runs on the
// waiter's executor; the parking may meanwhile have woken the waiter from
// another thread, which the membership test under the lock settles.
struct CancelWaiter {
  std::weak_ptr<Parking> parking;
  std::weak_ptr<Parking::Waiter> waiter;

  void operator()(asio::cancellation_type_t type) {
    constexpr auto kHonoured = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                               asio::cancellation_type::total;
    if ((type & kHonoured) == asio::cancellation_type::none) return;
    auto p = parking.lock();
    auto w = waiter.lock();
    if (!p || !w) return;
    std::lock_guard lk(p->mu_);
    auto it = std::find(p->waiters_.begin(), p->waiters_.end(), w);
    if (it == p->waiters_.end()) return;  // already woken
    p->waiters_.erase(it);
    w->resume(asio::error::operation_aborted);
  }
};

#if defined(__SANITIZE_THREAD__)
void keep_tsan_suppressions();
Parking::~Parking() { keep_tsan_suppressions(); }
#else
Parking::~Parking() = default;
#endif

std::shared_ptr<Parking::Waiter> Parking::withdraw(const Waiter* waiter) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(waiters_.begin(), waiters_.end(), [waiter](const auto& w) { return w.get() == waiter; });
  if (it == waiters_.end()) return nullptr;
  auto w = std::move(*it);
  waiters_.erase(it);
  return w;
}

void Parking::wait_blocking(std::unique_lock<std::mutex>& lk, int queue) {
  ++blocked_;
  blocked_cv_.wait(lk, [&] { return ready_locked(queue); });
  --blocked_;
}

void Parking::wake_all_locked(int queue) noexcept {
  if (blocked_ > 0) blocked_cv_.notify_all();
  auto keep = std::partition(waiters_.begin(), waiters_.end(),
                             [queue](const std::shared_ptr<Waiter>& w) { return w->queue != queue; });
  for (auto it = keep; it != waiters_.end(); ++it) (*it)->resume(error_code{});
  waiters_.erase(keep, waiters_.end());
}

asio::awaitable<void> Parking::park(int queue) {
  auto initiate = [this, queue](auto handler) {
    using Handler = decltype(handler);
    std::unique_lock lk(mu_);
    auto w = std::make_shared<WaiterFor<Handler>>(queue, std::move(handler));
    if (ready_locked(queue)) {
      w->resume(error_code{});
      return;
    }
    auto& context = asio::query(w->work, asio::execution::context);
    auto registry = asio::use_service<ParkingService>(context).registry();
    {
      std::lock_guard reg(registry->mu);
      if (registry->shut_down) {
        w->resume(asio::error::operation_aborted);
        return;
      }
      registry->parked.emplace(w.get(), weak_from_this());
    }
    w->registry = std::move(registry);
    auto slot = asio::get_associated_cancellation_slot(w->handler);
    if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{weak_from_this(), w});
    waiters_.push_back(std::move(w));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(initiate,
                                                                                  asio::use_awaitable);
}

}  // namespace kestrune::async::detail
