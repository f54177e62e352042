/*
 * Implements the SQLite-backed memory store. Each operation prepares one of the fixed statements
 * below on a pool connection through run_job. Rows come back through decode_all and decode_row,
 * which find columns by name and turn the stored ids, kinds, timestamps, JSON tags and embedding
 * blobs into MemoryRecord values. Writes embed their content through the embedder first and then
 * run their statement. Recall and similarity read candidate rows, score them in memory by cosine
 * similarity against a target embedding and hand them to rank_hits; recall then stamps each hit
 * and writes a trace row.
 */
#include "memory/sqlite_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "memory/memory_json.h"
#include "memory/similarity.h"
#include "storage/error.h"
#include "storage/repositories/timestamps.h"
#include "types/json.h"

namespace kestrune::memory {

namespace {

// With ?1 bound to NULL every kind passes. Rows come newest first by the stored created_at text,
// and list_memories applies the tag filter, offset and limit afterwards in memory.
constexpr std::string_view kListSql =
    "SELECT id, kind, content, content_embedding, tags, ttl_at, created_at, last_recalled_at, recall_count "
    "FROM memories WHERE (?1 IS NULL OR kind = ?1) ORDER BY created_at DESC";
constexpr std::string_view kGetSql =
    "SELECT id, kind, content, content_embedding, tags, ttl_at, created_at, last_recalled_at, recall_count "
    "FROM memories WHERE id = ?1";
constexpr std::string_view kInsertSql =
    "INSERT INTO memories (id, kind, content, content_embedding, tags, ttl_at, created_at, recall_count) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)";
// Each column is guarded by a flag parameter, and a false flag keeps the stored value. A patch
// that only sets tags binds ?6 true with the JSON in ?7, and false for ?2, ?4 and ?8. RETURNING
// hands back the updated row, so no row means no such id.
constexpr std::string_view kUpdateSql =
    "UPDATE memories SET content = CASE WHEN ?2 THEN ?3 ELSE content END, "
    "content_embedding = CASE WHEN ?4 THEN ?5 ELSE content_embedding END, "
    "tags = CASE WHEN ?6 THEN ?7 ELSE tags END, ttl_at = CASE WHEN ?8 THEN ?9 ELSE ttl_at END "
    "WHERE id = ?1 "
    "RETURNING id, kind, content, content_embedding, tags, ttl_at, created_at, last_recalled_at, recall_count";
constexpr std::string_view kDeleteSql = "DELETE FROM memories WHERE id = ?1";
// Deletes only rows whose ttl_at text sorts before the current UTC second; rows without ttl_at are
// kept.
constexpr std::string_view kPurgeSql =
    "DELETE FROM memories WHERE ttl_at IS NOT NULL AND ttl_at < strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
// Uses the same kind switch as the list query, but leaves out rows whose ttl_at has passed, so
// expired but unpurged memories are never recalled.
constexpr std::string_view kRecallCandidatesSql =
    "SELECT id, kind, content, content_embedding, tags, ttl_at, created_at, last_recalled_at, recall_count "
    "FROM memories WHERE (?1 IS NULL OR kind = ?1) "
    "AND (ttl_at IS NULL OR ttl_at >= strftime('%Y-%m-%dT%H:%M:%SZ', 'now'))";
constexpr std::string_view kMarkRecalledSql =
    "UPDATE memories SET last_recalled_at = ?1, recall_count = recall_count + 1 WHERE id = ?2";
constexpr std::string_view kInsertTraceSql =
    "INSERT INTO recall_traces (id, session_id, query_embedding, memories_recalled, recalled_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
// Returns every row except the source, with no kind or expiry filter.
constexpr std::string_view kSimilarCandidatesSql =
    "SELECT id, kind, content, content_embedding, tags, ttl_at, created_at, last_recalled_at, recall_count "
    "FROM memories WHERE id != ?1";

// Wraps the message in MemoryError Database with a fixed prefix, so decoding failures surface like
// other database failures.
[[noreturn]] void fail_decoding(std::string message) {
  throw MemoryError::database("error occurred while decoding: " + message);
}

// Column positions of a memories row, found by name once per statement.
struct MemoryColumns {
  // -1 marks a column the statement does not return; require_column turns that into an error only
  // when the column is actually read.
  int id = -1, kind = -1, content = -1, embedding = -1, tags = -1, ttl_at = -1, created_at = -1,
      last_recalled_at = -1, recall_count = -1;

