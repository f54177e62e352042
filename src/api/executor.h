// The runtime's executor under a task's strand: new tasks started from a
// task get strands of their own over it instead of queueing behind the
// starting task's strand.
#pragma once

#include <boost/asio/strand.hpp>

#include "async/awaitable.h"

namespace kestrune::api {

inline async::Executor runtime_executor(const async::Executor& ex) {
  if (const auto* strand = ex.target<asio::strand<async::Executor>>()) return strand->get_inner_executor();
  return ex;
}

}  // namespace kestrune::api
