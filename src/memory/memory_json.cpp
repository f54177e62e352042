/*
 * Writes memories and recall hits as compact JSON by appending to a caller's string. The hit
 * writer nests the memory writer. The memory writer writes the keys in a fixed order and passes
 * each instant through memory_json_timestamp, writing null for an absent optional one.
 */
#include "memory/memory_json.h"

#include "types/json.h"

namespace kestrune::memory {

namespace {

// Used for ttl_at and last_recalled_at.
void write_optional_instant(std::string& out, const std::optional<types::Timestamp>& t) {
  if (t) {
    types::write_json_string(out, memory_json_timestamp(*t));
  } else {
    out += "null";
  }
}

}  // namespace

std::string memory_json_timestamp(const types::Timestamp& t) {
  return types::format_rfc3339(t, types::FractionDigits::Auto, types::UtcSuffix::Z);
}

std::string tags_json_text(const std::vector<std::string>& tags) { return types::json_string_array_text(tags); }

void write_embedding_json(std::string& out, std::span<const float> values) {
  // An empty embedding leaves the key out entirely rather than writing []. The comma leads because
  // the caller has just written content.
  if (values.empty()) return;
  out += ",\"content_embedding\":[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += types::format_f32(values[i]);
  }
  out += ']';
}

void write_memory_json(std::string& out, const MemoryRecord& record) {
  out += "{\"id\":";
  types::write_json_string(out, memory_id_text(record.id));
  out += ",\"kind\":";
  types::write_json_string(out, memory_kind_text(record.kind));
  out += ",\"content\":";
  types::write_json_string(out, record.content);
  write_embedding_json(out, record.content_embedding);
  out += ",\"tags\":";
  out += tags_json_text(record.tags);
  out += ",\"ttl_at\":";
  write_optional_instant(out, record.ttl_at);
  out += ",\"created_at\":";
  types::write_json_string(out, memory_json_timestamp(record.created_at));
  out += ",\"last_recalled_at\":";
  write_optional_instant(out, record.last_recalled_at);
  out += ",\"recall_count\":";
  // A plain signed integer, not a string.
  out += std::to_string(record.recall_count);
  out += '}';
}

void write_recall_hit_json(std::string& out, const RecallHit& hit) {
  out += "{\"memory\":";
  write_memory_json(out, hit.memory);
  out += ",\"score\":";
  out += types::format_f32(hit.score);
  out += '}';
}

}  // namespace kestrune::memory
