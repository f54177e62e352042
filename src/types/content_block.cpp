/*
 * Converts between content blocks and their stored JSON text. Decoding has two entry points.
 * decode_content_blocks reads stored text through a JsonCursor, and content_block_from_json takes
 * an already parsed value. Both gather an object's members apart from "type" and pass them to
 * build_block. The only difference between the two is the Fail callback: one reports through the
 * cursor at a text offset, the other throws JsonError with no position. Encoding writes "type"
 * first and then each kind's fields in a fixed order. unstorable_reason checks in advance the two
 * conditions under which the written text could not be read back.
 */
#include "types/content_block.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>

namespace kestrune::types {

namespace {

// The order matches the alternatives of ContentBlock, so variant::index() selects the tag
// directly, and build_block's kind is the same index into kFields.
constexpr const char* kTags[] = {"text", "tool_call", "tool_result", "citation"};
// The nesting limit given to the JsonCursor; unstorable_reason subtracts 2 from it to leave room
// for the outer array and the block object around a tool value.
constexpr size_t kContentMaxDepth = 127;

// One member of a block object other than "type", kept with its position so that later checks can
// report where it ended.
struct Member {
  std::string name;
  Json value;
  size_t end;  // offset just after the value, for error positions
};

// Reports a data error at an offset of the text being decoded, or without a
// position when the block came from an already parsed value.
using Fail = std::function<void(size_t offset, std::string message)>;

std::string expect_string(const Member& m, const Fail& fail) {
  if (!m.value.is_string()) fail(m.end, invalid_type_message(m.value, "a string"));
  return m.value.get<std::string>();
}

// Unsigned integers above 4294967295 and negative integers get an "invalid value" message carrying
// the number (4294967296 or -1); floats, strings and other kinds get an invalid-type message
// instead.
uint32_t expect_u32(const Json& v, size_t end, const Fail& fail) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > std::numeric_limits<uint32_t>::max()) {
      fail(end, fmt::format("invalid value: integer `{}`, expected u32", u));
    }
    return static_cast<uint32_t>(u);
  }
  if (v.is_number_integer()) {
    fail(end, fmt::format("invalid value: integer `{}`, expected u32", v.get<int64_t>()));
  }
  fail(end, invalid_type_message(v, "u32"));
  return 0;
}

// Maps the tag to a kind and places each member into the slot of the field with the same name.
// Names that the kind does not list are skipped, so {"type":"text","text":"a","x":1} yields
// TextBlock "a". A repeated field is reported at the second copy's end. Missing fields are
// reported at object_end, in the row's order.
ContentBlock build_block(const Json& tag, size_t tag_end, const std::vector<Member>& members,
                         size_t object_end, const Fail& fail) {
  if (!tag.is_string()) fail(tag_end, invalid_type_message(tag, "variant identifier"));
  const auto& t = tag.get_ref<const std::string&>();
  int kind = -1;
  for (int i = 0; i < 4; ++i) {
    if (t == kTags[i]) kind = i;
  }
  if (kind < 0) {
    fail(tag_end, fmt::format("unknown variant `{}`, expected one of `text`, `tool_call`, "
                              "`tool_result`, `citation`",
                              t));
  }
  // One row per kind, in kTags order; a field's position in its row is its index in found and in
  // the switch below.
  static const std::vector<std::vector<std::string>> kFields = {
      {"text"},
      {"tool_call_id", "name", "arguments"},
      {"tool_call_id", "output", "is_error"},
      {"source_uri", "span", "score", "preview", "collection_id"},
  };
  const auto& fields = kFields[static_cast<size_t>(kind)];
  // Pointers into members, which outlives this call; a null entry means the field was not seen.
  std::vector<const Member*> found(fields.size(), nullptr);
  for (const auto& m : members) {
    for (size_t f = 0; f < fields.size(); ++f) {
      if (m.name != fields[f]) continue;
      if (found[f]) fail(m.end, fmt::format("duplicate field `{}`", m.name));
      found[f] = &m;
    }
  }
  // Runs only after the whole scan, so a duplicate field is reported before a missing one.
  for (size_t f = 0; f < fields.size(); ++f) {
    if (!found[f]) fail(object_end, fmt::format("missing field `{}`", fields[f]));
  }
  switch (kind) {
    case 0: return TextBlock{expect_string(*found[0], fail)};
    case 1:
      return ToolCallBlock{expect_string(*found[0], fail), expect_string(*found[1], fail),
                           found[2]->value};
    case 2: {
      ToolResultBlock b{expect_string(*found[0], fail), found[1]->value, false};
      if (!found[2]->value.is_boolean()) fail(found[2]->end, invalid_type_message(found[2]->value, "a boolean"));
      b.is_error = found[2]->value.get<bool>();
      return b;
    }
    default: {
      CitationBlock b;
      b.source_uri = expect_string(*found[0], fail);
      const Json& span = found[1]->value;
      // The span must be an array of exactly two entries; both entries are checked as u32, and any
      // error is reported at the span member's end.
      if (!span.is_array()) fail(found[1]->end, invalid_type_message(span, "a tuple of size 2"));
      if (span.size() != 2) {
        fail(found[1]->end, fmt::format("invalid length {}, expected a tuple of size 2", span.size()));
      }
      b.span.first = expect_u32(span[0], found[1]->end, fail);
      b.span.second = expect_u32(span[1], found[1]->end, fail);
      const Json& score = found[2]->value;
      // Any JSON number is accepted, whether integer or float; it is read as a double and then
      // narrowed, so 0.1 is stored as the nearest float.
      if (!score.is_number()) fail(found[2]->end, invalid_type_message(score, "f32"));
      b.score = static_cast<float>(score.get<double>());
      b.preview = expect_string(*found[3], fail);
      b.collection_id = expect_string(*found[4], fail);
      return b;
    }
  }
}

