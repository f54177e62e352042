// Fixtures of the memory tests: one runtime, a migrated store with a memory
// store over it, embedders for tests, and the sqlite3 tool as an outside
// reader and writer of the store's file.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "memory/embedders.h"
#include "memory/sqlite_store.h"
#include "repositories/sqlite3_tool.h"
#include "repositories/store_and_lock_probe.h"

namespace kestrune::memory::testing {

using storage::testing::MigratedStore;

// Never destroyed: a pool job's completion may still touch the runtime for
// a moment after the awaiting coroutine has resumed.
inline async::Runtime& test_runtime() {
  static auto* rt = new async::Runtime(async::RuntimeOptions{2, 8});
  return *rt;
}

template <typename T>
T run(asio::awaitable<T> work) {
  return test_runtime().run(std::move(work));
}

// The display text of the error `work` ends with ("" when it succeeds).
template <typename T>
std::string failure_of(asio::awaitable<T> work) {
  try {
    run(std::move(work));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// The hashing embedder, counting its calls; or a fixed failure.
class CountingEmbedder final : public Embedder {
 public:
  async::Task<std::vector<float>> embed(std::string text) const override {
    calls.fetch_add(1);
    if (!failure.empty()) throw MemoryError::embedding(failure);
    co_return hashing_embedding(text, kEmbeddingDimension);
  }
  size_t dimension() const override { return kEmbeddingDimension; }

  mutable std::atomic<int> calls{0};
  std::string failure;
};

// Gives each text the vector the test set for it (an empty one otherwise).
class TableEmbedder final : public Embedder {
 public:
  explicit TableEmbedder(std::vector<std::pair<std::string, std::vector<float>>> table) : table_(std::move(table)) {}
  async::Task<std::vector<float>> embed(std::string text) const override {
    for (const auto& [t, v] : table_) {
      if (t == text) co_return v;
    }
    co_return std::vector<float>{};
  }
  size_t dimension() const override { return 3; }

 private:
  std::vector<std::pair<std::string, std::vector<float>>> table_;
};

struct StoreFixture {
  explicit StoreFixture(std::shared_ptr<const Embedder> e = std::make_shared<CountingEmbedder>())
      : embedder(std::move(e)), store(std::make_shared<SqliteMemoryStore>(db.pool(), embedder)) {}

  MigratedStore db;
  std::shared_ptr<const Embedder> embedder;
  std::shared_ptr<SqliteMemoryStore> store;

  MemoryRecord insert(MemoryKind kind, std::string content, std::vector<std::string> tags = {},
                      std::optional<types::Timestamp> ttl = std::nullopt) {
    return run(store->insert_memory(NewMemory{kind, std::move(content), std::move(tags), ttl}));
  }
};

using storage::testing::sqlite3_tool;

inline MemoryId id_of(std::string_view text) {
  MemoryId id{};
  std::string reason;
  EXPECT_TRUE(parse_memory_id(text, id, reason)) << reason;
  return id;
}

}  // namespace kestrune::memory::testing
