// The built-in skill-pack catalogue (catalog/skill_packs.json, compiled in):
// what each pack is, needs and lets the owner tune. Parsed once per process
// and then shared read-only; never reloaded or written back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/repositories/installed_skill_packs.h"
#include "types/json.h"

namespace kestrune::api {

// One configurable setting of a pack. `type` selects which default is
// meaningful; `enum_values` only ever holds values on string knobs.
struct KnobSchema {
  enum class Type { Integer, Number, Boolean, String };
  Type type = Type::String;
  int64_t integer_default = 0;
  double number_default = 0;
  bool boolean_default = false;
  std::string string_default;
  std::vector<std::string> enum_values;
  std::string description;
};

// What a catalogue pack needs (not the manifest's `requires` block).
struct SkillPackRequires {
  std::vector<std::string> feature_flags;
  std::vector<std::string> env_keys;
};

struct SkillPackEntry {
  std::string slug;
  std::string name;
  std::optional<std::string> name_zh;
  std::string description;
  std::optional<std::string> description_zh;
  std::string version;
  std::string category;
  std::string tier = "specialized";
  SkillPackRequires requires_;
  // Knob name and schema; a name read twice keeps the later schema (in the
  // first one's place). Clients must not rely on the order.
  std::vector<std::pair<std::string, KnobSchema>> knobs;
  std::optional<std::string> screenshot_url;
};

struct SkillPackCatalog {
  uint32_t version = 0;
  std::vector<SkillPackEntry> packs;
};

// Reads a catalogue document strictly: standard JSON, nothing but blanks
// after it; `version` (u32) and `packs` required; per entry `slug`, `name`,
// `description`, `version` and `category` required, `name_zh`,
// `description_zh` and `screenshot_url` a string or null, other members
// skipped, a member named twice refused. A knob's `type` may stand anywhere
// among its members and must be "integer", "number", "boolean" or "string";
// `default` and `description` are required; `enum` is read on string knobs
// only. Throws types::JsonError with line and column.
SkillPackCatalog parse_skill_pack_catalog(std::string_view text);

// The compiled-in catalogue, parsed on the first call (once, whatever the
// number of threads asking). A document that does not parse is a defect of
// the build: the process stops with "catalog/skill_packs.json must parse —
// fix the file: <reader error>".
const SkillPackCatalog& skill_pack_catalog();

// The first pack whose slug has exactly these bytes, or null.
const SkillPackEntry* find_skill_pack(std::string_view slug);

// {"version": N, "packs": [...]}: every entry with its eleven members in
// declaration order; string knobs always carry `enum`; number defaults keep
// a decimal point.
types::Json skill_pack_catalog_json(const SkillPackCatalog& catalog);

// One installed pack as the API shows it: id, pack_id, name and description
// from the catalogue (the slug and null for a pack it does not list),
// version, the string elements of config.agents, two empty lists,
// recorded_at ("Z" form) and activation_status ("active" once `agents` names
// one persona, else "pending").
types::Json installed_pack_view(storage::InstalledSkillPack row);

}  // namespace kestrune::api
