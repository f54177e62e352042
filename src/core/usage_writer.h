// Writes the usage rows of model replies to the token-usage ledger.
//
// The router (or the recording wrapper of a backend used without one) hands
// each reply's row to record() on the thread that reads the reply; record
// only queues it. One writer task per server drains the queue in batches of
// at most kMaxTokenUsageBatchRows rows, off the reader's thread. A failed
// batch is logged (WARN, target kestrune_core) and dropped: usage figures
// never stop a turn. Loop token budgets, statistics and /v1/usage read the
// ledger, so they see a reply's tokens once its batch has been written.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/task.h"
#include "llm/usage.h"
#include "storage/repositories/token_usage.h"

namespace kestrune::core {

class TokenUsageWriter final : public llm::UsageRecorder {
 public:
  // Rows waiting beyond this are dropped with a warning (the store is then
  // far behind or stuck).
  static constexpr std::size_t kQueueCapacity = 65536;

  // Starts the writer task on `ex`.
  TokenUsageWriter(const async::Executor& ex, std::shared_ptr<storage::TokenUsageRepository> repo);
  ~TokenUsageWriter() override;

  // Thread-safe; never blocks and never throws. Rows recorded after close()
  // are dropped.
  void record(llm::TokenUsage usage) override;

  // Stops accepting rows, then waits until every row queued before has been
  // written (or its batch has failed). Idempotent.
  async::Task<void> close();

 private:
  static async::Task<void> drain(async::Receiver<storage::NewTokenUsage> rx,
                                 std::shared_ptr<storage::TokenUsageRepository> repo);

  std::mutex mu_;
  async::Sender<storage::NewTokenUsage> tx_;  // guarded by mu_; empty once closed
  async::JoinHandle<void> task_;
};

// The ledger row of a recorded reply (counts beyond int32 saturate).
storage::NewTokenUsage ledger_row(const llm::TokenUsage& usage);

}  // namespace kestrune::core
