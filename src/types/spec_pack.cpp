#include "types/spec_pack.h"

namespace kestrune::types {

namespace {

// The mapping form {path: x} or {ref: x}: the named key must hold a text;
// other keys are ignored and a repeated key does not fit.
std::optional<std::string> try_keyed_form(const YamlValue& item, std::string_view key) {
  if (item.kind() != YamlValue::Kind::Mapping) return std::nullopt;
  const YamlField fields[] = {{key, true}};
  std::string out;
  try {
    yaml_buffered::record(item, "struct", fields, [&](size_t, const YamlValue& v) { out = yaml_buffered::text(v); });
  } catch (const SpecReadError&) {
    return std::nullopt;
  }
  return out;
}

// The forms are tried in order on the buffered item: a plain text, then
// {path: ...}, then {ref: ...}. Plain scalars were resolved while buffering,
// so 12, true or ~ are not texts and fit no form.
PackFileRef read_file_ref(YamlCursor& c) {
  YamlValue item = c.read_buffered();
  if (item.kind() == YamlValue::Kind::String) return {item.as_string()};
  if (auto path = try_keyed_form(item, "path")) return {*path};
  if (auto ref = try_keyed_form(item, "ref")) return {*ref};
  yaml_buffered::fail("data did not match any variant of untagged enum Raw");
}

void read_file_list(YamlCursor& c, std::vector<PackFileRef>& out) {
  c.read_list([&](YamlCursor& item) { out.push_back(read_file_ref(item)); });
}

PackRequires read_requires(YamlCursor& c) {
  static constexpr YamlField kFields[] = {{"kestrune_version", false}, {"features", false}};
  PackRequires r;
  c.read_record("struct PackRequires", kFields, [&](size_t field, YamlCursor& v) {
    if (field == 0) {
      r.kestrune_version = v.read_text();
    } else {
      v.read_list([&](YamlCursor& item) { r.features.push_back(item.read_text()); });
    }
  });
  return r;
}

DashboardDef read_dashboard(YamlCursor& c) {
  static constexpr YamlField kFields[] = {{"name", true}, {"description", false}};
  DashboardDef d;
  c.read_record("struct DashboardDef", kFields, [&](size_t field, YamlCursor& v) {
    (field == 0 ? d.name : d.description) = v.read_text();
  });
  return d;
}

}  // namespace

PackManifest parse_pack_manifest_yaml(std::string_view text) {
  return read_yaml_document(text, [](YamlCursor& c) {
    static constexpr YamlField kFields[] = {
        {"name", true},        {"version", true},   {"description", false}, {"requires", false},
        {"migrations", false}, {"watches", false},  {"anomalies", false},   {"agents", false},
        {"lead_agent", false}, {"sources", false},  {"outputs", false},     {"dashboards", false},
    };
    PackManifest m;
    c.read_record("struct PackManifest", kFields, [&](size_t field, YamlCursor& v) {
      switch (field) {
        case 0: m.name = v.read_text(); break;
        case 1: m.version = v.read_text(); break;
        case 2: m.description = v.read_text(); break;
        case 3: m.requires_ = read_requires(v); break;
        case 4: read_file_list(v, m.migrations); break;
        case 5: read_file_list(v, m.watches); break;
        case 6: read_file_list(v, m.anomalies); break;
        case 7: read_file_list(v, m.agents); break;
        case 8: m.lead_agent = v.read_optional_text(); break;
        case 9: read_file_list(v, m.sources); break;
        case 10: read_file_list(v, m.outputs); break;
        case 11: v.read_list([&](YamlCursor& item) { m.dashboards.push_back(read_dashboard(item)); }); break;
      }
    });
    return m;
  });
}

}  // namespace kestrune::types
