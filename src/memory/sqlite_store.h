// SqliteMemoryStore: the memories and recall_traces tables of the shared
// store, with the embedder it was built with.
//
// Every operation runs its statements one by one on connections taken from
// the pool for one statement each; nothing opens a transaction and nothing
// is locked in the process (SQLite serialises the writers). Embeddings are
// computed before a connection is taken, so a slow embedder holds none.
//
// Column encodings: ids as lower-case hyphenated text; instants as RFC 3339
// UTC text with "+00:00" (storage::encode_timestamp); tags as a compact JSON
// array; embeddings as consecutive little-endian 32-bit floats.
//
// Errors: MemoryError. A statement or pool failure is Database carrying the
// database layer's text; a row that cannot be read fails the whole
// operation with Database ("error occurred while decoding: ..." for an
// unknown kind or an id that is no UUID).
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "memory/memory.h"
#include "storage/connection.h"
#include "storage/db.h"

namespace kestrune::memory {

class SqliteMemoryStore final : public MemoryStore {
 public:
  SqliteMemoryStore(storage::StorePool pool, std::shared_ptr<const Embedder> embedder);

  async::Task<std::vector<MemoryRecord>> list_memories(std::optional<MemoryKind> kind, std::vector<std::string> tags,
                                                       uint64_t limit, uint64_t offset) const override;
  async::Task<MemoryRecord> get_memory(MemoryId id) const override;
  async::Task<MemoryRecord> insert_memory(NewMemory memory) const override;
  async::Task<MemoryRecord> update_memory(MemoryId id, MemoryPatch patch) const override;
  async::Task<void> delete_memory(MemoryId id) const override;
  async::Task<std::vector<RecallHit>> recall_memories(RecallQuery query) const override;
  async::Task<std::vector<RecallHit>> similar_memories(MemoryId id, uint64_t top_k) const override;
  async::Task<uint64_t> purge_expired_memories() const override;

  const std::shared_ptr<const Embedder>& embedder() const { return embedder_; }

 private:
  storage::StorePool pool_;
  std::shared_ptr<const Embedder> embedder_;
};

// The row of a memories SELECT (columns found by name) as a record. Throws
// MemoryError Database or the database layer's DbError.
MemoryRecord decode_memory_row(const storage::Statement& row);

// Little-endian 32-bit floats; a trailing 1 to 3 bytes are ignored.
std::vector<float> embedding_from_blob(std::span<const uint8_t> bytes);
storage::Blob embedding_to_blob(std::span<const float> values);

// The tags of a stored JSON array of strings; anything else reads as none.
std::vector<std::string> tags_from_json_text(std::string_view text);

// True when `tags` carries every text of `wanted` (exact bytes).
bool carries_every_tag(const std::vector<std::string>& tags, const std::vector<std::string>& wanted);

}  // namespace kestrune::memory
