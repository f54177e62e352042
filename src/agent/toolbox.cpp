/*
 * Keeps tools in a hash map keyed by descriptor name. register_tool overwrites an entry with the
 * same name, while try_register_tool throws instead. find returns a pointer into the map, and
 * tool_specs turns every entry into a model-facing spec. ToolboxError builds its display text and
 * diagnostic from its kind and the tool name.
 */
#include "agent/toolbox.h"

#include <utility>

namespace kestrune::agent {

namespace {

// Any kind other than AlreadyRegistered reads as not found, e.g. "tool grep not found".
std::string display_of(ToolboxError::Kind kind, const std::string& tool) {
  return kind == ToolboxError::Kind::AlreadyRegistered ? "tool " + tool + " already registered"
                                                       : "tool " + tool + " not found";
}

}  // namespace

ToolboxError::ToolboxError(Kind kind, std::string tool)
    : Error(display_of(kind, tool)), kind_(kind), tool_(std::move(tool)) {}

types::Diag ToolboxError::diagnostic() const {
  return types::Diag::tuple(kind_ == Kind::AlreadyRegistered ? "AlreadyRegistered" : "NotFound",
                            {types::Diag::text(tool_)});
}

void Toolbox::register_tool(ToolDescriptor descriptor, std::shared_ptr<McpClient> client) {
  // The name is copied before the descriptor is moved into the entry, because argument evaluation
  // order would otherwise risk keying on a moved-from string.
  std::string name = descriptor.name;
  entries_.insert_or_assign(std::move(name), ToolboxEntry{std::move(descriptor), std::move(client)});
}

void Toolbox::try_register_tool(ToolDescriptor descriptor, std::shared_ptr<McpClient> client) {
  // The explicit check makes a duplicate throw rather than leave the old entry silently in place.
  if (entries_.contains(descriptor.name)) throw ToolboxError(ToolboxError::Kind::AlreadyRegistered, descriptor.name);
  std::string name = descriptor.name;
  entries_.emplace(std::move(name), ToolboxEntry{std::move(descriptor), std::move(client)});
}

const ToolboxEntry* Toolbox::find(std::string_view name) const {
  // The transparent hash and equal_to<> allow lookup by string_view without building a
  // std::string.
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<llm::ToolSpec> Toolbox::tool_specs() const {
  std::vector<llm::ToolSpec> specs;
  specs.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) {
    // The name comes from the descriptor, which equals the map key it was registered under.
    specs.push_back(llm::ToolSpec{entry.descriptor.name, entry.descriptor.description, entry.descriptor.parameters});
  }
  return specs;
}

}  // namespace kestrune::agent
