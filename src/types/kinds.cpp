/*
 * Converts each closed vocabulary to its text form and back. Each parse function tries every
 * enumerator in turn and compares its to_string form byte for byte. The switch in to_string is
 * therefore the only place that holds the spellings, and parse reverses it: parsing to_string(x)
 * gives x again.
 */
#include "types/kinds.h"

namespace kestrune::types {

std::string_view to_string(Role r) {
  switch (r) {
    case Role::System: return "system";
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::Tool: return "tool";
  }
  // Reached only for a value outside the named enumerators, such as one cast from an integer. That
  // value reads as "user", which parse_role maps back to Role::User, not to the original value.
  return "user";
}

std::optional<Role> parse_role(std::string_view s) {
  // A linear scan over the four roles. "System" or " user" match nothing and yield nullopt, since
  // there is no case folding or trimming.
  for (Role r : kAllRoles) {
    if (to_string(r) == s) return r;
  }
  return std::nullopt;
}

std::string_view to_string(ProviderKind k) {
  switch (k) {
    case ProviderKind::Ollama: return "ollama";
    case ProviderKind::OpenaiCompat: return "openai_compat";
    case ProviderKind::Anthropic: return "anthropic";
    case ProviderKind::Gemini: return "gemini";
    case ProviderKind::Bedrock: return "bedrock";
    case ProviderKind::AzureOpenai: return "azure_openai";
    case ProviderKind::Mistral: return "mistral";
    case ProviderKind::Groq: return "groq";
    case ProviderKind::Minimax: return "minimax";
  }
  return "openai_compat";
}

std::optional<ProviderKind> parse_provider_kind(std::string_view s) {
  for (ProviderKind k : kAllProviderKinds) {
    if (to_string(k) == s) return k;
  }
  return std::nullopt;
}

std::string_view to_string(McpTransport t) {
  switch (t) {
    case McpTransport::Stdio: return "stdio";
    case McpTransport::Sse: return "sse";
    case McpTransport::Http: return "http";
  }
  return "stdio";
}

std::optional<McpTransport> parse_mcp_transport(std::string_view s) {
  // The candidates are listed here rather than taken from an array. A new McpTransport enumerator
  // must be added both to the switch above and to this list before it can be parsed; the same
  // holds for MemoryKind below.
  for (McpTransport t : {McpTransport::Stdio, McpTransport::Sse, McpTransport::Http}) {
    if (to_string(t) == s) return t;
  }
  return std::nullopt;
}

std::string_view to_string(MemoryKind k) {
  switch (k) {
    case MemoryKind::Facts: return "facts";
    case MemoryKind::Episodes: return "episodes";
    case MemoryKind::Preferences: return "preferences";
  }
  return "facts";
}

std::optional<MemoryKind> parse_memory_kind(std::string_view s) {
  for (MemoryKind k : {MemoryKind::Facts, MemoryKind::Episodes, MemoryKind::Preferences}) {
    if (to_string(k) == s) return k;
  }
  return std::nullopt;
}

}  // namespace kestrune::types
