/*
 * Checks the memory store's writes, reads, filters, updates, deletes and purges against the
 * database file. Rows are written either through the store or planted as raw SQL with the sqlite3
 * tool. Planting lets tests control creation times and feed in malformed cells. Results are then
 * checked through the store's own reads and through direct SQL, comparing the encodings byte for
 * byte.
 */
#include <bit>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "memory/memory_json.h"
#include "memory_fixture.h"
#include "types/json.h"

namespace kestrune::memory {
namespace {

using testing::CountingEmbedder;
using testing::failure_of;
using testing::id_of;
using testing::run;
using testing::sqlite3_tool;
using testing::StoreFixture;

// The two ids differ only in their last group. kIdB's row is the one the tag cases rewrite.
constexpr std::string_view kIdA = "0b6a3c36-6f5e-4d7b-9a51-2f1f3c9e0a01";
constexpr std::string_view kIdB = "0b6a3c36-6f5e-4d7b-9a51-2f1f3c9e0a02";

// The id, kind and created values are quoted inside the SQL, while embedding and tags are spliced
// in raw. Callers therefore pass those two as SQL literals, such as a blob X'..' or a quoted
// string. The defaults are an empty blob and an empty JSON array.
std::string planted_row(std::string_view id, std::string_view kind, std::string_view created,
                        std::string_view embedding = "X''", std::string_view tags = "'[]'") {
  return fmt::format(
      "INSERT INTO memories (id, kind, content, content_embedding, tags, created_at, recall_count) "
      "VALUES ('{}', '{}', 'planted', {}, {}, '{}', 0);",
      id, kind, embedding, tags, created);
}

// Each float's bit pattern is written low byte first as two uppercase hex digits, matching
// SQLite's hex(). For example 1.0F (0x3F800000) becomes "0000803F".
std::string hex_of_le_floats(const std::vector<float>& values) {
  std::string out;
  for (float v : values) {
    auto bits = std::bit_cast<uint32_t>(v);
    for (int b = 0; b < 4; ++b) out += fmt::format("{:02X}", (bits >> (8 * b)) & 0xFF);
  }
  return out;
}

// Tags keep their order and duplicates. The id checks read the version nibble of byte 6 and the
// top two bits of byte 8.
TEST(MemoryStore, InsertStoresEveryColumnInItsEncoding) {
  StoreFixture f;
  auto ttl = types::Timestamp::from_unix(1900000000, 250000000);
  MemoryRecord r = f.insert(MemoryKind::Preferences, "abc", {"b", "a", "b"}, ttl);
  EXPECT_EQ(r.recall_count, 0);
  EXPECT_FALSE(r.last_recalled_at);
  EXPECT_EQ(r.content_embedding, hashing_embedding("abc", 384));
  EXPECT_EQ(r.id[6] >> 4, 4) << "version 4";
  EXPECT_EQ(r.id[8] >> 6, 2) << "variant 10";

  const std::string where = " FROM memories WHERE id = '" + memory_id_text(r.id) + "'";
  // 384 floats × 4 bytes = 1536.
  EXPECT_EQ(sqlite3_tool(f.db.path(), "SELECT length(content_embedding)" + where), "1536");
  // The cells as little-endian floats, byte for byte.
  EXPECT_EQ(sqlite3_tool(f.db.path(), "SELECT hex(content_embedding)" + where), hex_of_le_floats(r.content_embedding));
  // substr is 1-based, so offset 981 = 245 × 4 + 1 starts cell 245.
  EXPECT_EQ(sqlite3_tool(f.db.path(), "SELECT hex(substr(content_embedding, 981, 4))" + where), 
            hex_of_le_floats({std::stof("0.57140934")}));  // cell 245 of "abc"
  EXPECT_EQ(sqlite3_tool(f.db.path(), "SELECT kind || '|' || tags || '|' || ttl_at || '|' || recall_count ||"
                                      " '|' || ifnull(last_recalled_at, 'NULL')" + where),
            "preferences|[\"b\",\"a\",\"b\"]|2030-03-17T17:46:40.250+00:00|0|NULL");
  // Insert stamps created_at with the current time, whose fraction can have any of the matched
  // precisions.
  std::string created = sqlite3_tool(f.db.path(), "SELECT created_at" + where);
  EXPECT_TRUE(std::regex_match(created, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << created;

  // A fresh read returns exactly the record that insert returned.
  EXPECT_EQ(run(f.store->get_memory(r.id)), r);
}

// The cap is 16384 bytes; exactly 16384 passes and costs one embed call. Longer contents are
// refused before the embedder runs, so the call count stays at 1 and no row is added.
TEST(MemoryStore, ContentCapCountsBytesAndRefusesBeforeEmbedding) {
  auto embedder = std::make_shared<CountingEmbedder>();
  StoreFixture f(embedder);
  EXPECT_EQ(f.insert(MemoryKind::Facts, std::string(16384, 'x')).content.size(), 16384U);
  EXPECT_EQ(embedder->calls, 1);
  struct Case {
    std::string content;
    std::string expected;
  } cases[] = {
      {std::string(16385, 'x'), "content is 16385 bytes; the maximum is 16384 bytes (16 KiB)"},
      {[] {
         std::string s;
         for (int i = 0; i < 6000; ++i) s += "\xE2\x82\xAC";  // 6000 characters, 18000 bytes
         return s;
       }(),
       "content is 18000 bytes; the maximum is 16384 bytes (16 KiB)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure_of(f.store->insert_memory(NewMemory{MemoryKind::Facts, c.content, {}, std::nullopt})),
              c.expected);
  }
  EXPECT_EQ(embedder->calls, 1);
  EXPECT_EQ(f.db.count("SELECT count(*) FROM memories"), 1);
}

// Listing everything fails on the unknown kind "fact", because one bad row fails the whole list.
// The Episodes filter keeps that row out of the query. Its ten-byte blob reads as two floats with
// the trailing bytes dropped, its object-valued tags read as empty, and its "Z" date reads back
// formatted the same way.
TEST(MemoryStore, PlantedRowsReadLenientlyWhereTheyMayAndFailWhereTheyMust) {
  StoreFixture f;
  sqlite3_tool(f.db.path(), planted_row(kIdA, "fact", "2025-03-01T10:00:00Z") +
                                planted_row(kIdB, "episodes", "2025-03-01T09:00:00Z", "X'0000803F000000400102'",
                                            "'{\"a\":1}'"));
  EXPECT_EQ(failure_of(f.store->list_memories(std::nullopt, {}, 50, 0)),
            "database error: error occurred while decoding: unknown memory kind: fact");
  // The filter keeps the bad row out of the statement's result.
  auto episodes = run(f.store->list_memories(MemoryKind::Episodes, {}, 50, 0));
  ASSERT_EQ(episodes.size(), 1U);
  EXPECT_EQ(episodes[0].content_embedding, (std::vector<float>{1.0F, 2.0F}));  // 10 bytes: 2 floats
  EXPECT_TRUE(episodes[0].tags.empty());
  EXPECT_EQ(types::format_rfc3339(episodes[0].created_at), "2025-03-01T09:00:00Z");
  EXPECT_EQ(failure_of(f.store->get_memory(id_of(kIdA))),
            "database error: error occurred while decoding: unknown memory kind: fact");

  // Only a JSON array of strings gives tags, and whitespace around it is allowed. Any other JSON,
  // trailing text, a number or a blob reads as no tags rather than as an error.
  struct TagCase {
    std::string stored;
    std::vector<std::string> expected;
  } tag_cases[] = {
      {"'[\"x\",\"y\"]'", {"x", "y"}}, {"'not json'", {}}, {"'[1,2]'", {}}, {"'{}'", {}},
      {"'[\"x\"] tail'", {}},          {"12", {}},         {"X'5B5D'", {}}, {"' [\"z\"] '", {"z"}},
  };
  for (const auto& c : tag_cases) {
    // Each case overwrites the same row's tags cell and reads it back.
    sqlite3_tool(f.db.path(), "UPDATE memories SET tags = " + c.stored + " WHERE id = '" + std::string(kIdB) + "'");
    EXPECT_EQ(run(f.store->get_memory(id_of(kIdB))).tags, c.expected) << c.stored;
  }

  // An empty embedding gives a record without the "content_embedding" key.
  sqlite3_tool(f.db.path(), "UPDATE memories SET content_embedding = X'' WHERE id = '" + std::string(kIdB) + "'");
  MemoryRecord bare = run(f.store->get_memory(id_of(kIdB)));
  EXPECT_TRUE(bare.content_embedding.empty());
  std::string json;
  write_memory_json(json, bare);
  EXPECT_EQ(json.find("content_embedding"), std::string::npos) << json;
}

// Unlike bad tags, these cells are fatal: a malformed id, an unparseable date or an out-of-range
// count fails the whole list. The good row inserted beside them is not returned either.
TEST(MemoryStore, RowsThatCannotBeReadFailTheWholeOperation) {
  struct Case {
    std::string name;
    std::string row;
    std::string expected_prefix;
  } cases[] = {
      {"id not a UUID", planted_row("abc", "facts", "2025-03-01T10:00:00Z"),
       "database error: error occurred while decoding: invalid memory id abc: "},
      {"id with a bad group", planted_row("0b6a3c36-6f5e-4d7b-9a51-2f1f3c9e0a0", "facts", "2025-03-01T10:00:00Z"),
       "database error: error occurred while decoding: invalid memory id 0b6a3c36-6f5e-4d7b-9a51-2f1f3c9e0a0: "},
      {"created_at not a date", planted_row(kIdA, "facts", "yesterday"), "database error: "},
      {"recall_count beyond 32 bits",
       "INSERT INTO memories (id, kind, content, content_embedding, created_at, recall_count) VALUES ('" +
           std::string(kIdA) + "', 'facts', 'c', X'', '2025-03-01T10:00:00Z', 3000000000);",
       "database error: "},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    f.insert(MemoryKind::Facts, "good");
    sqlite3_tool(f.db.path(), c.row);
    std::string failure = failure_of(f.store->list_memories(std::nullopt, {}, 50, 0));
    // rfind with position 0 tests only for a prefix at the start.
    EXPECT_EQ(failure.rfind(c.expected_prefix, 0), 0U) << c.name << ": " << failure;
  }
}

// An uppercase id stored in the file still parses and is shown lowercase. Lookups accept uppercase
// too, and the not-found text shows the id lowercased.
TEST(MemoryStore, IdsReadInEitherCaseAndShowInLowerCase) {
  StoreFixture f;
  sqlite3_tool(f.db.path(), planted_row("0B6A3C36-6F5E-4D7B-9A51-2F1F3C9E0A01", "facts", "2025-03-01T10:00:00Z"));
  auto rows = run(f.store->list_memories(std::nullopt, {}, 50, 0));
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(memory_id_text(rows[0].id), kIdA);
  EXPECT_EQ(failure_of(f.store->get_memory(id_of("0B6A3C36-6F5E-4D7B-9A51-2F1F3C9E0AFF"))),
            "memory not found: 0b6a3c36-6f5e-4d7b-9a51-2f1f3c9e0aff");
}

// Creation seconds 01 to 05 make 05 the newest. A tag filter needs every listed tag, and 04's "A"
// does not count as "a". Paging applies after filtering: Facts with a and b are 05 and 01, so
// limit 1, offset 1 gives 01. Limit 2, offset 4 leaves only the fifth row. Maximal limit and
// offset yield nothing.
TEST(MemoryStore, ListFiltersByKindAndEveryTagThenPages) {
  StoreFixture f;
  // Planted with known creation times so the order is fixed: newest first.
  std::string rows;
  const char* specs[][3] = {{"01", "facts", "[\"a\",\"b\"]"}, {"02", "facts", "[\"a\"]"},
                            {"03", "episodes", "[\"b\",\"a\"]"}, {"04", "facts", "[\"A\",\"b\"]"},
                            {"05", "facts", "[\"a\",\"b\",\"c\"]"}};
  for (const auto& s : specs) {
    rows += planted_row(fmt::format("0b6a3c36-6f5e-4d7b-9a51-2f1f3c9e0a{}", s[0]), s[1],
                        fmt::format("2025-03-01T10:00:{}+00:00", s[0]), "X''", "'" + std::string(s[2]) + "'");
  }
  sqlite3_tool(f.db.path(), rows);
  auto ids = [&](std::optional<MemoryKind> kind, std::vector<std::string> tags, uint64_t limit, uint64_t offset) {
    std::string out;
    for (const auto& r : run(f.store->list_memories(kind, std::move(tags), limit, offset))) {
      // substr(34) keeps the last two characters of the 36-character id, the varying suffix.
      out += memory_id_text(r.id).substr(34) + " ";
    }
    return out;
  };
  EXPECT_EQ(ids(std::nullopt, {}, 50, 0), "05 04 03 02 01 ");
  EXPECT_EQ(ids(MemoryKind::Facts, {}, 50, 0), "05 04 02 01 ");
  EXPECT_EQ(ids(std::nullopt, {"a", "b"}, 50, 0), "05 03 01 ");
  EXPECT_EQ(ids(std::nullopt, {"a", "a"}, 50, 0), "05 03 02 01 ");  // a repeated tag needs one occurrence
  EXPECT_EQ(ids(std::nullopt, {"A"}, 50, 0), "04 ");                 // exact case
  EXPECT_EQ(ids(MemoryKind::Facts, {"a", "b"}, 1, 1), "01 ");        // offset counts matches only
  EXPECT_EQ(ids(std::nullopt, {}, 0, 0), "");
  EXPECT_EQ(ids(std::nullopt, {}, 2, 4), "01 ");
  EXPECT_EQ(ids(std::nullopt, {}, 50, 5), "");
  EXPECT_EQ(ids(std::nullopt, {}, UINT64_MAX, UINT64_MAX), "");
}

// A tags-only patch keeps the content and embedding and skips the embedder, and an empty patch
// changes nothing. A content patch re-embeds but keeps kind, created_at and ttl_at. Expiry Set
// stores microseconds, while Clear writes NULL.
TEST(MemoryStore, UpdateChangesOnlyWhatThePatchCarries) {
  auto embedder = std::make_shared<CountingEmbedder>();
  StoreFixture f(embedder);
  auto ttl = types::Timestamp::from_unix(1900000000);
  MemoryRecord original = f.insert(MemoryKind::Episodes, "first", {"t"}, ttl);
  const std::string where = " FROM memories WHERE id = '" + memory_id_text(original.id) + "'";
  ASSERT_EQ(embedder->calls, 1);

  MemoryPatch tags_only;
  tags_only.tags = std::vector<std::string>{"u", "v"};
  MemoryRecord r = run(f.store->update_memory(original.id, tags_only));
  EXPECT_EQ(embedder->calls, 1) << "no embedding for a tags-only update";
  EXPECT_EQ(r.tags, (std::vector<std::string>{"u", "v"}));
  EXPECT_EQ(r.content, "first");
  EXPECT_EQ(r.content_embedding, original.content_embedding);

  MemoryRecord unchanged = run(f.store->update_memory(original.id, MemoryPatch{}));
  EXPECT_EQ(unchanged, r);

  MemoryPatch content;
  content.content = "second";
  r = run(f.store->update_memory(original.id, content));
  EXPECT_EQ(embedder->calls, 2);
  EXPECT_EQ(r.content_embedding, hashing_embedding("second", 384));
  EXPECT_EQ(r.kind, MemoryKind::Episodes);
  EXPECT_EQ(r.created_at, original.created_at);
  // A whole-second ttl is written without a fractional part.
  EXPECT_EQ(sqlite3_tool(f.db.path(), "SELECT ttl_at" + where), "2030-03-17T17:46:40+00:00");

  MemoryPatch set;
  set.expiry = MemoryPatch::Expiry::Set;
  set.ttl_at = *types::Timestamp::from_unix(1900000001, 1000);
  EXPECT_EQ(run(f.store->update_memory(original.id, set)).ttl_at, set.ttl_at);
  EXPECT_EQ(sqlite3_tool(f.db.path(), "SELECT ttl_at" + where), "2030-03-17T17:46:41.000001+00:00");
  MemoryPatch clear;
  clear.expiry = MemoryPatch::Expiry::Clear;
  EXPECT_FALSE(run(f.store->update_memory(original.id, clear)).ttl_at);
  EXPECT_EQ(sqlite3_tool(f.db.path(), "SELECT ifnull(ttl_at, 'NULL')" + where), "NULL");

  MemoryPatch too_long;
  too_long.content = std::string(16385, 'x');
  EXPECT_EQ(failure_of(f.store->update_memory(original.id, too_long)),
            "content is 16385 bytes; the maximum is 16384 bytes (16 KiB)");
  // The oversized content is refused before embedding, so the count stays at 2 and the stored
  // content stays "second".
  EXPECT_EQ(embedder->calls, 2);
  EXPECT_EQ(sqlite3_tool(f.db.path(), "SELECT content" + where), "second");
}

// Update embeds new content before looking up the id, so a missing id still costs one embed call.
// With the embedder failing, the embedding error wins for both a missing and an existing id, and
// nothing changes.
TEST(MemoryStore, UpdateOfAMissingIdEmbedsFirstThenFails) {
  auto embedder = std::make_shared<CountingEmbedder>();
  StoreFixture f(embedder);
  MemoryPatch content;
  content.content = "new";
  EXPECT_EQ(failure_of(f.store->update_memory(id_of(kIdA), content)), "memory not found: " + std::string(kIdA));
  EXPECT_EQ(embedder->calls, 1);

  MemoryRecord kept = f.insert(MemoryKind::Facts, "kept");
  embedder->failure = "offline";
  EXPECT_EQ(failure_of(f.store->update_memory(id_of(kIdA), content)), "embedding error: offline");
  EXPECT_EQ(failure_of(f.store->update_memory(kept.id, content)), "embedding error: offline");
  EXPECT_EQ(failure_of(f.store->insert_memory(NewMemory{MemoryKind::Facts, "x", {}, std::nullopt})),
            "embedding error: offline");
  EXPECT_EQ(run(f.store->get_memory(kept.id)).content, "kept");
  EXPECT_EQ(f.db.count("SELECT count(*) FROM memories"), 1);
}

// The trace written by the earlier recall keeps the deleted id after the row is gone.
TEST(MemoryStore, DeleteTwiceFailsTheSecondTimeAndLeavesTraces) {
  StoreFixture f;
  MemoryRecord r = f.insert(MemoryKind::Facts, "gone soon");
  run(f.store->recall_memories(RecallQuery{"gone soon", std::nullopt, 5, std::nullopt, {}}));
  run(f.store->delete_memory(r.id));
  EXPECT_EQ(failure_of(f.store->delete_memory(r.id)), "memory not found: " + memory_id_text(r.id));
  EXPECT_EQ(f.db.count("SELECT count(*) FROM recall_traces WHERE memories_recalled LIKE '%" +
                       memory_id_text(r.id) + "%'"),
            1);
}

// The purge returns how many rows it deleted. It removes only the memory whose ttl falls inside
// the current second, keeping the future and unexpired ones, so a second purge finds nothing.
TEST(MemoryStore, PurgeDeletesWhatExpiredUpToTheCurrentSecond) {
  StoreFixture f;
  auto now = types::Timestamp::now();
  // Half a second into the current second: already expired for SQLite's
  // whole-second comparison (whenever the purge runs).
  auto inside_this_second = *types::Timestamp::from_unix(now.unix_seconds(), 500000000);
  auto later = *types::Timestamp::from_unix(now.unix_seconds() + 120);
  MemoryRecord expired = f.insert(MemoryKind::Facts, "expired", {}, inside_this_second);
  MemoryRecord future = f.insert(MemoryKind::Facts, "future", {}, later);
  MemoryRecord forever = f.insert(MemoryKind::Facts, "forever");
  EXPECT_EQ(run(f.store->purge_expired_memories()), 1U);
  EXPECT_EQ(failure_of(f.store->get_memory(expired.id)), "memory not found: " + memory_id_text(expired.id));
  run(f.store->get_memory(future.id));
  run(f.store->get_memory(forever.id));
  EXPECT_EQ(run(f.store->purge_expired_memories()), 0U);
}

}  // namespace
}  // namespace kestrune::memory
