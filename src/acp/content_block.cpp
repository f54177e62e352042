/*
 * Reads protocol content blocks from JSON, given either as objects keyed by member name or as
 * arrays holding members by position, and writes them back as objects. Each block kind and nested
 * record is a Record table of keys, each with a Kind. read_object and read_array turn a value into
 * Slots, one pointer per field into the input JSON, and build_block turns those slots into the
 * typed struct by field position. Required kinds throw AcpReadError; optional members that are
 * null or ill-typed stay absent. Slots point into the value being read, so they must not outlive
 * it.
 */
#include "acp/content_block.h"

#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>

namespace kestrune::acp {

namespace {

using types::Json;

// How one member of a record is read.
enum class Kind {
  // Any string is taken; anything else throws, null included, since only optional kinds treat null
  // as absent.
  Text,            // required string, strict
  Resource,        // required embedded resource content, strict
  OptText,         // optional string, lenient
  OptI64,          // optional signed 64-bit integer, lenient
  OptNumber,       // optional number, lenient
  OptObject,       // optional object (`_meta`), lenient
  OptAnnotations,  // optional Annotations, lenient
  OptAudience,     // optional list of roles, lenient
};

struct Field {
  std::string_view key;
  Kind kind;
};

// Field order is both the position in array form and the slot index build_block reads, so
// reordering a record means changing build_block too.
struct Record {
  std::string_view name;
  std::vector<Field> fields;
};

// Only these two kinds throw on a bad or missing value; every other kind lets the member go
// absent.
bool is_required(Kind k) { return k == Kind::Text || k == Kind::Resource; }

const Record kText{"TextContent", {{"annotations", Kind::OptAnnotations}, {"text", Kind::Text}, {"_meta", Kind::OptObject}}};
const Record kImage{"ImageContent",
                    {{"annotations", Kind::OptAnnotations},
                     {"data", Kind::Text},
                     {"mimeType", Kind::Text},
                     {"uri", Kind::OptText},
                     {"_meta", Kind::OptObject}}};
const Record kAudio{"AudioContent",
                    {{"annotations", Kind::OptAnnotations},
                     {"data", Kind::Text},
                     {"mimeType", Kind::Text},
                     {"_meta", Kind::OptObject}}};
const Record kLink{"ResourceLink",
                   {{"annotations", Kind::OptAnnotations},
                    {"description", Kind::OptText},
                    {"mimeType", Kind::OptText},
                    {"name", Kind::Text},
                    {"size", Kind::OptI64},
                    {"title", Kind::OptText},
                    {"uri", Kind::Text},
                    {"_meta", Kind::OptObject}}};
const Record kEmbedded{"EmbeddedResource",
                       {{"annotations", Kind::OptAnnotations}, {"resource", Kind::Resource}, {"_meta", Kind::OptObject}}};
const Record kTextResource{"TextResourceContents",
                           {{"mimeType", Kind::OptText},
                            {"text", Kind::Text},
                            {"uri", Kind::Text},
                            {"_meta", Kind::OptObject}}};
const Record kBlobResource{"BlobResourceContents",
                           {{"blob", Kind::Text},
                            {"mimeType", Kind::OptText},
                            {"uri", Kind::Text},
                            {"_meta", Kind::OptObject}}};
// All members are optional, so any object reads; only a non-container, or an array of more than
// four elements, fails.
const Record kAnnotations{"Annotations",
                          {{"audience", Kind::OptAudience},
                           {"lastModified", Kind::OptText},
                           {"priority", Kind::OptNumber},
                           {"_meta", Kind::OptObject}}};

// Index i is the ContentBlock variant index, the record_of index and the tag written on output, so
// this order must follow the variant's alternatives.
constexpr std::array<std::string_view, 5> kTags = {"text", "image", "audio", "resource_link", "resource"};

// A role is a plain string or a one-key object with a null value, e.g. {"user": null}; any other
// element or name rejects the whole list, not just that element.
std::optional<std::vector<AcpRole>> audience_of(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<AcpRole> out;
  for (const Json& e : v) {
    std::string name;
    if (e.is_string()) {
      name = e.get<std::string>();
    } else if (e.is_object() && e.size() == 1 && e.begin().value().is_null()) {
      name = e.begin().key();
    } else {
      return std::nullopt;
    }
    if (name == "assistant") {
      out.push_back(AcpRole::Assistant);
    } else if (name == "user") {
      out.push_back(AcpRole::User);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool is_i64(const Json& v) {
  // Unsigned values above INT64_MAX are refused, e.g. 9223372036854775808; floating values are not
  // integers and fail too.
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return v.is_number_integer();
}

// Whether `v` is taken for `f`: a strict member that does not fit throws,
// a lenient one is simply not taken.
bool accept(const Field& f, const Json& v) {
  switch (f.kind) {
    case Kind::Text:
      if (!v.is_string()) throw AcpReadError(types::invalid_type_message(v, "a string"));
      return true;
    // The parsed resource is thrown away: this only proves the value fits, throwing if neither
    // shape does, and build_block parses it again.
    case Kind::Resource: (void)deserialize_embedded_resource_resource(v); return true;
    case Kind::OptText: return v.is_string();
    case Kind::OptI64: return is_i64(v);
    case Kind::OptNumber: return v.is_number();
    case Kind::OptObject: return v.is_object();
    // An ill-formed annotations value is simply not taken; it never fails the block.
    case Kind::OptAnnotations: return deserialize_annotations(v).has_value();
    case Kind::OptAudience: return audience_of(v).has_value();
  }
  return false;
}

// The members of one record, by field index (nullptr: absent), from an
// object (`skip` a key already consumed, the tag) or from the elements of
// an array starting at `first`.
using Slots = std::vector<const Json*>;

// Keys not in the record are ignored, and a null or ill-fitting value leaves an optional slot
// empty. After the scan, any required slot still empty throws "missing field" with its key.
Slots read_object(const Record& r, const Json& object, std::string_view skip = {}) {
  Slots slots(r.fields.size(), nullptr);
  for (auto it = object.begin(); it != object.end(); ++it) {
    // skip drops the tag key "type", which no record lists; an empty skip means no key is skipped.
    if (!skip.empty() && it.key() == skip) continue;
    for (size_t i = 0; i < r.fields.size(); ++i) {
      const Field& f = r.fields[i];
      if (f.key != it.key()) continue;
      const Json& v = it.value();
      if (!(v.is_null() && !is_required(f.kind)) && accept(f, v)) slots[i] = &v;
      break;
    }
  }
  for (size_t i = 0; i < r.fields.size(); ++i) {
    if (is_required(r.fields[i].kind) && slots[i] == nullptr) {
      throw AcpReadError(fmt::format("missing field `{}`", r.fields[i].key));
    }
  }
  return slots;
}

Slots read_array(const Record& r, const Json& array, size_t first = 0) {
  Slots slots(r.fields.size(), nullptr);
  // first must not exceed the size: callers pass 0, or 1 after checking that the array is not
  // empty.
  const size_t count = array.size() - first;
  for (size_t i = 0; i < r.fields.size(); ++i) {
    const Field& f = r.fields[i];
    // In a short array, missing optional members stay absent and a missing required one throws
    // with i members given, e.g. ["text", null] gives "invalid length 1, expected struct
    // TextContent with 3 elements".
    if (first + i >= array.size()) {
      if (is_required(f.kind)) {
        throw AcpReadError(
            fmt::format("invalid length {}, expected struct {} with {} elements", i, r.name, r.fields.size()));
      }
      continue;
    }
    const Json& v = array[first + i];
    if (!(v.is_null() && !is_required(f.kind)) && accept(f, v)) slots[i] = &v;
  }
  // Extra elements are checked last, so a bad member reports first. count excludes the tag, e.g.
  // four well-typed members after "text" give "invalid length 4, expected 3 elements in sequence".
  if (count > r.fields.size()) {
    throw AcpReadError(fmt::format("invalid length {}, expected {} elements in sequence", count, r.fields.size()));
  }
  return slots;
}

// A record that is no object and no array.
Slots read_record(const Record& r, const Json& v) {
  if (v.is_object()) return read_object(r, v);
  if (v.is_array()) return read_array(r, v);
  throw AcpReadError(types::invalid_type_message(v, "struct " + std::string(r.name)));
}

// Dereferenced unchecked; used only for required slots, which the readers either fill or throw on.
std::string text_at(const Slots& s, size_t i) { return s[i]->get<std::string>(); }
std::optional<std::string> opt_text_at(const Slots& s, size_t i) {
  if (!s[i]) return std::nullopt;
  return s[i]->get<std::string>();
}
std::optional<Json> opt_object_at(const Slots& s, size_t i) {
  if (!s[i]) return std::nullopt;
  return *s[i];
}
std::optional<Annotations> opt_annotations_at(const Slots& s, size_t i) {
  if (!s[i]) return std::nullopt;
  return deserialize_annotations(*s[i]);
}

// tag comes from tag_index, so it runs 0 to 4 and default is EmbeddedResource; slot numbers follow
// each Record's field order.
ContentBlock build_block(size_t tag, const Slots& s) {
  switch (tag) {
    case 0: return TextContent{opt_annotations_at(s, 0), text_at(s, 1), opt_object_at(s, 2)};
    case 1: return ImageContent{opt_annotations_at(s, 0), text_at(s, 1), text_at(s, 2), opt_text_at(s, 3), opt_object_at(s, 4)};
    case 2: return AudioContent{opt_annotations_at(s, 0), text_at(s, 1), text_at(s, 2), opt_object_at(s, 3)};
    case 3: {
      std::optional<int64_t> size;
      // is_i64 already capped unsigned values at INT64_MAX, so the cast keeps the value.
      if (s[4]) size = s[4]->is_number_unsigned() ? static_cast<int64_t>(s[4]->get<uint64_t>()) : s[4]->get<int64_t>();
      return ResourceLink{opt_annotations_at(s, 0), opt_text_at(s, 1), opt_text_at(s, 2), text_at(s, 3), size,
                          opt_text_at(s, 5),        text_at(s, 6),     opt_object_at(s, 7)};
    }
    default:
      return EmbeddedResource{opt_annotations_at(s, 0), deserialize_embedded_resource_resource(*s[1]), opt_object_at(s, 2)};
  }
}

const Record& record_of(size_t tag) {
  static const std::array<const Record*, 5> records = {&kText, &kImage, &kAudio, &kLink, &kEmbedded};
  // tag must be below 5; it is not checked here.
  return *records[tag];
}

size_t tag_index(const Json& tag) {
  std::string text = deserialize_content_block_tag(tag);
  for (size_t i = 0; i < kTags.size(); ++i) {
    if (kTags[i] == text) return i;
  }
  // deserialize_content_block_tag has already refused any text not in kTags, so this throw is not
  // reached.
  throw AcpReadError("unreachable");
}

// Anything but Assistant writes "user"; the enum has only these two.
std::string_view role_text(AcpRole r) { return r == AcpRole::Assistant ? "assistant" : "user"; }

void put_annotations(Json& out, const std::optional<Annotations>& a) {
  if (a) out["annotations"] = serialize_annotations(*a);
}

}  // namespace

types::Diag AcpReadError::diagnostic() const { return types::Diag::tuple("AcpReadError", {types::Diag::text(display_)}); }

std::string deserialize_content_block_tag(const Json& tag) {
  // The match against kTags is exact and case-sensitive, e.g. "Text" fails as unknown.
  if (!tag.is_string()) throw AcpReadError(types::invalid_type_message(tag, "variant identifier"));
  std::string text = tag.get<std::string>();
  for (auto t : kTags) {
    if (t == text) return text;
  }
  throw AcpReadError(fmt::format(
      "unknown variant `{}`, expected one of `text`, `image`, `audio`, `resource_link`, `resource`", text));
}

// The text shape is tried first and the blob shape second; the first that reads wins. Since
// unknown keys are dropped, a value with uri, text and blob becomes TextResourceContents. Errors
// from both attempts are replaced by one fixed message.
EmbeddedResourceResource deserialize_embedded_resource_resource(const Json& value) {
  try {
    Slots s = read_record(kTextResource, value);
    return TextResourceContents{opt_text_at(s, 0), text_at(s, 1), text_at(s, 2), opt_object_at(s, 3)};
  } catch (const AcpReadError&) {
  }
  try {
    Slots s = read_record(kBlobResource, value);
    return BlobResourceContents{text_at(s, 0), opt_text_at(s, 1), text_at(s, 2), opt_object_at(s, 3)};
  } catch (const AcpReadError&) {
  }
  throw AcpReadError("data did not match any variant of untagged enum EmbeddedResourceResource");
}

std::optional<Annotations> deserialize_annotations(const Json& value) {
  // Non-containers return before reading, and read errors also map to nullopt instead of throwing.
  if (!value.is_object() && !value.is_array()) return std::nullopt;
  Slots s;
  try {
    s = read_record(kAnnotations, value);
  } catch (const AcpReadError&) {
    return std::nullopt;
  }
  Annotations a;
  // audience_of cannot fail here, since accept only took the value when it converted.
  if (s[0]) a.audience = audience_of(*s[0]);
  a.last_modified = opt_text_at(s, 1);
  // get<double> also reads integers, so a priority of 2 is stored as 2.0.
  if (s[2]) a.priority = s[2]->get<double>();
  a.meta = opt_object_at(s, 3);
  return a;
}

ContentBlock read_acp_content_block(const Json& value) {
  if (value.is_object()) {
    // In object form the tag is found by key and skipped when reading members; in array form it is
    // element 0 and members start at 1.
    auto tag = value.find("type");
    if (tag == value.end()) throw AcpReadError("missing field `type`");
    size_t index = tag_index(*tag);
    return build_block(index, read_object(record_of(index), value, "type"));
  }
  if (value.is_array()) {
    // An empty array has no tag, so it reports the tag as missing rather than a wrong length.
    if (value.empty()) throw AcpReadError("missing field `type`");
    size_t index = tag_index(value[0]);
    return build_block(index, read_array(record_of(index), value, 1));
  }
  throw AcpReadError(types::invalid_type_message(value, "internally tagged enum ContentBlock"));
}

std::vector<ContentBlock> read_acp_content_blocks(const Json& value) {
  if (!value.is_array()) throw AcpReadError(types::invalid_type_message(value, "a sequence"));
  std::vector<ContentBlock> out;
  out.reserve(value.size());
  // The first block that throws ends the read; no partial list is returned.
  for (const Json& b : value) out.push_back(read_acp_content_block(b));
  return out;
}

Json serialize_annotations(const Annotations& a) {
  Json out = Json::object();
  if (a.audience) {
    Json roles = Json::array();
    for (AcpRole r : *a.audience) roles.push_back(std::string(role_text(r)));
    out["audience"] = std::move(roles);
  }
  if (a.last_modified) out["lastModified"] = *a.last_modified;
  if (a.priority) out["priority"] = *a.priority;  // a double: written 1.0; non-finite null
  serialize_field_meta(out, a.meta);
  return out;
}

Json serialize_acp_content_block(const ContentBlock& block) {
  Json out = Json::object();
  // block.index() picks the tag, relying on kTags following the variant order.
  out["type"] = std::string(kTags[block.index()]);
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        put_annotations(out, b.annotations);
        if constexpr (std::is_same_v<T, TextContent>) {
          out["text"] = b.text;
        } else if constexpr (std::is_same_v<T, ImageContent>) {
          out["data"] = b.data;
          out["mimeType"] = b.mime_type;
          if (b.uri) out["uri"] = *b.uri;
        } else if constexpr (std::is_same_v<T, AudioContent>) {
          out["data"] = b.data;
          out["mimeType"] = b.mime_type;
        } else if constexpr (std::is_same_v<T, ResourceLink>) {
          if (b.description) out["description"] = *b.description;
          if (b.mime_type) out["mimeType"] = *b.mime_type;
          out["name"] = b.name;
          if (b.size) out["size"] = *b.size;
          if (b.title) out["title"] = *b.title;
          out["uri"] = b.uri;
        } else {
          // The resource is nested as its own object. Which alternative is held decides text or
          // blob, and uri and _meta follow either way.
          Json r = Json::object();
          std::visit(
              [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, TextResourceContents>) {
                  if (c.mime_type) r["mimeType"] = *c.mime_type;
                  r["text"] = c.text;
                } else {
                  r["blob"] = c.blob;
                  if (c.mime_type) r["mimeType"] = *c.mime_type;
                }
                r["uri"] = c.uri;
                serialize_field_meta(r, c.meta);
              },
              b.resource);
          out["resource"] = std::move(r);
        }
        serialize_field_meta(out, b.meta);
      },
      block);
  return out;
}

void serialize_field_meta(Json& out, const std::optional<Json>& meta) {
  if (meta) out["_meta"] = *meta;
}

// No annotations and no _meta.
ContentBlock text_block(std::string text) { return TextContent{std::nullopt, std::move(text), std::nullopt}; }

}  // namespace kestrune::acp
