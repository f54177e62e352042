/*
 * Reads the skill-pack catalogue document into typed entries through a streaming JSON cursor,
 * keeps the compiled-in catalogue for the whole process, and renders a catalogue back to JSON.
 * Reading runs top-down: parse_skill_pack_catalog walks the root members and reads each pack with
 * read_pack_entry. That reader in turn uses read_requires, read_knobs and the text readers. A
 * SeenMembers per object refuses repeated known members and reports missing required ones once the
 * object is consumed. Knobs are the exception: each is read as a whole JSON value and checked
 * afterwards. Every refusal is raised through the cursor's fail methods.
 */
#include "api/services/skill_packs.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>
#include <variant>

namespace kestrune::api {

// The compiled-in document (generated from catalog/skill_packs.json).
extern const std::string_view kSkillPackCatalogJson;

namespace {

using types::DuplicateKeys;
using types::Json;
using types::JsonCursor;

// Remembers the members of one object so a second one is refused.
class SeenMembers {
 public:
  // Holds a reference to the cursor, so it must not outlive the cursor. Each object being read
  // gets its own instance.
  explicit SeenMembers(JsonCursor& c) : c_(c) {}
  // Called before a known member's value is read. The second occurrence of the same key fails at
  // once.
  void once(const std::string& key) {
    if (!seen_.insert(key).second) c_.fail_data("duplicate field `" + key + "`");
  }
  bool has(const std::string& key) const { return seen_.count(key) != 0; }
  // Only meaningful after read_members has consumed the whole object, since a required member may
  // come last.
  void require(const char* key) const {
    if (!has(key)) c_.fail_data(std::string("missing field `") + key + "`");
  }

