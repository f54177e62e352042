/*
 * Exercises scoring, ranking and the store's recall and similar queries. cosine_similarity scores
 * a pair of vectors, rank_hits sorts and cuts a hit list, and the store's recall embeds the query,
 * filters and ranks candidates, bumps the hits' recall counts and writes one trace row.
 * RankedStore fixes every vector through a TableEmbedder so each score is known in advance. The
 * sqlite3 tool then reads the counts and traces straight from the file.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <regex>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "async/task.h"
#include "memory/similarity.h"
#include "memory_fixture.h"
#include "types/json.h"

namespace kestrune::memory {
namespace {

using testing::failure_of;
using testing::id_of;
using testing::run;
using testing::sqlite3_tool;
using testing::StoreFixture;
using testing::TableEmbedder;

// A NaN input lets the test check that NaN passes through instead of being clamped like negative
// scores.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Scores are compared by bit pattern, so the degenerate cases must return +0.0 exactly, not -0.0.
// Negative cosines are clamped to zero. In the partial case the dot product is 1 and the norms are
// 1 and sqrt(2), giving about 0.7071.
TEST(CosineSimilarity, ScoresLieInZeroToOneAndDegenerateInputsScoreZero) {
  struct Case {
    std::string name;
    std::vector<float> a, b;
    float expected;
  } cases[] = {
      {"same direction", {1, 0}, {3, 0}, 1.0F},
      {"opposite", {1, 0}, {-1, 0}, 0.0F},
      {"negative cosine", {1, 1}, {-1, 0.5F}, 0.0F},
      {"orthogonal", {1, 0}, {0, 1}, 0.0F},
      {"other length", {1, 2, 3}, {1, 2}, 0.0F},
      {"empty", {}, {}, 0.0F},
      {"zero norm", {0, 0}, {1, 1}, 0.0F},
      {"zero norm other side", {1, 1}, {0, 0}, 0.0F},
      {"partial", {1, 0}, {1, 1}, 1.0F / (std::sqrt(2.0F) * 1.0F)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::bit_cast<uint32_t>(cosine_similarity(c.a, c.b)), std::bit_cast<uint32_t>(c.expected)) << c.name;
  }
  // NaN is not clamped to zero; it comes back as NaN.
  EXPECT_TRUE(std::isnan(cosine_similarity(std::vector<float>{kNaN, 1}, std::vector<float>{1, 1})));
  auto v = hashing_embedding("a vector compared with itself", 384);
  float self = cosine_similarity(v, v);
  EXPECT_LE(self, 1.0F);
  // Rounding may leave a vector's similarity with itself one step below 1.0, but never above it.
  EXPECT_GE(self, std::nextafter(1.0F, 0.0F));
}

// Traced order: score 1.0 (index 4); then 0.5 at indices 0, 3 and 6, kept in input order; then
// 0.25 (5), +0 (2) and -0 (1), giving "4036521". With a limit of 2 only "40" stays, and a limit of
// 0 empties the list.
TEST(RankHits, SortsByTotalOrderStablyAndCuts) {
  auto hits_of = [](std::vector<float> scores) {
    std::vector<RecallHit> hits;
    for (size_t i = 0; i < scores.size(); ++i) {
      RecallHit h;
      h.memory.content = std::to_string(i);
      h.score = scores[i];
      hits.push_back(h);
    }
    return hits;
  };
  auto order = [](const std::vector<RecallHit>& hits) {
    std::string out;
    for (const auto& h : hits) out += h.memory.content;
    return out;
  };
  auto hits = hits_of({0.5F, -0.0F, 0.0F, 0.5F, 1.0F, 0.25F, 0.5F});
  rank_hits(hits, 100);
  EXPECT_EQ(order(hits), "4036521");  // ties in input order; +0 above -0
  hits = hits_of({0.5F, -0.0F, 0.0F, 0.5F, 1.0F, 0.25F, 0.5F});
  rank_hits(hits, 2);
  EXPECT_EQ(order(hits), "40");
  hits = hits_of({0.5F, 1.0F});
  rank_hits(hits, 0);
  EXPECT_TRUE(hits.empty());
}

// Memories with chosen vectors: scores of the query "q" are a 1, b 0.8,
// c 0, d 0 (another length).
struct RankedStore : StoreFixture {
  // Scores against q = {1,0,0}: a is identical, so 1. b = {0.8,0.6,0} has unit norm, so 0.8. c is
  // orthogonal, so 0. d has two cells against three and scores 0.
  RankedStore()
      : StoreFixture(std::make_shared<TableEmbedder>(std::vector<std::pair<std::string, std::vector<float>>>{
            {"q", {1, 0, 0}}, {"a", {1, 0, 0}}, {"b", {0.8F, 0.6F, 0}}, {"c", {0, 1, 0}}, {"d", {1, 0}}})) {
    // Insertion order is the read order, which decides the c/d tie.
    a = insert(MemoryKind::Facts, "a", {"x", "y"});
    b = insert(MemoryKind::Episodes, "b", {"x"});
    c = insert(MemoryKind::Facts, "c", {"y", "x"});
    d = insert(MemoryKind::Facts, "d");
  }
  std::vector<RecallHit> recall(uint64_t top_k, std::optional<MemoryKind> kind = std::nullopt,
                                std::vector<std::string> tags = {}) {
    // Query fields in order: text, session id, top_k, kind, tags.
    return run(store->recall_memories(RecallQuery{"q", std::nullopt, top_k, kind, std::move(tags)}));
  }
  std::string contents(const std::vector<RecallHit>& hits) {
    std::string out;
    for (const auto& h : hits) out += h.memory.content;
    return out;
  }
  MemoryRecord a, b, c, d;
};

// With top_k 3, d (a tie with c at 0) is cut, so only a, b and c get recall_count 1 and a stamp.
// All three share one timestamp, which the trace's recalled_at must also equal.
TEST(Recall, RanksCountsTheHitsOnlyAndWritesOneTrace) {
  RankedStore f;
  auto hits = f.recall(3);
  EXPECT_EQ(f.contents(hits), "abc");  // c and d tie at 0: read order
  EXPECT_EQ(hits[0].score, 1.0F);
  EXPECT_EQ(hits[2].score, 0.0F);
  // Hits carry the records as read, before this recall counted them.
  EXPECT_EQ(hits[0].memory, f.a);

  std::string counts = sqlite3_tool(f.db.path(), "SELECT content || recall_count || (last_recalled_at IS NOT NULL) "
                                                 "FROM memories ORDER BY content");
  EXPECT_EQ(counts, "a11\nb11\nc11\nd00");
  std::string stamps = sqlite3_tool(f.db.path(), "SELECT count(DISTINCT last_recalled_at) FROM memories");
  EXPECT_EQ(stamps, "1");

  // The trace joins the ranked hit list as JSON, the session (NULL here), the query vector as
  // stored bytes, and whether recalled_at matches a's stamp.
  std::string trace = sqlite3_tool(
      f.db.path(),
      "SELECT memories_recalled || '|' || ifnull(session_id, 'NULL') || '|' || hex(query_embedding) || '|' || "
      "(recalled_at = (SELECT last_recalled_at FROM memories WHERE content = 'a')) || '|' || recalled_at "
      "FROM recall_traces");
  // Doubled braces are literal braces in fmt. b's score is formatted from the returned hit, so the
  // test does not depend on how 0.8 rounds as a float. The hex is the table's q vector as
  // little-endian floats.
  std::string expected_prefix = fmt::format(
      "[{{\"id\":\"{}\",\"score\":1.0}},{{\"id\":\"{}\",\"score\":{}}},{{\"id\":\"{}\",\"score\":0.0}}]"
      "|NULL|0000803F0000000000000000|1|",
      memory_id_text(f.a.id), memory_id_text(f.b.id), types::format_f32(hits[1].score), memory_id_text(f.c.id));
  ASSERT_EQ(trace.substr(0, expected_prefix.size()), expected_prefix);
  // The fractional part may carry 0, 3, 6 or 9 digits, always in UTC.
  EXPECT_TRUE(std::regex_match(trace.substr(expected_prefix.size()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << trace;

  // The second recall sees the first one's counts.
  hits = f.recall(1);
  // The hit carries the count of 1 written by the first recall, not this recall's own increment.
  EXPECT_EQ(hits[0].memory.recall_count, 1);
  EXPECT_TRUE(hits[0].memory.last_recalled_at);
}

// A top_k of 0 still writes a trace with an empty list and bumps no counts. With an empty store
// the session id is stored in lowercase, and the query embedding takes 1536 bytes (384 floats ×
// 4).
TEST(Recall, NothingToReturnStillWritesAnEmptyTrace) {
  {
    RankedStore f;
    EXPECT_TRUE(f.recall(0).empty());
    EXPECT_EQ(sqlite3_tool(f.db.path(), "SELECT sum(recall_count) FROM memories"), "0");
    EXPECT_EQ(sqlite3_tool(f.db.path(), "SELECT memories_recalled FROM recall_traces"), "[]");
  }
  {
    StoreFixture f;
    RecallQuery q{"anything", id_of("0B6A3C36-6F5E-4D7B-9A51-2F1F3C9E0A01"), 5, std::nullopt, {}};
    EXPECT_TRUE(run(f.store->recall_memories(q)).empty());
    EXPECT_EQ(sqlite3_tool(f.db.path(), "SELECT memories_recalled || '|' || session_id || '|' || "
                                        "length(query_embedding) FROM recall_traces"),
              "[]|0b6a3c36-6f5e-4d7b-9a51-2f1f3c9e0a01|1536");
  }
}

// The kind filter keeps a, c and d in score order. Tags require every listed tag in any order, so
// ["y","x"] matches a and c. Tag matching is case-sensitive, so "X" matches nothing.
TEST(Recall, KindAndTagFiltersNarrowTheCandidates) {
  RankedStore f;
  EXPECT_EQ(f.contents(f.recall(10, MemoryKind::Facts)), "acd");
  EXPECT_EQ(f.contents(f.recall(10, std::nullopt, {"y", "x"})), "ac");
  EXPECT_EQ(f.contents(f.recall(10, std::nullopt, {"X"})), "");
  EXPECT_EQ(f.contents(f.recall(10, MemoryKind::Preferences)), "");
}

// The expiry lands half a second into the current second, so recall already treats that memory as
// expired. Listing ignores expiry, and similar still returns the expired memory as a candidate.
TEST(Recall, ExpiryWithinTheCurrentSecondLeavesRecallButNotListsOrSimilarity) {
  StoreFixture f;
  auto now = types::Timestamp::now();
  auto this_second = *types::Timestamp::from_unix(now.unix_seconds(), 500000000);
  MemoryRecord expiring = f.insert(MemoryKind::Facts, "shared words", {}, this_second);
  MemoryRecord lasting =
      f.insert(MemoryKind::Facts, "shared words too", {}, *types::Timestamp::from_unix(now.unix_seconds() + 120));
  auto hits = run(f.store->recall_memories(RecallQuery{"shared words", std::nullopt, 10, std::nullopt, {}}));
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0].memory.id, lasting.id);
  EXPECT_EQ(run(f.store->list_memories(std::nullopt, {}, 10, 0)).size(), 2U);
  auto similar = run(f.store->similar_memories(lasting.id, 10));
  ASSERT_EQ(similar.size(), 1U);
  EXPECT_EQ(similar[0].memory.id, expiring.id);
}

// Scores must match bit for bit across runs. The second run's hits show the count of 1 left by the
// first run.
TEST(Recall, SameTextTwiceGivesTheSameScores) {
  StoreFixture f;
  f.insert(MemoryKind::Facts, "the owner prefers tea");
  f.insert(MemoryKind::Preferences, "coffee in the morning");
  auto first = run(f.store->recall_memories(RecallQuery{"tea or coffee", std::nullopt, 5, std::nullopt, {}}));
  auto second = run(f.store->recall_memories(RecallQuery{"tea or coffee", std::nullopt, 5, std::nullopt, {}}));
  ASSERT_EQ(first.size(), 2U);
  ASSERT_EQ(second.size(), 2U);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(first[i].memory.id, second[i].memory.id);
    EXPECT_EQ(std::bit_cast<uint32_t>(first[i].score), std::bit_cast<uint32_t>(second[i].score));
    EXPECT_EQ(second[i].memory.recall_count, 1);
    EXPECT_TRUE(second[i].memory.last_recalled_at);
  }
}

// Sixteen recalls of one memory run at once; every increment must land, giving a count of 16 and
// 16 traces.
TEST(Recall, ConcurrentRecallsOfOneMemoryCountEveryRecall) {
  StoreFixture f(std::make_shared<testing::CountingEmbedder>());
  MemoryRecord r = f.insert(MemoryKind::Facts, "counted");
  auto store = f.store;
  // All tasks are spawned on the coroutine's executor and joined before run returns, so the counts
  // are final when read.
  run([store]() -> async::Task<void> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<async::JoinHandle<std::vector<RecallHit>>> handles;
    for (int i = 0; i < 16; ++i) {
      RecallQuery q{"counted", std::nullopt, 1, std::nullopt, {}};
      handles.push_back(async::spawn_task(ex, store->recall_memories(std::move(q))));
    }
    for (auto& h : handles) co_await h.join();
  }());
  EXPECT_EQ(run(f.store->get_memory(r.id)).recall_count, 16);
  EXPECT_EQ(f.db.count("SELECT count(*) FROM recall_traces"), 16);
}

// The failure is switched on after the insert, so only the recall's embed fails.
TEST(Recall, AnEmbeddingFailureWritesNothing) {
  auto embedder = std::make_shared<testing::CountingEmbedder>();
  StoreFixture f(embedder);
  f.insert(MemoryKind::Facts, "present");
  embedder->failure = "no server";
  EXPECT_EQ(failure_of(f.store->recall_memories(RecallQuery{"present", std::nullopt, 5, std::nullopt, {}})),
            "embedding error: no server");
  EXPECT_EQ(f.db.count("SELECT count(*) FROM recall_traces"), 0);
  EXPECT_EQ(f.db.count("SELECT sum(recall_count) FROM memories"), 0);
}

// a is the source and is left out. The others rank b (0.8), then c and d (0) in read order, across
// both kinds. No counts or traces are written.
TEST(Similar, RanksTheOtherMemoriesAndWritesNothing) {
  RankedStore f;
  auto hits = run(f.store->similar_memories(f.a.id, 5));
  EXPECT_EQ(f.contents(hits), "bcd");  // every kind, the source left out
  // The score is recomputed from the two stored embeddings and must match bit for bit.
  EXPECT_EQ(std::bit_cast<uint32_t>(hits[0].score),
            std::bit_cast<uint32_t>(cosine_similarity(f.a.content_embedding, f.b.content_embedding)));
  EXPECT_EQ(f.contents(run(f.store->similar_memories(f.a.id, 1))), "b");
  EXPECT_EQ(f.db.count("SELECT count(*) FROM recall_traces"), 0);
  EXPECT_EQ(f.db.count("SELECT sum(recall_count) FROM memories"), 0);

  const std::string missing = "0b6a3c36-6f5e-4d7b-9a51-2f1f3c9e0aff";
  // The not-found message shows the id in lowercase.
  EXPECT_EQ(failure_of(f.store->similar_memories(id_of(missing), 5)), "memory not found: " + missing);

  StoreFixture lonely;
  MemoryRecord only = lonely.insert(MemoryKind::Facts, "alone");
  // A store holding only the source memory has no candidates.
  EXPECT_TRUE(run(lonely.store->similar_memories(only.id, 5)).empty());
}

}  // namespace
}  // namespace kestrune::memory
