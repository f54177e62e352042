// Fixtures of the scheduler's store tests: a migrated store (shared with
// the repository tests), a runtime to drive coroutines, a job builder, and
// the sqlite3 command-line tool as an outside writer and reader.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "repositories/store_and_lock_probe.h"
#include "scheduler/civil_time.h"
#include "scheduler/job.h"

namespace kestrune::scheduler::testing {

using storage::testing::MigratedStore;

// The tests' one runtime. It is never destroyed: a store job's completion
// still holds work on the runtime for a moment after the awaiting coroutine
// has resumed, so a runtime torn down right after a call could be touched
// after its end.
inline async::Runtime& test_runtime() {
  static auto* rt = new async::Runtime(async::RuntimeOptions{2, 8});
  return *rt;
}

// Runs a coroutine on the tests' runtime and returns its result.
// REQUIRES: not called from a coroutine running on that runtime.
template <typename T>
T run(asio::awaitable<T> work) {
  return test_runtime().run(std::move(work));
}

inline ScheduledJob make_job(std::string id, Trigger trigger, types::Timestamp created = at(2024, 1, 1)) {
  return ScheduledJob{std::move(id),
                      "job",
                      std::nullopt,
                      std::move(trigger),
                      types::Json::object({{"prompt", "hello"}}),
                      default_retry_policy(),
                      {},
                      true,
                      std::nullopt,
                      std::nullopt,
                      created,
                      created};
}

// Standard output of a shell command; the test fails when it exits non-zero.
inline std::string shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Runs SQL through the sqlite3 tool on the store's file; its output.
inline std::string sqlite3_tool(const MigratedStore& store, const std::string& sql) {
  return shell("sqlite3 -bail " + quoted(store.path()) + " " + quoted(sql));
}

}  // namespace kestrune::scheduler::testing
