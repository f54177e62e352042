// One block of a stored message's content, and the JSON text a message's
// block list is stored as.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "types/json.h"

namespace kestrune::types {

struct TextBlock {
  std::string text;
  bool operator==(const TextBlock&) const = default;
};

struct ToolCallBlock {
  std::string tool_call_id;
  std::string name;
  Json arguments;
  bool operator==(const ToolCallBlock&) const = default;
};

struct ToolResultBlock {
  std::string tool_call_id;
  Json output;
  bool is_error = false;
  bool operator==(const ToolResultBlock&) const = default;
};

struct CitationBlock {
  std::string source_uri;
  std::pair<uint32_t, uint32_t> span{0, 0};
  float score = 0;
  std::string preview;
  std::string collection_id;
  bool operator==(const CitationBlock&) const = default;
};

using ContentBlock = std::variant<TextBlock, ToolCallBlock, ToolResultBlock, CitationBlock>;

// The "type" tag of a block: "text", "tool_call", "tool_result", "citation".
std::string_view content_block_tag(const ContentBlock& b);

// Compact JSON: "type" first, then the kind's members in declared order.
void encode_content_block(std::string& out, const ContentBlock& b);
std::string encode_content_blocks(const std::vector<ContentBlock>& blocks);

// Reads the stored text of one message. Throws JsonError whose display text
// is the first violation followed by its line and column.
std::vector<ContentBlock> decode_content_blocks(std::string_view text);

// Whether the block list can be read back after encoding: a non-finite
// score, or a JSON value nested deeper than the reader allows, cannot.
// Returns the reason, or an empty text when the list is storable.
std::string unstorable_reason(const std::vector<ContentBlock>& blocks);

// One block from an already parsed JSON value (API bodies), by the same rules
// as decode_content_blocks. Throws JsonError without a position.
ContentBlock content_block_from_json(const Json& v);
// The block as a JSON value (a whole score keeps its float digits).
Json content_block_to_json(const ContentBlock& b);

}  // namespace kestrune::types
