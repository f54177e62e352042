// Switches the server start-up reads straight from the process environment.
//
// There is no common parser: each switch keeps the rule it has always had,
// so an owner's existing value means the same thing after an upgrade. The
// three general rules take the value as UTF-8, trim surrounding Unicode
// white space and lower-case ASCII letters before comparing:
//   strict true    true only for "1", "yes", "true";
//   extended true  the strict words and "on";
//   default on     false only for "0", "no", "off", "false".
// A value that is unset or not UTF-8 gives the rule's value when unset
// (false, false, true). The one default-on switch, KESTRUNE_AUDIT_REDACT_PII,
// belongs to the audit sink (audit::audit_redact_pii_enabled in
// audit/sqlite_sink.h). Two switches have exact rules of their own (see
// llm_mock_enabled and mcp_publish_enabled).
//
// Every reader looks the variable up at the moment it is called; nothing is
// cached and nothing ever fails.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrune::core {

inline constexpr std::string_view kCodingWorkspaceEnv = "KESTRUNE_CODING_WORKSPACE";
inline constexpr std::string_view kCodingAllowExecEnv = "KESTRUNE_CODING_ALLOW_EXEC";
inline constexpr std::string_view kCodingAllowEgressEnv = "KESTRUNE_CODING_ALLOW_EGRESS";
inline constexpr std::string_view kDemoToolsEnv = "KESTRUNE_DEMO_TOOLS";
inline constexpr std::string_view kAllowUnauthenticatedNonloopbackEnv = "KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK";
inline constexpr std::string_view kLlmMockEnv = "KESTRUNE_LLM__MOCK";
inline constexpr std::string_view kMcpPublishEnv = "KESTRUNE_MCP__PUBLISH";
inline constexpr std::string_view kMcpPublishAllowUnauthenticatedEnv = "KESTRUNE_MCP_PUBLISH_ALLOW_UNAUTHENTICATED";
inline constexpr std::string_view kSkillsDirEnv = "KESTRUNE_SKILLS_DIR";

// The rules, on a variable's raw value (nullopt: unset).
bool strict_true_rule(std::optional<std::string_view> value);
bool extended_true_rule(std::optional<std::string_view> value);

// The raw value of a variable, nullopt when unset.
std::optional<std::string_view> raw_env(std::string_view name);

// KESTRUNE_CODING_WORKSPACE as a path, byte for byte (not trimmed, any
// bytes); an empty value counts as unset.
std::optional<std::filesystem::path> coding_workspace_from_env();
// KESTRUNE_CODING_ALLOW_EXEC, strict true.
bool coding_exec_allowed();
// KESTRUNE_CODING_ALLOW_EGRESS, strict true.
bool coding_egress_allowed();
// KESTRUNE_DEMO_TOOLS, strict true.
bool demo_tools_enabled();
// KESTRUNE_ALLOW_UNAUTHENTICATED_NONLOOPBACK, extended true.
bool allow_unauthenticated_nonloopback();
// KESTRUNE_LLM__MOCK: exactly "1", or "true" in any letter case; no
// trimming (" 1", "yes" and "on" are off).
bool llm_mock_enabled();
// KESTRUNE_MCP__PUBLISH: exactly "1", "true" or "yes", case-sensitive and
// untrimmed.
bool mcp_publish_enabled();
// KESTRUNE_MCP_PUBLISH_ALLOW_UNAUTHENTICATED, strict true: publish the MCP
// endpoint even without owner authentication.
bool mcp_publish_allow_unauthenticated();

}  // namespace kestrune::core
