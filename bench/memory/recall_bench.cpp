// Recall over 100,000 stored memories of 384 values, beside the two parts it
// cannot beat: a plain loop computing the same 100,000 cosines over the same
// floats laid out in one flat array, and the bare SELECT of the embeddings
// on a raw sqlite3 connection. A fourth case scores the decoded records the
// way recall does (cosine per record, then the ranking), so the scoring step
// can be compared with the plain loop on its own; reading and decoding the
// rows is expected to dominate recall.
#include <sqlite3.h>

#include <random>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "memory/embedders.h"
#include "memory/similarity.h"
#include "memory/sqlite_store.h"
#include "storage/repositories/timestamps.h"

using namespace kestrune;
using namespace kestrune::memory;

namespace {

constexpr int kMemories = 100000;
constexpr size_t kDim = 384;

struct Corpus {
  std::string path;
  std::vector<float> flat;  // kMemories × kDim, in row order
  std::vector<float> query;
};

const Corpus& corpus() {
  static Corpus c = [] {
    Corpus out;
    out.path = memory_bench::fresh_store("recall.db");
    out.query = hashing_embedding("what does the owner drink in the morning?", kDim);
    std::mt19937 rng(7);
    std::normal_distribution<float> gauss;
    out.flat.resize(static_cast<size_t>(kMemories) * kDim);
    for (float& x : out.flat) x = gauss(rng);
    auto pool = storage::open_store_blocking(out.path, 1);
    pool.run_blocking([&](storage::Connection& conn) {
      storage::Transaction tx(conn);
      auto st = conn.prepare(
          "INSERT INTO memories (id, kind, content, content_embedding, tags, created_at, recall_count) "
          "VALUES (?1, 'facts', ?2, ?3, '[\"bench\"]', ?4, 0)");
      auto created = storage::encode_timestamp(*types::Timestamp::from_unix(1740000000));
      for (int i = 0; i < kMemories; ++i) {
        std::span<const float> row(out.flat.data() + static_cast<size_t>(i) * kDim, kDim);
        st.bind_all(memory_id_text(new_memory_id()), "memory number " + std::to_string(i), embedding_to_blob(row),
                    created);
        st.execute();
        st.reset();
      }
      tx.commit();
    });
    return out;
  }();
  return c;
}

// The query's own embedding for every recall: a fixed vector, no hashing.
class FixedEmbedder final : public Embedder {
 public:
  explicit FixedEmbedder(std::vector<float> v) : v_(std::move(v)) {}
  async::Task<std::vector<float>> embed(std::string) const override { co_return v_; }
  size_t dimension() const override { return v_.size(); }

 private:
  std::vector<float> v_;
};

void BM_Recall(benchmark::State& state) {
  const auto& c = corpus();
  auto pool = storage::open_store_blocking(c.path, 4);
  SqliteMemoryStore store(pool, std::make_shared<FixedEmbedder>(c.query));
  for (auto _ : state) {
    RecallQuery q{"q", std::nullopt, 10, std::nullopt, {}};
    auto hits = memory_bench::runtime().run(store.recall_memories(std::move(q)));
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Recall)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCosineLoop(benchmark::State& state) {
  const auto& c = corpus();
  std::vector<float> scores(kMemories);
  for (auto _ : state) {
    for (int i = 0; i < kMemories; ++i) {
      const float* row = c.flat.data() + static_cast<size_t>(i) * kDim;
      float dot = 0, na = 0, nb = 0;
      for (size_t k = 0; k < kDim; ++k) {
        dot += c.query[k] * row[k];
        na += c.query[k] * c.query[k];
        nb += row[k] * row[k];
      }
      scores[static_cast<size_t>(i)] = dot / (std::sqrt(nb) * std::sqrt(na));
    }
    benchmark::DoNotOptimize(scores.data());
  }
}
BENCHMARK(BM_PlainCosineLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ScoreDecodedRecords(benchmark::State& state) {
  const auto& c = corpus();
  std::vector<MemoryRecord> records(kMemories);
  for (int i = 0; i < kMemories; ++i) {
    records[static_cast<size_t>(i)].content_embedding.assign(c.flat.begin() + static_cast<ptrdiff_t>(i * kDim),
                                                              c.flat.begin() + static_cast<ptrdiff_t>((i + 1) * kDim));
  }
  for (auto _ : state) {
    std::vector<RecallHit> hits;
    hits.reserve(records.size());
    for (const auto& r : records) {
      RecallHit h;
      h.score = cosine_similarity(c.query, r.content_embedding);
      hits.push_back(std::move(h));
    }
    rank_hits(hits, 10);
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_ScoreDecodedRecords)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSelectOfEmbeddings(benchmark::State& state) {
  const auto& c = corpus();
  sqlite3* db = nullptr;
  sqlite3_open_v2(c.path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT content_embedding FROM memories", -1, &st, nullptr);
  for (auto _ : state) {
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const void* blob = sqlite3_column_blob(st, 0);
      bytes += static_cast<size_t>(sqlite3_column_bytes(st, 0));
      benchmark::DoNotOptimize(blob);
    }
    sqlite3_reset(st);
    benchmark::DoNotOptimize(bytes);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_BareSelectOfEmbeddings)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