  // Matches by exact column name, so the order of columns in a SELECT or RETURNING list does not
  // matter.
  static MemoryColumns of(const storage::Statement& st) {
    MemoryColumns c;
    for (int i = 0; i < st.column_count(); ++i) {
      std::string name = st.column_name(i);
      if (name == "id") c.id = i;
      if (name == "kind") c.kind = i;
      if (name == "content") c.content = i;
      if (name == "content_embedding") c.embedding = i;
      if (name == "tags") c.tags = i;
      if (name == "ttl_at") c.ttl_at = i;
      if (name == "created_at") c.created_at = i;
      if (name == "last_recalled_at") c.last_recalled_at = i;
      if (name == "recall_count") c.recall_count = i;
    }
    return c;
  }
};

void require_column(int index, std::string_view name) {
  if (index < 0) throw storage::DbError::column_decode(-1, std::string(name), "no such column");
}

// NULL reads as absent. Non-NULL text must parse with parse_stored_timestamp, or the decode error
// carries the column's index, its name and the quoted text.
std::optional<types::Timestamp> read_optional_instant(const storage::Statement& st, int col, std::string_view name) {
  require_column(col, name);
  if (st.is_null(col)) return std::nullopt;
  std::string text = st.get_text(col);
  auto ts = storage::parse_stored_timestamp(text);
  if (!ts) {
    throw storage::DbError::column_decode(col, std::string(name),
                                          fmt::format("not an RFC 3339 date and time: {}", types::debug_quote(text)));
  }
  return ts;
}

types::Timestamp read_instant(const storage::Statement& st, int col, std::string_view name) {
  require_column(col, name);
  // NULL is checked here, not in read_optional_instant, so that a NULL created_at gets its own
  // message. After this check the dereference below cannot see nullopt, since a non-NULL value
  // either parses or throws.
  if (st.is_null(col)) {
    throw storage::DbError::column_decode(col, std::string(name), "unexpected null; try decoding as an Option");
  }
  return *read_optional_instant(st, col, name);
}

MemoryRecord decode_row(const storage::Statement& st, const MemoryColumns& c) {
  MemoryRecord record;
  // The kind is read first: an unknown kind text aborts the row with MemoryError Database before
  // any other column is looked at.
  require_column(c.kind, "kind");
  std::string kind_text = st.get_text(c.kind);
  auto kind = memory_kind_from_text(kind_text);
  if (!kind) fail_decoding(MemoryError::unknown_kind(kind_text).display());
  record.kind = *kind;

  require_column(c.embedding, "content_embedding");
  // A NULL embedding leaves content_embedding empty rather than failing.
  if (!st.is_null(c.embedding)) {
    storage::Blob bytes = st.get_blob(c.embedding);
    record.content_embedding = embedding_from_blob(bytes);
  }

  require_column(c.id, "id");
  std::string id_text = st.get_text(c.id);
  std::string reason;
  // A failed parse fills `reason`, which goes into the decoding error together with the raw text.
  if (!parse_memory_id(id_text, record.id, reason)) {
    fail_decoding(fmt::format("invalid memory id {}: {}", id_text, reason));
  }

  require_column(c.tags, "tags");
  // A tags column that is NULL or not text reads as the empty array. Unparseable text also ends up
  // as no tags, through tags_from_json_text.
  std::string tags_text = st.column_type(c.tags) == storage::ColumnType::Text ? st.get_text(c.tags) : "[]";
  record.tags = tags_from_json_text(tags_text);

  require_column(c.content, "content");
  record.content = st.get_text(c.content);
  record.ttl_at = read_optional_instant(st, c.ttl_at, "ttl_at");
  record.created_at = read_instant(st, c.created_at, "created_at");
  record.last_recalled_at = read_optional_instant(st, c.last_recalled_at, "last_recalled_at");
  require_column(c.recall_count, "recall_count");
  record.recall_count = st.get<int32_t>(c.recall_count);
  return record;
}

std::vector<MemoryRecord> decode_all(storage::Statement& st) {
  std::vector<MemoryRecord> out;
  std::optional<MemoryColumns> columns;
  // Columns are found on the first row only and reused for the rest, since every row of one
  // statement has the same shape; an empty result never looks them up. A row that fails to decode
  // throws and discards the rows already read.
  while (st.step()) {
    if (!columns) columns = MemoryColumns::of(st);
    out.push_back(decode_row(st, *columns));
  }
  return out;
}

// An absent kind stays absent, so the statement's ?1 IS NULL branch matches every kind.
std::optional<std::string> kind_param(std::optional<MemoryKind> kind) {
  if (!kind) return std::nullopt;
  return std::string(memory_kind_text(*kind));
}

// Runs one pool job; the database layer's errors become MemoryError Database.
template <typename F>
auto run_job(storage::StorePool pool, F job) -> async::Task<std::invoke_result_t<F&, storage::Connection&>> {
  // Only DbError is translated here; its display text becomes MemoryError Database.
  return storage::run_mapping_db_errors(std::move(pool), std::move(job),
                                        [](const storage::DbError& e) { return MemoryError::database(e.display()); });
}

// Builds the memories_recalled JSON by hand. Two hits give [{"id":"…","score":0.5},{…}], and no
// hits give [].
std::string recalled_json_text(const std::vector<RecallHit>& hits) {
  std::string out = "[";
  for (size_t i = 0; i < hits.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"id\":";
    types::write_json_string(out, memory_id_text(hits[i].memory.id));
    out += ",\"score\":";
    out += types::format_f32(hits[i].score);
    out += '}';
  }
  out += ']';
  return out;
}

// Consumes the candidates: each record is moved into a hit together with its cosine similarity to
// `target`. Hits keep candidate order and are not sorted here.
std::vector<RecallHit> score_against(std::vector<MemoryRecord> candidates, std::span<const float> target) {
  std::vector<RecallHit> hits;
  hits.reserve(candidates.size());
  for (auto& record : candidates) {
    float score = cosine_similarity(target, record.content_embedding);
    hits.push_back(RecallHit{std::move(record), score});
  }
  return hits;
}

}  // namespace

std::vector<float> embedding_from_blob(std::span<const uint8_t> bytes) {
  // The size is rounded down to whole floats: 10 bytes give 2 values, and the last 2 bytes are
  // dropped.
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* p = bytes.data() + 4 * i;
    // Bytes are assembled little-endian by hand, so the result does not depend on the host's byte
    // order.
    uint32_t bits = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                    static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

storage::Blob embedding_to_blob(std::span<const float> values) {
  storage::Blob out(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    auto bits = std::bit_cast<uint32_t>(values[i]);
    // Writes the low byte first, so 1.0f (bits 0x3F800000) is stored as 00 00 80 3F.
    for (size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::vector<std::string> tags_from_json_text(std::string_view text) {
  // Any text that is not a JSON array of strings yields no tags rather than an error.
  return types::read_json_string_array(text).value_or(std::vector<std::string>{});
}

bool carries_every_tag(const std::vector<std::string>& tags, const std::vector<std::string>& wanted) {
  // An empty `wanted` is always satisfied. Each wanted tag costs a linear scan of `tags`, and a
  // repeated wanted tag is simply checked again.
  for (const auto& w : wanted) {
    if (std::find(tags.begin(), tags.end(), w) == tags.end()) return false;
  }
  return true;
}

// Looks the columns up on every call, unlike decode_all, which does so once per statement.
MemoryRecord decode_memory_row(const storage::Statement& row) { return decode_row(row, MemoryColumns::of(row)); }

SqliteMemoryStore::SqliteMemoryStore(storage::StorePool pool, std::shared_ptr<const Embedder> embedder)
    : pool_(std::move(pool)), embedder_(std::move(embedder)) {}

async::Task<std::vector<MemoryRecord>> SqliteMemoryStore::list_memories(std::optional<MemoryKind> kind,
                                                                        std::vector<std::string> tags,
                                                                        uint64_t limit, uint64_t offset) const {
  auto job = [kind = kind_param(kind)](storage::Connection& c) {
    auto st = c.prepare(kListSql);
    st.bind(1, kind);
    return decode_all(st);
  };
  std::vector<MemoryRecord> rows = co_await run_job(pool_, std::move(job));
  std::vector<MemoryRecord> out;
  // A zero limit returns nothing, whatever the offset. Otherwise offset counts only rows that
  // carry every tag: with offset 2 and limit 3, the first two matching rows are skipped and the
  // next three are kept, newest first.
  if (limit == 0) co_return out;
  uint64_t skipped = 0;
  for (auto& record : rows) {
    if (!carries_every_tag(record.tags, tags)) continue;
    if (skipped < offset) {
      ++skipped;
      continue;
    }
    out.push_back(std::move(record));
    if (out.size() == limit) break;
  }
  co_return out;
}

async::Task<MemoryRecord> SqliteMemoryStore::get_memory(MemoryId id) const {
  auto job = [text = memory_id_text(id)](storage::Connection& c) -> std::optional<MemoryRecord> {
    auto st = c.prepare(kGetSql);
    st.bind(1, text);
    // At most one row is read. No row becomes nullopt, so the not-found error is raised outside
    // the pool job.
    if (!st.step()) return std::nullopt;
    return decode_memory_row(st);
  };
  std::optional<MemoryRecord> record = co_await run_job(pool_, std::move(job));
  if (!record) throw MemoryError::not_found(id);
  co_return std::move(*record);
}

async::Task<MemoryRecord> SqliteMemoryStore::insert_memory(NewMemory memory) const {
  // Oversized content is refused before the embedder is called or a connection is taken.
  if (memory.content.size() > kMaxContentBytes) {
    throw MemoryError::invalid_input(content_cap_message(memory.content.size()));
  }
  std::vector<float> embedding = co_await embedder_->embed(memory.content);
  MemoryRecord record;
  // The id, creation time and zero recall count are chosen here, and this record is returned
  // rather than a re-read row. last_recalled_at stays unset, matching the NULL the insert leaves.
  record.id = new_memory_id();
  record.kind = memory.kind;
  record.content = std::move(memory.content);
  record.content_embedding = std::move(embedding);
  record.tags = std::move(memory.tags);
  record.ttl_at = memory.ttl_at;
  record.created_at = types::Timestamp::now();
  record.recall_count = 0;

  // The job reads `record` by reference; the coroutine waits on run_job below, so `record`
  // outlives the job.
  auto job = [&record](storage::Connection& c) {
    std::optional<std::string> ttl;
    if (record.ttl_at) ttl = storage::encode_timestamp(*record.ttl_at);
    c.prepare(kInsertSql)
        .bind_all(memory_id_text(record.id), std::string(memory_kind_text(record.kind)), record.content,
                  embedding_to_blob(record.content_embedding), tags_json_text(record.tags), ttl,
                  storage::encode_timestamp(record.created_at))
        .execute();
  };
  co_await run_job(pool_, std::move(job));
  co_return record;
}

async::Task<MemoryRecord> SqliteMemoryStore::update_memory(MemoryId id, MemoryPatch patch) const {
  // Only supplied content is size-checked and re-embedded. Without new content the blob stays
  // empty, and ?4 false keeps the stored embedding.
  if (patch.content && patch.content->size() > kMaxContentBytes) {
    throw MemoryError::invalid_input(content_cap_message(patch.content->size()));
  }
  std::optional<storage::Blob> blob;
  if (patch.content) {
    std::vector<float> embedding = co_await embedder_->embed(*patch.content);
    blob = embedding_to_blob(embedding);
  }
  auto job = [&](storage::Connection& c) -> std::optional<MemoryRecord> {
    std::optional<std::string> ttl;
    // Only Expiry::Set binds a timestamp. Any other value except Keep still raises the ?8 flag but
    // with a NULL ttl, which clears the expiry.
    if (patch.expiry == MemoryPatch::Expiry::Set) ttl = storage::encode_timestamp(patch.ttl_at);
    auto st = c.prepare(kUpdateSql);
    // Values such as "" and [] are bound for absent fields only to fill their slots; their false
    // flags keep them from being written.
    st.bind_all(memory_id_text(id), patch.content.has_value(), patch.content.value_or(""), blob.has_value(),
                blob.value_or(storage::Blob{}), patch.tags.has_value(),
                patch.tags ? tags_json_text(*patch.tags) : std::string("[]"),
                patch.expiry != MemoryPatch::Expiry::Keep, ttl);
    if (!st.step()) return std::nullopt;
    MemoryRecord record = decode_memory_row(st);
    // Steps the statement until it reports no more rows, so it runs to its end rather than being
    // left mid-run.
    while (st.step()) {
    }
    return record;
  };
  std::optional<MemoryRecord> record = co_await run_job(pool_, std::move(job));
  if (!record) throw MemoryError::not_found(id);
  co_return std::move(*record);
}

async::Task<void> SqliteMemoryStore::delete_memory(MemoryId id) const {
  auto job = [text = memory_id_text(id)](storage::Connection& c) {
    return c.prepare(kDeleteSql).bind_all(text).execute();
  };
  int64_t deleted = co_await run_job(pool_, std::move(job));
  // The change count from execute tells whether a row existed; zero means the id was unknown.
  if (deleted == 0) throw MemoryError::not_found(id);
}

async::Task<uint64_t> SqliteMemoryStore::purge_expired_memories() const {
  auto job = [](storage::Connection& c) { return c.prepare(kPurgeSql).execute(); };
  int64_t deleted = co_await run_job(pool_, std::move(job));
  co_return static_cast<uint64_t>(deleted);
}

async::Task<std::vector<RecallHit>> SqliteMemoryStore::recall_memories(RecallQuery query) const {
  // The query is embedded before any connection is taken.
  std::vector<float> query_embedding = co_await embedder_->embed(query.query);

  auto select = [kind = kind_param(query.kind_filter)](storage::Connection& c) {
    auto st = c.prepare(kRecallCandidatesSql);
    st.bind(1, kind);
    return decode_all(st);
  };
  std::vector<MemoryRecord> candidates = co_await run_job(pool_, std::move(select));
  // An empty tag filter keeps every candidate.
  if (!query.tag_filter.empty()) {
    std::erase_if(candidates, [&](const MemoryRecord& r) { return !carries_every_tag(r.tags, query.tag_filter); });
  }
  std::vector<RecallHit> hits = score_against(std::move(candidates), query_embedding);
  rank_hits(hits, query.top_k);

  // One timestamp stamps every hit and the trace, so they all share the same recalled_at.
  const std::string recalled_at = storage::encode_timestamp(types::Timestamp::now());
  // Each hit is marked in its own pool job, one statement at a time. The returned hits keep the
  // recall_count and last_recalled_at that were read before this mark.
  for (const auto& hit : hits) {
    auto mark = [&recalled_at, id = memory_id_text(hit.memory.id)](storage::Connection& c) {
      c.prepare(kMarkRecalledSql).bind_all(recalled_at, id).execute();
    };
    co_await run_job(pool_, std::move(mark));
  }

  // Written after the marks, with a fresh id, the session id if any, the query embedding, and the
  // ranked ids with their scores.
  auto trace = [&](storage::Connection& c) {
    std::optional<std::string> session;
    if (query.session_id) session = memory_id_text(*query.session_id);
    c.prepare(kInsertTraceSql)
        .bind_all(memory_id_text(new_memory_id()), session, embedding_to_blob(query_embedding),
                  recalled_json_text(hits), recalled_at)
        .execute();
  };
  co_await run_job(pool_, std::move(trace));
  co_return hits;
}

async::Task<std::vector<RecallHit>> SqliteMemoryStore::similar_memories(MemoryId id, uint64_t top_k) const {
  // Throws not_found when the source is missing, before any candidates are read.
  MemoryRecord source = co_await get_memory(id);
  auto select = [text = memory_id_text(id)](storage::Connection& c) {
    auto st = c.prepare(kSimilarCandidatesSql);
    st.bind(1, text);
    return decode_all(st);
  };
  std::vector<MemoryRecord> candidates = co_await run_job(pool_, std::move(select));
  // Candidates are scored against the source's stored embedding; an empty one is passed to
  // cosine_similarity as it is.
  std::vector<RecallHit> hits = score_against(std::move(candidates), source.content_embedding);
  rank_hits(hits, top_k);
  co_return hits;
}

}  // namespace kestrune::memory
