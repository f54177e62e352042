// Content blocks of the Agent Client Protocol: what an editor sends in a
// prompt and what the agent answers with. (Not types::ContentBlock, the
// stored message block; the two are never converted.)
//
//   acp::ContentBlock b = acp::read_acp_content_block(json);   // throws AcpReadError
//   types::Json j = acp::serialize_acp_content_block(b);       // "type" first
//
// Reading is strict where a member is required and lenient where it is
// optional: a malformed optional member counts as absent, a malformed
// required one fails the block with a fixed text (see read_acp_content_block).
// Blocks may also be given positionally: ["text", null, "hi"]. Keys a
// record does not list are dropped. Pure functions, callable anywhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/error.h"
#include "types/json.h"

namespace kestrune::acp {

// A reader's refusal; its display text is the protocol's error text, such
// as "missing field `text`".
class AcpReadError : public types::Error {
 public:
  explicit AcpReadError(std::string message) : Error(std::move(message)) {}
  types::Diag diagnostic() const override;
};

enum class AcpRole { Assistant, User };

struct Annotations {
  std::optional<std::vector<AcpRole>> audience;
  std::optional<std::string> last_modified;
  std::optional<double> priority;
  std::optional<types::Json> meta;  // an object, members in read order
};

struct TextContent {
  std::optional<Annotations> annotations;
  std::string text;
  std::optional<types::Json> meta;
};

struct ImageContent {
  std::optional<Annotations> annotations;
  std::string data;
  std::string mime_type;
  std::optional<std::string> uri;
  std::optional<types::Json> meta;
};

struct AudioContent {
  std::optional<Annotations> annotations;
  std::string data;
  std::string mime_type;
  std::optional<types::Json> meta;
};

struct ResourceLink {
  std::optional<Annotations> annotations;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::string name;
  std::optional<int64_t> size;
  std::optional<std::string> title;
  std::string uri;
  std::optional<types::Json> meta;
};

struct TextResourceContents {
  std::optional<std::string> mime_type;
  std::string text;
  std::string uri;
  std::optional<types::Json> meta;
};

struct BlobResourceContents {
  std::string blob;
  std::optional<std::string> mime_type;
  std::string uri;
  std::optional<types::Json> meta;
};

using EmbeddedResourceResource = std::variant<TextResourceContents, BlobResourceContents>;

struct EmbeddedResource {
  std::optional<Annotations> annotations;
  EmbeddedResourceResource resource;
  std::optional<types::Json> meta;
};

using ContentBlock = std::variant<TextContent, ImageContent, AudioContent, ResourceLink, EmbeddedResource>;

// One block from an object ({"type": ..., members}) or an array (the tag,
// then the members in declaration order). Throws AcpReadError with:
//   "invalid type: {found}, expected internally tagged enum ContentBlock"
//   "missing field `type`" / "missing field `{key}`"
//   "invalid type: {found}, expected variant identifier"
//   "unknown variant `{tag}`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`"
//   "invalid type: {found}, expected a string"
//   "data did not match any variant of untagged enum EmbeddedResourceResource"
//   "invalid length {i}, expected struct {record} with {n} elements"
//   "invalid length {count}, expected {n} elements in sequence"
ContentBlock read_acp_content_block(const types::Json& value);

// A prompt's blocks: an array ("invalid type: {found}, expected a
// sequence" otherwise); the first failing block fails the list.
std::vector<ContentBlock> read_acp_content_blocks(const types::Json& value);

// The steps the block reader is made of.
std::string deserialize_content_block_tag(const types::Json& tag);  // the tag text, or throws
EmbeddedResourceResource deserialize_embedded_resource_resource(const types::Json& value);
std::optional<Annotations> deserialize_annotations(const types::Json& value);  // nullopt: not convertible

// "type" first, then the members in declaration order; absent optional
// members left out; `priority` always a float (1.0), non-finite null.
types::Json serialize_acp_content_block(const ContentBlock& block);
types::Json serialize_annotations(const Annotations& annotations);

// Writes "_meta" when present.
void serialize_field_meta(types::Json& out, const std::optional<types::Json>& meta);

// A text block.
ContentBlock text_block(std::string text);

}  // namespace kestrune::acp
