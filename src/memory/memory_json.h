// The JSON form of a memory (the routes' answers and the recall hits):
// "id", "kind", "content", "content_embedding" (left out when empty),
// "tags", "ttl_at", "created_at", "last_recalled_at", "recall_count", in
// this order, compact, instants in UTC with "Z".
#pragma once

#include <span>
#include <string>
#include <vector>

#include "memory/memory.h"

namespace kestrune::memory {

// RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits, the fewest
// that hold the value: 2025-03-01T10:20:30Z, 2025-03-01T10:20:30.250Z.
std::string memory_json_timestamp(const types::Timestamp& t);

// Tags as a compact JSON array: ["a","b"]; "[]" for none.
std::string tags_json_text(const std::vector<std::string>& tags);

// Appends the memory object to `out`.
void write_memory_json(std::string& out, const MemoryRecord& record);

// Appends `,"content_embedding":[...]` (with the leading comma) when
// `values` is not empty: each value in its shortest form, a non-finite one
// as null. Nothing for an empty vector.
void write_embedding_json(std::string& out, std::span<const float> values);

// {"memory": <memory object>, "score": <score>}
void write_recall_hit_json(std::string& out, const RecallHit& hit);

}  // namespace kestrune::memory
