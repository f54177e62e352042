// The runtime's executor under a task's strand: new tasks started from a
// task get strands of their own over it instead of queueing behind the
// starting task's strand (tasks run on strands of either form below).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "async/awaitable.h"

namespace kestrune::async {

inline Executor runtime_executor(const Executor& ex) {
  if (const auto* strand = ex.target<asio::strand<Executor>>()) return strand->get_inner_executor();
  if (const auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return ex;
}

}  // namespace kestrune::async
