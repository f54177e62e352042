// The set of tools an agent run may call: tool name -> descriptor + client.
//
// Callers fill a toolbox, then share it read-only (std::shared_ptr<const
// Toolbox>); a caller that wants other tools builds a new one or a copy.
// Copying copies names and descriptors and shares the clients. Names are
// compared exactly (case-sensitive). Iteration order is the hash table's own:
// nothing may rely on it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/tool_source.h"
#include "llm/chat.h"
#include "types/error.h"

namespace kestrune::agent {

// Display texts "tool {} already registered" and "tool {} not found";
// diagnostic form AlreadyRegistered("name") / NotFound("name"). No cause.
class ToolboxError : public types::Error {
 public:
  enum class Kind { AlreadyRegistered, NotFound };
  ToolboxError(Kind kind, std::string tool);

  Kind kind() const noexcept { return kind_; }
  const std::string& tool() const noexcept { return tool_; }
  types::Diag diagnostic() const override;

 private:
  Kind kind_;
  std::string tool_;
};

struct ToolboxEntry {
  ToolDescriptor descriptor;
  std::shared_ptr<McpClient> client;  // usually shared by many entries
};

class Toolbox {
 public:
  // Inserts under descriptor.name, replacing (and releasing) an entry of the
  // same name.
  void register_tool(ToolDescriptor descriptor, std::shared_ptr<McpClient> client);

  // Inserts only when the name is free; otherwise throws ToolboxError
  // (AlreadyRegistered) and leaves the existing entry untouched.
  void try_register_tool(ToolDescriptor descriptor, std::shared_ptr<McpClient> client);

  // The entry of exactly this name, or nullptr. The pointer stays valid
  // while the toolbox is not changed.
  const ToolboxEntry* find(std::string_view name) const;

  // One spec per entry (name, description, parameters), in iteration order.
  std::vector<llm::ToolSpec> tool_specs() const;

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [name, entry] : entries_) f(entry);
  }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, ToolboxEntry, Hash, std::equal_to<>> entries_;
};

// The tool declarations offered to the model: Toolbox::tool_specs().
inline std::vector<llm::ToolSpec> toolbox_tool_specs(const Toolbox& toolbox) { return toolbox.tool_specs(); }

}  // namespace kestrune::agent
