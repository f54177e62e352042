// The process's coroutine runtime and its blocking pool.
//
//   int main() {
//     async::Runtime rt;                 // io_context + worker threads + blocking pool
//     return rt.run(serve());            // blocks until serve() ends; rethrows its exception
//   }
//
// Inside a coroutine, blocking work (files, processes, libcurl, SQLite) goes
// to the blocking pool and the coroutine resumes on its own executor:
//
//   auto read = [&] { return read_file(p); };
//   std::string text = co_await async::run_blocking(read);
//
// (g++ 12 mishandles temporaries created inside a co_await expression, such
// as a capturing lambda or a braced argument: name them first, as above.)
//
// The blocking pool belongs to the io_context the awaiting coroutine runs on;
// an io_context not owned by a Runtime gets a small default pool on first use.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "async/awaitable.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace kestrune::async {

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: one per hardware thread
  std::size_t blocking_threads = 8;  // threads of the blocking pool
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  // Stops the io_context, joins the workers, then waits for blocking jobs
  // still running. Coroutines left suspended are destroyed.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() const;
  asio::io_context& io_context();
  std::size_t worker_count() const noexcept;

  // Runs `main` as a task and blocks the calling thread until it ends;
  // returns its value or rethrows its exception.
  // REQUIRES: not called from one of this runtime's threads.
  template <typename T>
  T run(asio::awaitable<T> main);

 private:
  void block_on(asio::awaitable<void> main);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace detail {

// Runs `job` on the blocking pool of the awaiting coroutine's io_context and
// resumes the coroutine on its executor; rethrows what `job` threw. The wait
// is not cancellable: the job always runs to its end.
asio::awaitable<void> run_blocking_job(std::function<void()> job);

template <typename T>
asio::awaitable<void> store_into(std::optional<T>* out, asio::awaitable<T> body) {
  out->emplace(co_await std::move(body));
}

}  // namespace detail

// Runs `fn()` on the blocking pool; yields its result or rethrows. `fn` may
// be move-only; it is destroyed on the pool thread.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  // The job owns the callable and the result slot, so nothing it touches
  // lives in this frame.
  auto call = std::make_shared<F>(std::move(fn));
  auto out = std::make_shared<std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>>();
  std::function<void()> job = [call = std::move(call), out]() mutable {
    if constexpr (std::is_void_v<R>) {
      (*call)();
      out->emplace(true);
    } else {
      out->emplace((*call)());
    }
    call.reset();
  };
  co_await detail::run_blocking_job(std::move(job));
  if constexpr (!std::is_void_v<R>) co_return std::move(**out);
}

template <typename T>
T Runtime::run(asio::awaitable<T> main) {
  if constexpr (std::is_void_v<T>) {
    block_on(std::move(main));
  } else {
    std::optional<T> out;
    block_on(detail::store_into<T>(&out, std::move(main)));
    return std::move(*out);
  }
}

}  // namespace kestrune::async