 private:
  JsonCursor& c_;
  std::set<std::string> seen_;
};

// peek comes first so that offset() gives the position of the value itself. start lets a caller
// report a type error there after the value has already been consumed.
Json read_value_at(JsonCursor& c, size_t& start) {
  c.peek();
  start = c.offset();
  return c.read_value(DuplicateKeys::Reject);
}

std::string read_text(JsonCursor& c) {
  size_t start = 0;
  Json v = read_value_at(c, start);
  // Any non-string, null included, is refused at the value's start, e.g. 5 gives the "a string"
  // type message.
  if (!v.is_string()) c.fail_data_at(start, types::invalid_type_message(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> read_optional_text(JsonCursor& c) {
  // Only a value starting with 'n' is taken as null. Anything else must be a string.
  if (c.peek() == 'n') {
    c.skip_value();
    return std::nullopt;
  }
  return read_text(c);
}

std::vector<std::string> read_text_list(JsonCursor& c) {
  std::vector<std::string> out;
  // The lambda runs once per array element, so the strings keep their document order.
  c.read_elements("a sequence", [&] { out.push_back(read_text(c)); });
  return out;
}

// Both lists stay empty when absent. Unknown members are skipped, and repeated known ones are
// refused.
SkillPackRequires read_requires(JsonCursor& c) {
  SkillPackRequires out;
  SeenMembers seen(c);
  c.read_members("struct PackRequires", [&](const std::string& key) {
    if (key == "feature_flags") {
      seen.once(key);
      out.feature_flags = read_text_list(c);
    } else if (key == "env_keys") {
      seen.once(key);
      out.env_keys = read_text_list(c);
    } else {
      c.skip_value();
    }
  });
  return out;
}

// One knob, read whole first because `type` may follow the members it
// governs. Refusals point just past the knob's object.
KnobSchema knob_from(const Json& v, JsonCursor& c) {
  // Every check below relies on fail throwing: required() dereferences its result straight after
  // calling it. Because the whole knob was already consumed, c.offset() lies past the knob's
  // object.
  auto fail = [&](std::string message) { c.fail_data_at(c.offset(), std::move(message)); };
  if (!v.is_object()) fail(types::invalid_type_message(v, "internally tagged enum KnobSchema"));
  auto member = [&](const char* key) -> const Json* {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  };
  auto required = [&](const char* key) -> const Json& {
    const Json* m = member(key);
    if (!m) fail(std::string("missing field `") + key + "`");
    return *m;
  };
  auto text = [&](const char* key) {
    const Json& m = required(key);
    if (!m.is_string()) fail(types::invalid_type_message(m, "a string"));
    return m.get<std::string>();
  };
  constexpr std::string_view kVariants = "one of `integer`, `number`, `boolean`, `string`";
  const Json& type = required("type");
  if (!type.is_string()) fail(types::invalid_type_message(type, kVariants));
  const auto name = type.get<std::string>();
  KnobSchema k;
  if (name == "integer") {
    k.type = KnobSchema::Type::Integer;
    const Json& d = required("default");
    // An unsigned default above the int64 maximum, e.g. 9223372036854775808, still counts as an
    // integer. It would pass the check below, so it gets its own out-of-range message here.
    if (d.is_number_unsigned() && d.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      fail("invalid value: integer `" + std::to_string(d.get<uint64_t>()) + "`, expected i64");
    }
    if (!d.is_number_integer()) fail(types::invalid_type_message(d, "i64"));
    k.integer_default = d.get<int64_t>();
  } else if (name == "number") {
    k.type = KnobSchema::Type::Number;
    const Json& d = required("default");
    // Any JSON number, integer or floating, is accepted and stored as a double, e.g. 3 becomes
    // 3.0.
    if (!d.is_number()) fail(types::invalid_type_message(d, "f64"));
    k.number_default = d.get<double>();
  } else if (name == "boolean") {
    k.type = KnobSchema::Type::Boolean;
    const Json& d = required("default");
    if (!d.is_boolean()) fail(types::invalid_type_message(d, "a boolean"));
    k.boolean_default = d.get<bool>();
  } else if (name == "string") {
    k.type = KnobSchema::Type::String;
    // enum is optional and only looked at under type string. On the other types it is ignored, not
    // refused.
    if (const Json* e = member("enum")) {
      if (!e->is_array()) fail(types::invalid_type_message(*e, "a sequence"));
      for (const Json& item : *e) {
        if (!item.is_string()) fail(types::invalid_type_message(item, "a string"));
        k.enum_values.push_back(item.get<std::string>());
      }
    }
    // The string default must be present and a string. Whether it appears in enum_values is not
    // checked here.
    k.string_default = text("default");
  } else {
    fail("unknown variant `" + name + "`, expected " + std::string(kVariants));
  }
  // description is required for every type but is checked after the default. A knob missing both
  // therefore reports the missing default.
  k.description = text("description");
  return k;
}

std::vector<std::pair<std::string, KnobSchema>> read_knobs(JsonCursor& c) {
  std::vector<std::pair<std::string, KnobSchema>> out;
  c.read_members("a map", [&](const std::string& key) {
    // Each knob value is read whole, with repeated keys inside it refused, and only then validated
    // by knob_from.
    Json v = c.read_value(DuplicateKeys::Reject);
    KnobSchema k = knob_from(v, c);
    // Knob names, unlike other members, may repeat. The linear search finds the earlier entry and
    // replaces its schema in place, e.g. keys a, b, a give [a (second schema), b].
    for (auto& [name, schema] : out) {
      if (name == key) {
        schema = std::move(k);
        return;
      }
    }
    out.emplace_back(key, std::move(k));
  });
  return out;
}

SkillPackEntry read_pack_entry(JsonCursor& c) {
  SkillPackEntry e;
  SeenMembers seen(c);
  c.read_members("struct SkillPackEntry", [&](const std::string& key) {
    // Both lambdas capture key, so once() records the member that triggered them.
    auto text_member = [&](std::string& field) {
      seen.once(key);
      field = read_text(c);
    };
    auto optional_member = [&](std::optional<std::string>& field) {
      seen.once(key);
      field = read_optional_text(c);
    };
    if (key == "slug") text_member(e.slug);
    else if (key == "name") text_member(e.name);
    else if (key == "name_zh") optional_member(e.name_zh);
    else if (key == "description") text_member(e.description);
    else if (key == "description_zh") optional_member(e.description_zh);
    else if (key == "version") text_member(e.version);
    else if (key == "category") text_member(e.category);
    else if (key == "tier") text_member(e.tier);
    else if (key == "requires") {
      seen.once(key);
      e.requires_ = read_requires(c);
    } else if (key == "knobs") {
      seen.once(key);
      e.knobs = read_knobs(c);
    } else if (key == "screenshot_url") optional_member(e.screenshot_url);
    else c.skip_value();
  });
  // tier, the optional texts, requires and knobs may be absent. They then keep the struct's
  // defaults: "specialized", null, and empty lists.
  for (const char* key : {"slug", "name", "description", "version", "category"}) seen.require(key);
  return e;
}

Json text_list_json(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

Json optional_text_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Only the string case writes enum, as an empty array when there are no values. The other types
// never carry it.
Json knob_json(const KnobSchema& k) {
  Json out = Json::object();
  switch (k.type) {
    case KnobSchema::Type::Integer:
      out["type"] = "integer";
      out["default"] = k.integer_default;
      break;
    case KnobSchema::Type::Number:
      out["type"] = "number";
      out["default"] = k.number_default;
      break;
    case KnobSchema::Type::Boolean:
      out["type"] = "boolean";
      out["default"] = k.boolean_default;
      break;
    case KnobSchema::Type::String:
      out["type"] = "string";
      out["enum"] = text_list_json(k.enum_values);
      out["default"] = k.string_default;
      break;
  }
  out["description"] = k.description;
  return out;
}

}  // namespace

// This SeenMembers covers only the root object. The nested readers create their own.
SkillPackCatalog parse_skill_pack_catalog(std::string_view text) {
  JsonCursor c(text);
  SkillPackCatalog out;
  SeenMembers seen(c);
  c.read_members("struct SkillPackCatalog", [&](const std::string& key) {
    if (key == "version") {
      seen.once(key);
      size_t start = 0;
      Json v = read_value_at(c, start);
      // Accepts only non-negative integers that fit 32 bits. 4294967295 passes, while 4294967296,
      // -1 and 1.0 fail at the value's start.
      if (!v.is_number_unsigned() || v.get<uint64_t>() > 0xFFFFFFFFull) {
        c.fail_data_at(start, types::invalid_type_message(v, "u32"));
      }
      out.version = static_cast<uint32_t>(v.get<uint64_t>());
    } else if (key == "packs") {
      seen.once(key);
      // Packs keep their document order. That order is what find_skill_pack scans and what the
      // JSON output lists.
      c.read_elements("a sequence", [&] { out.packs.push_back(read_pack_entry(c)); });
    } else {
      c.skip_value();
    }
  });
  seen.require("version");
  seen.require("packs");
  // Refuses any non-blank text left after the root object.
  c.finish();
  return out;
}

const SkillPackCatalog& skill_pack_catalog() {
  // The function-local static is initialised once, under C++'s thread-safe static initialisation,
  // and holds either the catalogue or the reader's error text. Only JsonError is turned into text.
  // Any other exception leaves the static uninitialised, and the next call tries again.
  static const std::variant<SkillPackCatalog, std::string> parsed = []() -> std::variant<SkillPackCatalog, std::string> {
    try {
      return parse_skill_pack_catalog(kSkillPackCatalogJson);
    } catch (const types::JsonError& e) {
      return std::string(e.what());
    }
  }();
  if (const auto* err = std::get_if<std::string>(&parsed)) {
    // A defect of the build: no partial or empty catalogue is ever served.
    std::fprintf(stderr, "catalog/skill_packs.json must parse \xE2\x80\x94 fix the file: %s\n", err->c_str());
    std::abort();
  }
  return std::get<SkillPackCatalog>(parsed);
}

const SkillPackEntry* find_skill_pack(std::string_view slug) {
  for (const auto& p : skill_pack_catalog().packs) {
    // A linear scan in catalogue order, run on every lookup.
    if (p.slug.size() == slug.size() && p.slug == slug) return &p;
  }
  return nullptr;
}

Json skill_pack_catalog_json(const SkillPackCatalog& catalog) {
  Json packs = Json::array();
  for (const auto& p : catalog.packs) {
    Json requires_json = Json::object();
    requires_json["feature_flags"] = text_list_json(p.requires_.feature_flags);
    requires_json["env_keys"] = text_list_json(p.requires_.env_keys);
    Json knobs = Json::object();
    // Knobs are written into a JSON object keyed by name. Their output order is therefore whatever
    // that object type keeps, not the vector's.
    for (const auto& [name, k] : p.knobs) knobs[name] = knob_json(k);
    Json j = Json::object();
    j["slug"] = p.slug;
    j["name"] = p.name;
    j["name_zh"] = optional_text_json(p.name_zh);
    j["description"] = p.description;
    j["description_zh"] = optional_text_json(p.description_zh);
    j["version"] = p.version;
    j["category"] = p.category;
    j["tier"] = p.tier;
    j["requires"] = std::move(requires_json);
    j["knobs"] = std::move(knobs);
    j["screenshot_url"] = optional_text_json(p.screenshot_url);
    packs.push_back(std::move(j));
  }
  Json out = Json::object();
  out["version"] = catalog.version;
  out["packs"] = std::move(packs);
  return out;
}

}  // namespace kestrune::api
