// Importing 10,000 JSON Lines with the hashing embedder, committed line by
// line as the driver does, beside the same rows (same embeddings, same
// encodings) inserted in one transaction; and a phrase search over a 10 MB
// collection of the keyword retriever beside memmem over the same bytes.
#include <string.h>

#include <random>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "memory/embedders.h"
#include "memory/jsonl.h"
#include "memory/memory_json.h"
#include "memory/sqlite_store.h"
#include "rag/retriever.h"
#include "storage/repositories/timestamps.h"
#include "types/lines.h"

using namespace kestrune;
using namespace kestrune::memory;

namespace {

// The row count that both import cases check against and report as items.
constexpr int kLines = 10000;

// Builds kLines JSON lines that differ only in their number, for example "...fact number 0 during
// a meeting". Each line ends in "\n".
std::string import_text() {
  std::string text;
  for (int i = 0; i < kLines; ++i) {
    text += R"({"kind":"facts","content":"the owner mentioned fact number )" + std::to_string(i) +
            R"( during a meeting","tags":["bench","import"]})" "\n";
  }
  return text;
}

// Runs between iterations with timing paused, so every timed import starts on an empty memories
// table.
void clear(const storage::StorePool& pool) {
  pool.run_blocking([](storage::Connection& c) { c.execute("DELETE FROM memories"); });
}

// Imports through the store's JSON Lines driver on a pool of 4 connections. The iteration is
// skipped if fewer than kLines rows are reported as imported.
void BM_ImportLinesOneCommitEach(benchmark::State& state) {
  auto pool = storage::open_store_blocking(memory_bench::fresh_store("import.db"), 4);
  auto store = std::make_shared<SqliteMemoryStore>(pool, std::make_shared<InMemoryEmbedder>());
  const std::string text = import_text();
  for (auto _ : state) {
    auto report = memory_bench::runtime().run(import_memories_jsonl(store, text));
    if (report.imported != kLines) state.SkipWithError("import failed");
    state.PauseTiming();
    clear(pool);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_ImportLinesOneCommitEach)->Unit(benchmark::kMillisecond)->UseRealTime();

// Performs the same parse, embedding and encoding steps by hand with one prepared statement and
// one transaction around all rows. The gap to the driver case is the cost of the per-line commits
// and the driver's own work.
void BM_SameInsertsOneTransaction(benchmark::State& state) {
  auto pool = storage::open_store_blocking(memory_bench::fresh_store("import_tx.db"), 1);
  const std::string text = import_text();
  for (auto _ : state) {
    pool.run_blocking([&](storage::Connection& c) {
      storage::Transaction tx(c);
      auto st = c.prepare(
          "INSERT INTO memories (id, kind, content, content_embedding, tags, ttl_at, created_at, recall_count) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)");
      for (std::string_view line : types::split_lf_lines(text)) {
        ImportLine parsed = parse_import_line(line);
        const ImportRecord& r = *parsed.record;
        std::optional<std::string> ttl;
        st.bind_all(memory_id_text(new_memory_id()), std::string(memory_kind_text(r.kind)), r.content,
                    embedding_to_blob(hashing_embedding(r.content, kEmbeddingDimension)),
                    tags_json_text(add_import_source_tag(r.tags)), ttl,
                    storage::encode_timestamp(types::Timestamp::now()));
        st.execute();
        // The reset lets the same statement be bound and stepped again for the next line.
        st.reset();
      }
      tx.commit();
    });
    state.PauseTiming();
    clear(pool);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_SameInsertsOneTransaction)->Unit(benchmark::kMillisecond)->UseRealTime();

// About 10 MB of lines of mixed case, the phrase in one line of 500.
const std::string& search_text() {
  // Built once on first use with a fixed seed, so every run searches the same bytes. Each line
  // holds ten random words, and every 500th line gains the mixed-case phrase, so only a
  // case-insensitive search finds "red apple crumble". Growth stops at the first line that takes
  // the text past 10 MiB.
  static std::string text = [] {
    std::mt19937 rng(3);
    const char* words[] = {"Alpha", "beta", "GAMMA", "red", "apple", "pie", "Delta", "notes", "release", "the"};
    std::string out;
    size_t line = 0;
    while (out.size() < 10 * 1024 * 1024) {
      for (int w = 0; w < 10; ++w) {
        out += words[rng() % 10];
        out += ' ';
      }
      if (++line % 500 == 0) out += "a Red Apple Crumble";
      out += '\n';
    }
    return out;
  }();
  return text;
}

// Indexing happens before the timed loop, so only the search (top 10 in collection "c") is
// measured.
void BM_PhraseSearch10MB(benchmark::State& state) {
  rag::InMemoryRetriever retriever;
  auto upsert = retriever.upsert_document(rag::Document{"c", "file://big", search_text(), types::Json::object()});
  memory_bench::runtime().run(std::move(upsert));
  for (auto _ : state) {
    auto result = memory_bench::runtime().run(retriever.search(rag::SearchQuery{"c", "red apple crumble", 10, {}}));
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(search_text().size()));
}
BENCHMARK(BM_PhraseSearch10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MemmemOverTheSameBytes(benchmark::State& state) {
  const std::string& text = search_text();
  const std::string needle = "Red Apple Crumble";
  for (auto _ : state) {
    size_t found = 0;
    const char* p = text.data();
    const char* end = text.data() + text.size();
    // This is a case-sensitive search for the exact phrase, with no folding or ranking. Moving p
    // past each hit keeps matches from overlapping and ends the loop when memmem finds nothing
    // more.
    while (const void* hit = ::memmem(p, static_cast<size_t>(end - p), needle.data(), needle.size())) {
      ++found;
      p = static_cast<const char*>(hit) + needle.size();
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_MemmemOverTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
