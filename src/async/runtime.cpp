#include "async/runtime.h"

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/crypto.h>

namespace kestrune::async {

namespace {

constexpr std::size_t kDefaultBlockingThreads = 4;

// The blocking pool of one execution context. Shutting the context down
// waits for the jobs already handed to the pool, whose completions then land
// in the (stopped) context and are destroyed with it.
class BlockingPool : public asio::execution_context::service {
 public:
  using key_type = BlockingPool;
  static inline asio::execution_context::id id;

  BlockingPool(asio::execution_context& ctx, std::size_t threads)
      : asio::execution_context::service(ctx), pool_(std::max<std::size_t>(threads, 1)) {}
  explicit BlockingPool(asio::execution_context& ctx) : BlockingPool(ctx, kDefaultBlockingThreads) {}

  asio::thread_pool& pool() noexcept { return pool_; }

 private:
  void shutdown() override { pool_.join(); }
  asio::thread_pool pool_;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t workers) : ioc(static_cast<int>(workers)), guard(asio::make_work_guard(ioc)) {}
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
};

Runtime::Runtime(RuntimeOptions options) {
  // OpenSSL keeps state per thread (its error queue among it), freed when
  // the thread ends while OpenSSL is still up; its own clean-up runs at exit.
  // Set up before any worker starts, that clean-up is registered before a
  // runtime that lives until exit (a static one) and so runs after the
  // runtime has joined its threads, whichever worker first uses OpenSSL
  // (libcurl, loaded on the first transfer, initialises it there). Loading
  // the configuration is what any first use does anyway; with no option the
  // call would return at once.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  std::size_t workers = options.worker_threads;
  if (workers == 0) workers = std::max(1u, std::thread::hardware_concurrency());
  impl_ = std::make_unique<Impl>(workers);
  asio::make_service<BlockingPool>(impl_->ioc, options.blocking_threads);
  impl_->threads.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

Runtime::~Runtime() {
  impl_->guard.reset();
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  // Let blocking jobs finish while every service of the context is still up:
  // their completions post through strands, and the strand service shuts
  // down before the blocking pool when the context is destroyed.
  asio::use_service<BlockingPool>(impl_->ioc).pool().join();
}

Executor Runtime::executor() const { return impl_->ioc.get_executor(); }
asio::io_context& Runtime::io_context() { return impl_->ioc; }
std::size_t Runtime::worker_count() const noexcept { return impl_->threads.size(); }

void Runtime::block_on(asio::awaitable<void> main) {
  std::promise<void> done;
  auto result = done.get_future();
  asio::co_spawn(asio::make_strand(impl_->ioc), std::move(main), [&done](std::exception_ptr e) {
    if (e) {
      done.set_exception(std::move(e));
    } else {
      done.set_value();
    }
  });
  result.get();
}

namespace detail {

asio::awaitable<void> run_blocking_job(std::function<void()> job) {
  auto initiate = [&job](auto handler) {
    auto ex = asio::get_associated_executor(handler);
    auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context)).pool();
    // Keeps the caller's context alive for the resumption.
    auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
    asio::post(pool, [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
      std::exception_ptr error;
      try {
        job();
      } catch (...) {
        error = std::current_exception();
      }
      job = nullptr;
      asio::post(work, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(initiate,
                                                                                         asio::use_awaitable);
}

}  // namespace detail

}  // namespace kestrune::async
