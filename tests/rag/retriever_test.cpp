#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "async/runtime.h"
#include "rag/retriever.h"
#include "storage/support.h"

namespace kestrune::rag {
namespace {

// The runtime is allocated once and never deleted, so it serves every test in the process and its
// destructor does not run at exit.
async::Runtime& runtime() {
  static auto* rt = new async::Runtime(async::RuntimeOptions{2, 2});
  return *rt;
}

// Blocks until the awaitable finishes and returns its value. Exceptions from the work propagate to
// the caller.
template <typename T>
T run(asio::awaitable<T> work) {
  return runtime().run(std::move(work));
}

// Returns the what() text of any std::exception the work throws, or an empty string when it
// succeeds, so an unexpected success shows up as a mismatch against the expected message.
template <typename T>
std::string failure_of(asio::awaitable<T> work) {
  try {
    run(std::move(work));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// Every test document carries an empty JSON object as metadata.
Document doc(std::string collection, std::string uri, std::string text) {
  return Document{std::move(collection), std::move(uri), std::move(text), types::Json::object()};
}

// "doc_1@0.25:3[line]" per hit, in order.
std::string hits_of(const SearchResult& r) {
  std::string out;
  for (const auto& h : r.hits) {
    out += h.doc_id + "@" + types::format_f32(h.score) + ":" + std::to_string(h.span.first) + "[" + h.preview + "] ";
    // Each hit covers a single line, so its span starts and ends on the same line.
    EXPECT_EQ(h.span.first, h.span.second);
  }
  return out;
}

// One row of the search table. All documents go into collection "c", and ids follow upsert order
// as doc_1, doc_2 and so on.
struct SearchCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> documents;  // uri, text, into collection "c"
  std::string query;
  uint32_t top_k = 10;
  std::optional<float> min_score;
  std::string expected;  // hits_of, or the failure text
};

TEST(InMemoryRetriever, SearchFindsLinesHoldingTheQuery) {
  const SearchCase cases[] = {
      {"trimmed, ASCII folded", {{"u1", "the ALPHA release\nnotes"}}, "  Alpha ", 10, {}, "doc_1@0.5:1[the ALPHA release] "},
      {"only A to Z fold", {{"u1", "älpha"}}, "ÄLPHA", 10, {}, ""},
      {"blank query", {}, " \t\xC2\xA0", 10, {}, "invalid argument: query is empty"},
      {"unknown collection", {}, "x", 10, {}, "not found: c"},
      {"a quarter", {{"u1", "hit\nb\nc\nd"}}, "hit", 10, {}, "doc_1@0.25:1[hit] "},
      {"min_score equal keeps", {{"u1", "hit\nb\nc\nd"}}, "hit", 10, 0.25F, "doc_1@0.25:1[hit] "},
      {"min_score above drops", {{"u1", "hit\nb\nc\nd"}}, "hit", 10, 0.3F, ""},
      {"phrase, not words", {{"u1", "red, apple\na red apple pie"}}, "red apple", 10, {}, "doc_1@0.5:2[a red apple pie] "},
      {"longer than the line", {{"u1", "ab"}}, "abc", 10, {}, ""},
      {"equal scores keep stored order",
       {{"u1", "x\ny"}, {"u2", "x\nx"}, {"u3", "y\nx"}},
       "x", 10, {}, "doc_2@1.0:1[x] doc_1@0.5:1[x] doc_3@0.5:2[x] "},
      {"top_k 1", {{"u1", "x\ny"}, {"u2", "x"}}, "x", 1, {}, "doc_2@1.0:1[x] "},
      {"top_k 0", {{"u1", "x"}}, "x", 0, {}, ""},
      {"CRLF split", {{"u1", "a\r\nb\n\nc\n"}}, "c", 10, {}, "doc_1@0.25:4[c] "},
      {"lone CR stays", {{"u1", "a\rb"}}, "a\rb", 10, {}, "doc_1@1.0:1[a\rb] "},
      {"empty document never matches", {{"u1", ""}}, "x", 10, {}, ""},
  };
  // A new retriever per case restarts ids at doc_1. Cases without documents never create "c".
  for (const auto& c : cases) {
    InMemoryRetriever r;
    for (const auto& [uri, text] : c.documents) run(r.upsert_document(doc("c", uri, text)));
    std::string got;
    try {
      // Only RagError becomes the compared text. Any other exception escapes and fails the test.
      got = hits_of(run(r.search(SearchQuery{"c", c.query, c.top_k, c.min_score})));
    } catch (const RagError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// The 200000-line document makes the search take measurable time. top_k 0 yields no hits, and the
// bound only checks that took_ms is a plausible duration.
TEST(InMemoryRetriever, TookMsIsSetEvenWithoutHits) {
  InMemoryRetriever r;
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "some line of text\n";
  run(r.upsert_document(doc("c", "u", big)));
  auto result = run(r.search(SearchQuery{"c", "text", 0, std::nullopt}));
  EXPECT_TRUE(result.hits.empty());
  EXPECT_LT(result.took_ms, 60000U);
}

TEST(InMemoryRetriever, ReplacementByUriAndDeletionById) {
  InMemoryRetriever r;
  EXPECT_EQ(run(r.upsert_document(doc("c", "file://x", "old x"))).doc_id, "doc_1");
  EXPECT_EQ(run(r.upsert_document(doc("c", "file://y", "y"))).doc_id, "doc_2");
  // Ids are positions: the replacement of x goes to the end as doc_2 too.
  auto receipt = run(r.upsert_document(doc("c", "file://x", "new x\nsecond\n")));
  EXPECT_EQ(receipt.doc_id, "doc_2");
  EXPECT_EQ(receipt.chunks, 2U);
  // Only "new x" holds "x": 1 of its 2 lines, so the score is 0.5. The y document has no match.
  EXPECT_EQ(hits_of(run(r.search(SearchQuery{"c", "x", 10, std::nullopt}))), "doc_2@0.5:1[new x] ");
  run(r.delete_document("c", "doc_2"));  // removes both documents that carry the id
  // The collection stays listed with zero documents.
  EXPECT_EQ(run(r.list_collections())[0].document_count, 0U);
  // Deleting from an unknown collection, or an id that is not there, completes without throwing.
  run(r.delete_document("nowhere", "doc_1"));
  run(r.delete_document("c", "doc_9"));
}

// Collections are ordered by name: "a", "ab", "b". Their ids equal their names here, hence "aabb".
// "b", emptied by the deletion, is still listed with a count of 0.
TEST(InMemoryRetriever, ListsCollectionsByNameIncludingEmptyOnes) {
  InMemoryRetriever r;
  EXPECT_TRUE(run(r.list_collections()).empty());
  const auto before = types::Timestamp::now();
  run(r.upsert_document(doc("b", "u", "x")));
  run(r.upsert_document(doc("ab", "u", "x")));
  run(r.upsert_document(doc("a", "u", "x")));
  run(r.upsert_document(doc("a", "v", "y")));
  run(r.delete_document("b", "doc_1"));
  auto list = run(r.list_collections());
  ASSERT_EQ(list.size(), 3U);
  EXPECT_EQ(list[0].id + list[1].id + list[2].id, "aabb");
  EXPECT_EQ(list[0].document_count, 2U);
  EXPECT_EQ(list[2].document_count, 0U);
  EXPECT_EQ(list[0].name, "a");
  EXPECT_FALSE(list[0].description);
  // created_at is no earlier than the timestamp taken before the first upsert.
  EXPECT_GE(list[0].created_at, before);
}

TEST(InMemoryRetriever, IngestPathReadsTheFileOrChangesNothing) {
  storage::testing::TempDir dir;
  // a.txt holds two lines, one ending in CRLF. bad.txt holds the byte 0xFF, which is not valid
  // UTF-8.
  std::ofstream(dir.file("a.txt")) << "alpha\nbeta\r\n";
  std::ofstream(dir.file("bad.txt")) << "ok\n\xFF\n";
  InMemoryRetriever r;
  // The returned count is the number of lines stored for the file.
  EXPECT_EQ(run(r.ingest_path("notes", dir.file("a.txt"))), 2U);
  // The uppercase query finds "beta" through ASCII folding, and the preview comes back without the
  // CR.
  auto hits = run(r.search(SearchQuery{"notes", "BETA", 10, std::nullopt})).hits;
  ASSERT_EQ(hits.size(), 1U);
  EXPECT_EQ(hits[0].source_uri, "file://" + dir.file("a.txt"));
  EXPECT_EQ(hits[0].collection_id, "notes");
  EXPECT_EQ(hits[0].preview, "beta");
  EXPECT_EQ(run(r.ingest_path("notes", dir.file("a.txt"))), 2U);  // same uri: replaced
  EXPECT_EQ(run(r.list_collections())[0].document_count, 1U);

  const std::string missing = dir.file("missing.txt");
  // Read failures are reported as invalid arguments, carrying the path and the OS error text with
  // its number.
  EXPECT_EQ(failure_of(r.ingest_path("other", missing)),
            "invalid argument: read " + missing + ": No such file or directory (os error 2)");
  EXPECT_EQ(failure_of(r.ingest_path("other", dir.file("bad.txt"))),
            "invalid argument: read " + dir.file("bad.txt") + ": stream did not contain valid UTF-8");
  EXPECT_EQ(failure_of(r.ingest_path("other", dir.path().string())),
            "invalid argument: read " + dir.path().string() + ": Is a directory (os error 21)");
  // None of the three failed reads created "other".
  EXPECT_EQ(run(r.list_collections()).size(), 1U) << "a failed read creates no collection";
}

TEST(InMemoryRetriever, RelativePathsStayRelativeInTheUri) {
  storage::testing::TempDir dir;
  std::filesystem::create_directory(dir.path() / "notes");
  std::ofstream(dir.file("notes/a.txt")) << "x";
  auto cwd = std::filesystem::current_path();
  // Changing the working directory lets the relative path resolve inside the temporary directory.
  // It is restored before the directory is removed at scope end.
  std::filesystem::current_path(dir.path());
  InMemoryRetriever r;
  run(r.ingest_path("c", "notes/a.txt"));
  std::filesystem::current_path(cwd);
  // The uri keeps the path as given, without making it absolute. at(0) throws if there is no hit.
  EXPECT_EQ(run(r.search(SearchQuery{"c", "x", 1, std::nullopt})).hits.at(0).source_uri, "file://notes/a.txt");
}

}  // namespace
}  // namespace kestrune::rag
