// Masking of escalated tool-call arguments before they are shown to the
// operator (the pending row, the `hotl_pending` event, the pending list).
// Only the shown copy is masked: the tool, if allowed, runs with the
// arguments the model gave.
//
// The owner's redaction policies (`hotl_redaction_policies`) select what
// to mask with a JSONPath expression. A policy applies to a scope when its
// scope equals it or is "*" and its `applies_to` holds "sse"; the first
// applicable policy in the repository's order (specific scopes first) is
// the only one used.
//
// The redactor never fails, and it never shows more than it must:
//   * no applicable policy (also: no policy at all, the default): every
//     string value is passed through types::redact_text, so credentials and
//     e-mail addresses are masked anyway (object keys are kept);
//   * the policy's expression compiles and selects: each selected value
//     becomes "***" (keys and array positions stay; selecting the root
//     changes nothing);
//   * the expression does not compile or the selection is abandoned: the
//     whole value becomes "***" (fail-closed), with an error log naming the
//     policy and the expression.
// JSON null arguments (a gate call without arguments) stay null in every
// case.
//
// Logs go to kestrune_auth::redaction.
#pragma once

#include <string_view>
#include <vector>

#include "storage/repositories/hotl_redaction_policies.h"
#include "types/json.h"

namespace kestrune::hotl {

// The mask put in place of a selected value.
inline constexpr std::string_view kArgsMask = "***";

// The policy that applies to `scope`: the first whose scope equals it or is
// "*" and whose applies_to contains "sse" (exactly). nullptr when none.
const storage::RedactionPolicyRecord* applicable_redaction_policy(
    const std::vector<storage::RedactionPolicyRecord>& policies, std::string_view scope);

// A copy of `value` with every string passed through types::redact_text.
types::Json mask_secret_strings(const types::Json& value);

// Lives for one escalation. Not thread-safe (it remembers whether it has
// warned about a missing policy).
class ArgsRedactor {
 public:
  explicit ArgsRedactor(std::vector<storage::RedactionPolicyRecord> policies) : policies_(std::move(policies)) {}

  // A masked copy of `args` for `scope`; `args` is not changed. With an
  // empty policy list the first call logs one warning.
  types::Json redact_tool_args(std::string_view scope, const types::Json& args);

 private:
  std::vector<storage::RedactionPolicyRecord> policies_;
  bool warned_no_policy_ = false;
};

}  // namespace kestrune::hotl
