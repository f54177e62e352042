/*
 * Turns each reply's token-usage record into a ledger row and puts it on a bounded channel; one
 * spawned coroutine receives the rows and inserts them into the repository in batches. The sender
 * sits behind a mutex because record, close and the destructor may use or reset it from different
 * threads. Resetting the sender closes the channel, and the drain loop then ends once it has
 * consumed what was queued. close() also awaits the drain task, while the destructor only closes
 * the channel.
 */
#include "core/usage_writer.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <vector>

#include "log/log.h"

namespace kestrune::core {

namespace {

constexpr std::string_view kUsageLogTarget = "kestrune_core";

std::optional<int32_t> narrow(const std::optional<uint32_t>& v) {
  if (!v) return std::nullopt;
  // An empty count stays empty; larger counts saturate instead of wrapping, so 3000000000 becomes
  // 2147483647.
  return static_cast<int32_t>(std::min<uint32_t>(*v, std::numeric_limits<int32_t>::max()));
}

}  // namespace

storage::NewTokenUsage ledger_row(const llm::TokenUsage& usage) {
  storage::NewTokenUsage row;
  row.ts = usage.ts;
  row.user_id = usage.user_id;
  row.session_id = usage.session_id;
  row.provider_id = usage.provider_id;
  row.model = usage.model;
  row.prompt_tokens = narrow(usage.prompt_tokens);
  row.completion_tokens = narrow(usage.completion_tokens);
  row.total_tokens = narrow(usage.total_tokens);
  row.request_id = usage.request_id;
  return row;
}

TokenUsageWriter::TokenUsageWriter(const async::Executor& ex, std::shared_ptr<storage::TokenUsageRepository> repo) {
  auto [tx, rx] = async::make_channel<storage::NewTokenUsage>(kQueueCapacity);
  tx_ = std::move(tx);
  // The receiver and repository are passed by value into the coroutine, so the task holds its own
  // references to them.
  task_ = async::spawn_task(ex, drain(std::move(rx), std::move(repo)));
}

TokenUsageWriter::~TokenUsageWriter() {
  // Without close() the task ends once the queue is drained; it owns what it
  // uses, so it may outlive the writer.
  std::lock_guard lock(mu_);
  tx_.reset();
}

void TokenUsageWriter::record(llm::TokenUsage usage) {
  std::lock_guard lock(mu_);
  // A closed channel drops the row without a warning; only a full queue is logged.
  switch (tx_.try_send(ledger_row(usage))) {
    case async::TrySend::Sent:
    case async::TrySend::Closed:
      return;
    case async::TrySend::Full:
      break;
  }
  log::warn(kUsageLogTarget, "token usage row dropped: the ledger writer is behind",
            {{"provider", usage.provider_id}, {"model", usage.model}});
}

async::Task<void> TokenUsageWriter::close() {
  {
    std::lock_guard lock(mu_);
    tx_.reset();
  }
  if (task_.valid() && !task_.is_finished()) {
    // The handle is moved into a local before awaiting, so the member no longer holds the task
    // while close waits on it.
    auto task = std::move(task_);
    co_await task.join();
  }
}

async::Task<void> TokenUsageWriter::drain(async::Receiver<storage::NewTokenUsage> rx,
                                          std::shared_ptr<storage::TokenUsageRepository> repo) {
  // Waits for at least one row; the loop ends when recv yields nothing.
  while (auto first = co_await rx.recv()) {
    std::vector<storage::NewTokenUsage> batch;
    batch.push_back(std::move(*first));
    // Then takes rows already queued without waiting, capping the batch at
    // kMaxTokenUsageBatchRows.
    while (batch.size() < storage::kMaxTokenUsageBatchRows) {
      auto more = rx.try_recv();
      if (!more) break;
      batch.push_back(std::move(*more));
    }
    // The count is saved before the batch is moved into the insert, so the warning can report it.
    const std::size_t rows = batch.size();
    std::exception_ptr failure;
    // A throwing insert loses only that batch; the loop goes on to the next rows.
    try {
      co_await repo->insert_token_usage_batch(std::move(batch));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      log::warn(kUsageLogTarget, "token usage batch not written", {{"rows", rows}, {"error", types::debug_of(failure)}});
    }
  }
}

}  // namespace kestrune::core
