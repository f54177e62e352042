/*
 * Reads an agent definition YAML document into an AgentDef through YamlCursor. The top-level
 * record is read field by field, and the nested llm record and each tools entry go to their own
 * readers. Every read_record call gets a field table, and its callback receives an index into that
 * table. The switch cases must therefore follow the table's order.
 */
#include "types/spec_agent.h"

namespace kestrune::types {

namespace {

AgentLlm read_llm(YamlCursor& c) {
  static constexpr YamlField kFields[] = {{"model", false}};
  AgentLlm llm;
  // The table has a single entry, so the field index is not looked at.
  c.read_record("struct AgentLlm", kFields, [&](size_t, YamlCursor& v) { llm.model = v.read_text(); });
  return llm;
}

AgentTool read_tool(YamlCursor& c) {
  static constexpr YamlField kFields[] = {{"name", true}, {"kind", false}};
  AgentTool tool;
  c.read_record("struct AgentTool", kFields, [&](size_t field, YamlCursor& v) {
    if (field == 0) {
      tool.name = v.read_text();
    } else {
      tool.kind = v.read_optional_text();
    }
  });
  return tool;
}

}  // namespace

AgentDef parse_agent_def_yaml(std::string_view text) {
  return read_yaml_document(text, [](YamlCursor& c) {
    static constexpr YamlField kFields[] = {
        {"name", true}, {"kind", false}, {"description", false}, {"triggers", false},
        {"llm", false}, {"system_prompt", false}, {"tools", false},
    };
    AgentDef def;
    c.read_record("struct AgentDef", kFields, [&](size_t field, YamlCursor& v) {
      switch (field) {
        case 0: def.name = v.read_text(); break;
        case 1: def.kind = v.read_optional_text(); break;
        case 2: def.description = v.read_text(); break;
        // Each trigger item is stored as the YamlValue that read_value returns, with no
        // interpretation.
        case 3: v.read_list([&](YamlCursor& item) { def.triggers.push_back(item.read_value()); }); break;
        case 4: def.llm = read_llm(v); break;
        case 5: def.system_prompt = v.read_text(); break;
        // Each list item is read as a nested AgentTool record by read_tool.
        case 6: v.read_list([&](YamlCursor& item) { def.tools.push_back(read_tool(item)); }); break;
      }
    });
    return def;
  });
}

}  // namespace kestrune::types
