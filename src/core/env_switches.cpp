/*
 * Implements the environment switch readers. normalised and one_of build the strict and extended
 * rules, and raw_env calls getenv on every read. llm_mock_enabled and mcp_publish_enabled keep
 * exact hand-written matches instead.
 */
#include "core/env_switches.h"

#include <cstdlib>
#include <string>

#include "types/utf8.h"

namespace kestrune::core {

namespace {

// The value trimmed and ASCII-lower-cased; nullopt when unset or not UTF-8.
std::optional<std::string> normalised(std::optional<std::string_view> value) {
  // Invalid UTF-8 is treated like unset, so both rules return false for it.
  if (!value || !types::is_valid_utf8(*value)) return std::nullopt;
  std::string out(types::trim_unicode_white_space(*value));
  for (char& c : out) {
    // Only ASCII letters change and other bytes are kept, so "TRUE" becomes "true" while non-ASCII
    // text never matches a word.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool one_of(const std::optional<std::string>& v, std::initializer_list<std::string_view> words) {
  if (!v) return false;
  for (std::string_view w : words) {
    if (*v == w) return true;
  }
  return false;
}

}  // namespace

bool strict_true_rule(std::optional<std::string_view> value) {
  return one_of(normalised(value), {"1", "yes", "true"});
}

bool extended_true_rule(std::optional<std::string_view> value) {
  return one_of(normalised(value), {"1", "on", "yes", "true"});
}

std::optional<std::string_view> raw_env(std::string_view name) {
  // The name is copied into a std::string to get a NUL terminator. The returned view points into
  // the environment's own storage.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

std::optional<std::filesystem::path> coding_workspace_from_env() {
  auto v = raw_env(kCodingWorkspaceEnv);
  // An empty value returns nullopt, but a value of only spaces is returned as a path.
  if (!v || v->empty()) return std::nullopt;
  return std::filesystem::path(std::string(*v));
}

bool coding_exec_allowed() { return strict_true_rule(raw_env(kCodingAllowExecEnv)); }
bool coding_egress_allowed() { return strict_true_rule(raw_env(kCodingAllowEgressEnv)); }
bool demo_tools_enabled() { return strict_true_rule(raw_env(kDemoToolsEnv)); }
bool allow_unauthenticated_nonloopback() {
  return extended_true_rule(raw_env(kAllowUnauthenticatedNonloopbackEnv));
}

bool llm_mock_enabled() {
  auto v = raw_env(kLlmMockEnv);
  if (!v || !types::is_valid_utf8(*v)) return false;
  if (*v == "1") return true;
  // Apart from "1", only a four-byte value can match. Each byte is lowered and compared with
  // "true", so "True" passes and " true" fails on length.
  if (v->size() != 4) return false;
  for (size_t i = 0; i < 4; ++i) {
    char c = (*v)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "true"[i]) return false;
  }
  return true;
}

bool mcp_publish_allow_unauthenticated() { return strict_true_rule(raw_env(kMcpPublishAllowUnauthenticatedEnv)); }

bool mcp_publish_enabled() {
  auto v = raw_env(kMcpPublishEnv);
  // This is a plain byte comparison, so "TRUE" and "yes " are off.
  return v && (*v == "1" || *v == "true" || *v == "yes");
}

}  // namespace kestrune::core
