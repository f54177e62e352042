// The closed vocabularies that cross every boundary: chat roles, provider
// kinds, MCP transports and memory kinds, with their exact text forms.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace kestrune::types {

enum class Role { System, User, Assistant, Tool };
inline constexpr std::array<Role, 4> kAllRoles{Role::System, Role::User, Role::Assistant, Role::Tool};
std::string_view to_string(Role r);
// Exact, case-sensitive.
std::optional<Role> parse_role(std::string_view s);

enum class ProviderKind {
  Ollama,
  OpenaiCompat,
  Anthropic,
  Gemini,
  Bedrock,
  AzureOpenai,
  Mistral,
  Groq,
  Minimax,
};
inline constexpr std::array<ProviderKind, 9> kAllProviderKinds{
    ProviderKind::Ollama,  ProviderKind::OpenaiCompat, ProviderKind::Anthropic,
    ProviderKind::Gemini,  ProviderKind::Bedrock,      ProviderKind::AzureOpenai,
    ProviderKind::Mistral, ProviderKind::Groq,         ProviderKind::Minimax};
std::string_view to_string(ProviderKind k);
// Exact: no trimming, no case folding, no aliases.
std::optional<ProviderKind> parse_provider_kind(std::string_view s);

enum class McpTransport { Stdio, Sse, Http };
std::string_view to_string(McpTransport t);
std::optional<McpTransport> parse_mcp_transport(std::string_view s);

// The kinds of stored memories.
enum class MemoryKind { Facts, Episodes, Preferences };
std::string_view to_string(MemoryKind k);
// Exactly "facts", "episodes" or "preferences".
std::optional<MemoryKind> parse_memory_kind(std::string_view s);

// Names that LLM backends report through backend_name(). Provider adapters
// other than these report the text form of their ProviderKind.
inline constexpr std::string_view kMockBackendName = "mock";
inline constexpr std::string_view kRouterBackendName = "router";
inline constexpr std::string_view kOllamaBackendName = "ollama";

}  // namespace kestrune::types