// Scalars count 0 and each array or object level adds one: 1 gives 0, {} gives 1, [[1]] gives 2.
size_t json_depth(const Json& v) {
  if (!v.is_structured()) return 0;
  size_t deepest = 0;
  for (const auto& e : v) deepest = std::max(deepest, json_depth(e));
  return deepest + 1;
}

}  // namespace

std::string_view content_block_tag(const ContentBlock& b) { return kTags[b.index()]; }

// For example, TextBlock "hi" is written as {"type":"text","text":"hi"}, with no spaces.
void encode_content_block(std::string& out, const ContentBlock& b) {
  out += "{\"type\":";
  write_json_string(out, content_block_tag(b));
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, TextBlock>) {
          out += ",\"text\":";
          write_json_string(out, v.text);
        } else if constexpr (std::is_same_v<T, ToolCallBlock>) {
          out += ",\"tool_call_id\":";
          write_json_string(out, v.tool_call_id);
          out += ",\"name\":";
          write_json_string(out, v.name);
          out += ",\"arguments\":";
          write_json(out, v.arguments);
        } else if constexpr (std::is_same_v<T, ToolResultBlock>) {
          out += ",\"tool_call_id\":";
          write_json_string(out, v.tool_call_id);
          out += ",\"output\":";
          write_json(out, v.output);
          out += ",\"is_error\":";
          out += v.is_error ? "true" : "false";
        } else {
          out += ",\"source_uri\":";
          write_json_string(out, v.source_uri);
          out += fmt::format(",\"span\":[{},{}]", v.span.first, v.span.second);
          out += ",\"score\":";
          out += format_f32(v.score);
          out += ",\"preview\":";
          write_json_string(out, v.preview);
          out += ",\"collection_id\":";
          write_json_string(out, v.collection_id);
        }
      },
      b);
  out += '}';
}

// An empty list is written as "[]".
std::string encode_content_blocks(const std::vector<ContentBlock>& blocks) {
  std::string out = "[";
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i) out += ',';
    encode_content_block(out, blocks[i]);
  }
  out += ']';
  return out;
}

// The top level must be an array of objects. "type" may appear anywhere in an object; it is held
// apart from the other members and then checked.
std::vector<ContentBlock> decode_content_blocks(std::string_view text) {
  JsonCursor cur(text, kContentMaxDepth);
  Fail fail = [&](size_t offset, std::string message) { cur.fail_data_at(offset, std::move(message)); };
  std::vector<ContentBlock> out;
  cur.read_elements("a sequence", [&] {
    std::vector<Member> members;
    std::optional<Member> tag;
    cur.read_members("internally tagged enum ContentBlock", [&](std::string& key) {
      Json value = cur.read_value();
      Member m{std::move(key), std::move(value), cur.offset()};
      if (m.name == "type") {
        // A second "type" member is reported at the end of that second copy.
        if (tag) cur.fail_data_at(m.end, "duplicate field `type`");
        tag = std::move(m);
      } else {
        members.push_back(std::move(m));
      }
    });
    if (!tag) cur.fail_data("missing field `type`");
    // The cursor's offset after read_members becomes object_end, the position used for
    // missing-field errors.
    out.push_back(build_block(tag->value, tag->end, members, cur.offset(), fail));
  });
  cur.finish();
  return out;
}

// Every Fail here throws at once, and the offsets passed as 0 are ignored. A non-object value is
// rejected first, and then a value that lacks "type".
ContentBlock content_block_from_json(const Json& v) {
  Fail fail = [](size_t, std::string message) {
    throw JsonError(std::move(message), JsonError::Category::Data);
  };
  if (!v.is_object()) fail(0, invalid_type_message(v, "internally tagged enum ContentBlock"));
  if (!v.contains("type")) fail(0, "missing field `type`");
  std::vector<Member> members;
  for (const auto& [k, e] : v.items()) {
    if (k != "type") members.push_back(Member{k, e, 0});
  }
  return build_block(v["type"], 0, members, 0, fail);
}

// Encodes and then reparses the block, so the value has the same number forms as the stored text.
Json content_block_to_json(const ContentBlock& b) {
  std::string text;
  encode_content_block(text, b);
  return parse_json(text);
}

// Returns at the first offending block. Only citation scores, tool-call arguments and tool-result
// outputs are checked, so text blocks pass every time.
std::string unstorable_reason(const std::vector<ContentBlock>& blocks) {
  for (const auto& b : blocks) {
    if (const auto* c = std::get_if<CitationBlock>(&b); c && !std::isfinite(c->score)) {
      return "citation score is not a finite number";
    }
    const Json* value = nullptr;
    if (const auto* t = std::get_if<ToolCallBlock>(&b)) value = &t->arguments;
    if (const auto* r = std::get_if<ToolResultBlock>(&b)) value = &r->output;
    // With the limit of 127, a value of depth 126 is refused and a value of depth 125 passes.
    if (value && json_depth(*value) > kContentMaxDepth - 2) {
      return "JSON value nested too deeply to be stored";
    }
  }
  return {};
}

}  // namespace kestrune::types
