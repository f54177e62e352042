// The manifest (pack.yaml) of a skill pack: its name, version, requirements
// and the files it brings, named by paths relative to the pack directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/yaml.h"

namespace kestrune::types {

struct PackRequires {
  std::string kestrune_version;  // free text, never compared
  std::vector<std::string> features;
  bool operator==(const PackRequires&) const = default;
};

// A file of the pack, relative to the pack directory. The document may write
// it as a plain text, as {path: ...} or as {ref: ...}; all give the same text.
struct PackFileRef {
  std::string path;
  bool operator==(const PackFileRef&) const = default;
};

struct DashboardDef {
  std::string name;
  std::string description;
  bool operator==(const DashboardDef&) const = default;
};

struct PackManifest {
  std::string name;
  std::string version;  // as written: a plain 1.0 stays "1.0"
  std::string description;
  PackRequires requires_;  // the document's `requires`
  std::vector<PackFileRef> migrations;
  std::vector<PackFileRef> watches;
  std::vector<PackFileRef> anomalies;
  std::vector<PackFileRef> agents;
  std::optional<std::string> lead_agent;
  std::vector<PackFileRef> sources;
  std::vector<PackFileRef> outputs;
  std::vector<DashboardDef> dashboards;
  bool operator==(const PackManifest&) const = default;
};

// Reads the text of a pack.yaml. It neither opens nor tests the files it
// names. Throws SpecReadError; pure and callable from any thread.
PackManifest parse_pack_manifest_yaml(std::string_view text);

}  // namespace kestrune::types
