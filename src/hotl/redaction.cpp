/*
 * Produces a masked copy of tool-call arguments from the owner's redaction policies.
 * redact_tool_args takes the first policy that applies to the scope, found by
 * applicable_redaction_policy; without one it falls back to mask_secret_strings, which rewrites
 * every string. With a policy, its JSONPath is compiled and run on a copy, and mask_at masks each
 * selected location. A compile or selection error goes to fail_closed, which logs and replaces the
 * whole value with the mask.
 */
#include "hotl/redaction.h"

#include <algorithm>

#include "hotl/jsonpath.h"
#include "log/log.h"
#include "types/ids.h"
#include "types/redact.h"

namespace kestrune::hotl {

namespace {

constexpr std::string_view kRedactionLogTarget = "kestrune_auth::redaction";

// Replaces the value at `location` in `doc` by the mask. A step that does
// not fit the value it meets (a key on an array, an index on an object, a
// missing key or index) leaves the document unchanged; so does the root.
void mask_at(types::Json& doc, const JsonLocation& location) {
  if (location.empty()) return;
  types::Json* cur = &doc;
  for (const auto& step : location) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      if (!cur->is_object()) return;
      auto it = cur->find(*key);
      if (it == cur->end()) return;
      cur = &it.value();
    } else {
      size_t index = std::get<size_t>(step);
      if (!cur->is_array() || index >= cur->size()) return;
      cur = &(*cur)[index];
    }
  }
  *cur = std::string(kArgsMask);
}

// Null arguments stay null so that a call without arguments still reads as none; any other value,
// scalar or container, becomes the bare mask string.
types::Json fail_closed(const storage::RedactionPolicyRecord& policy, const types::Json& args,
                        const std::string& error) {
  log::error(kRedactionLogTarget, "JSONPath evaluation failed; masking all arguments",
             {{"policy_id", types::uuid_to_string(policy.id)}, {"jsonpath", policy.jsonpath}, {"error", error}});
  if (args.is_null()) return nullptr;
  return std::string(kArgsMask);
}

}  // namespace

const storage::RedactionPolicyRecord* applicable_redaction_policy(
    const std::vector<storage::RedactionPolicyRecord>& policies, std::string_view scope) {
  for (const auto& p : policies) {
    if (p.scope != scope && p.scope != "*") continue;
    // The match is exact, so "SSE" or " sse" does not make a policy apply.
    if (std::find(p.applies_to.begin(), p.applies_to.end(), "sse") == p.applies_to.end()) continue;
    return &p;
  }
  return nullptr;
}

types::Json mask_secret_strings(const types::Json& value) {
  types::Json out = value;
  // An explicit stack keeps deep nesting off the call stack; the stored pointers stay valid
  // because only string leaves are reassigned and no container changes shape.
  std::vector<types::Json*> stack{&out};
  while (!stack.empty()) {
    types::Json* v = stack.back();
    stack.pop_back();
    if (v->is_string()) {
      *v = types::redact_text(v->get_ref<const std::string&>());
    } else if (v->is_array() || v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) stack.push_back(&it.value());
    }
  }
  return out;
}

types::Json ArgsRedactor::redact_tool_args(std::string_view scope, const types::Json& args) {
  // The flag belongs to this redactor, so each escalation warns at most once.
  if (policies_.empty()) {
    if (!warned_no_policy_) {
      warned_no_policy_ = true;
      log::warn(kRedactionLogTarget,
                "no HotL redaction policy configured — tool-call args on SSE masked by the built-in secret patterns "
                "only");
    }
    return mask_secret_strings(args);
  }
  const auto* policy = applicable_redaction_policy(policies_, scope);
  if (!policy) return mask_secret_strings(args);

  auto compiled = JsonPath::compile(policy->jsonpath);
  if (!compiled) return fail_closed(*policy, args, compiled.error);
  // Masking works on the copy, so args stays intact for fail_closed's null check if the selection
  // later fails.
  types::Json out = args;
  auto selection = compiled.path->select(out);
  if (selection.error) return fail_closed(*policy, args, *selection.error);
  for (const auto& location : selection.locations) mask_at(out, location);
  return out;
}

}  // namespace kestrune::hotl
