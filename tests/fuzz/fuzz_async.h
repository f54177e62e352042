// The runtime the fuzz targets that drive coroutines share: one worker, so
// an input runs the same way every time.
#pragma once

#include "async/runtime.h"

inline kestrune::async::Runtime& fuzz_runtime() {
  static kestrune::async::Runtime runtime(kestrune::async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2});
  return runtime;
}

template <typename T>
T fuzz_run(kestrune::asio::awaitable<T> task) {
  return fuzz_runtime().run(std::move(task));
}
