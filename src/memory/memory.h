// Long-term memory: the records, the store and embedder interfaces, and the
// one error type of every memory operation.
//
// A memory is a short text of one of three kinds, kept with an embedding
// vector (32-bit floats) so that it can be recalled by cosine similarity.
// The one store is SqliteMemoryStore (memory/sqlite_store.h), built by
// build_memory_store (memory/build.h) with the embedder the settings and
// OLLAMA_HOST choose.
//
// Thread safety: MemoryStore and Embedder implementations are shared
// (std::shared_ptr) and may be called from any number of tasks at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "types/error.h"
#include "types/time.h"

namespace kestrune::memory {

// The content cap of every write (bytes, not characters).
inline constexpr size_t kMaxContentBytes = 16384;

enum class MemoryKind { Facts, Episodes, Preferences };

// "facts", "episodes", "preferences".
std::string_view memory_kind_text(MemoryKind kind);

// A memory's id: the 16 octets of a UUID. Its text form is the lower-case
// hyphenated one (memory_id_text).
using MemoryId = std::array<uint8_t, 16>;

std::string memory_id_text(const MemoryId& id);

// Reads the usual text forms of a UUID, in either letter case: hyphenated
// (8-4-4-4-12), 32 digits, braced {…} and "urn:uuid:…". On failure `reason`
// says what is wrong ("invalid length: ...", "invalid character: ...").
bool parse_memory_id(std::string_view text, MemoryId& out, std::string& reason);

// A fresh random version-4 id.
MemoryId new_memory_id();

struct MemoryRecord {
  MemoryId id{};
  MemoryKind kind = MemoryKind::Facts;
  std::string content;
  std::vector<float> content_embedding;
  std::vector<std::string> tags;
  std::optional<types::Timestamp> ttl_at;
  types::Timestamp created_at;
  std::optional<types::Timestamp> last_recalled_at;
  int32_t recall_count = 0;

  bool operator==(const MemoryRecord&) const = default;
};

struct NewMemory {
  MemoryKind kind = MemoryKind::Facts;
  std::string content;
  std::vector<std::string> tags;
  std::optional<types::Timestamp> ttl_at;
};

// What an update changes; absent members keep their stored values.
struct MemoryPatch {
  enum class Expiry { Keep, Clear, Set };
  std::optional<std::string> content;  // a new content is embedded again
  std::optional<std::vector<std::string>> tags;
  Expiry expiry = Expiry::Keep;
  types::Timestamp ttl_at;  // Expiry::Set only
};

struct RecallQuery {
  std::string query;  // embedded as given
  std::optional<MemoryId> session_id;
  uint64_t top_k = 0;
  std::optional<MemoryKind> kind_filter;
  std::vector<std::string> tag_filter;  // every one must be carried
};

struct RecallHit {
  MemoryRecord memory;  // as read, before the recall counted it
  float score = 0.0F;
};

class MemoryError : public types::Error {
 public:
  // Declaration order is part of the interface.
  enum class Kind { NotFound, UnknownKind, InvalidInput, Embedding, Database, Serialization };

  // "memory not found: <id>"
  static MemoryError not_found(const MemoryId& id);
  // "unknown memory kind: <text>"
  static MemoryError unknown_kind(std::string text);
  // The message alone.
  static MemoryError invalid_input(std::string message);
  // "embedding error: <message>"
  static MemoryError embedding(std::string message);
  // "database error: <the SQL layer's text>"
  static MemoryError database(std::string text);
  // "serialisation error: <message>"
  static MemoryError serialization(std::string message);

  Kind kind() const noexcept { return kind_; }
  // What the variant carries: the id's text, the refused kind, the message.
  const std::string& detail() const noexcept { return detail_; }
  types::Diag diagnostic() const override;

 private:
  MemoryError(Kind kind, std::string detail, std::string display);
  Kind kind_;
  std::string detail_;
};

// The kind named exactly by `text`; else throws MemoryError UnknownKind.
MemoryKind parse_memory_kind(std::string_view text);
// The same without throwing.
std::optional<MemoryKind> memory_kind_from_text(std::string_view text);

// "content is N bytes; the maximum is 16384 bytes (16 KiB)"
std::string content_cap_message(size_t bytes);

class Embedder {
 public:
  virtual ~Embedder() = default;
  // The text's embedding; failures are MemoryError Embedding.
  virtual async::Task<std::vector<float>> embed(std::string text) const = 0;
  // The number of values the embedder is configured for.
  virtual size_t dimension() const = 0;
};

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  // Newest first: only `kind` when given, only records carrying every tag of
  // `tags`, the first `offset` matches skipped, at most `limit` returned.
  virtual async::Task<std::vector<MemoryRecord>> list_memories(std::optional<MemoryKind> kind,
                                                               std::vector<std::string> tags, uint64_t limit,
                                                               uint64_t offset) const = 0;
  // NotFound when no record has the id.
  virtual async::Task<MemoryRecord> get_memory(MemoryId id) const = 0;
  virtual async::Task<MemoryRecord> insert_memory(NewMemory memory) const = 0;
  virtual async::Task<MemoryRecord> update_memory(MemoryId id, MemoryPatch patch) const = 0;
  virtual async::Task<void> delete_memory(MemoryId id) const = 0;
  // Ranked hits; counts each hit as recalled and writes one trace.
  virtual async::Task<std::vector<RecallHit>> recall_memories(RecallQuery query) const = 0;
  // The other memories ranked against `id`'s embedding; writes nothing.
  virtual async::Task<std::vector<RecallHit>> similar_memories(MemoryId id, uint64_t top_k) const = 0;
  // Deletes the expired memories; their number.
  virtual async::Task<uint64_t> purge_expired_memories() const = 0;
};

}  // namespace kestrune::memory
