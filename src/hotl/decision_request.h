// The body of an operator's decision (POST /v1/hotl/decisions), read from
// a JSON value the route has already parsed.
//
//   {"escalation_id": "<uuid>", "verdict": "allow" | "deny",
//    "decided_by": "<who>", "raise_policy": {...} | null}
//
// Keys other than these are ignored. The verdict may also be written as an
// object with one key naming it and a null value ({"deny": null}). The
// escalation id may be written in any standard UUID text form: hyphenated,
// 32 hexadecimal digits, braced, or as a "urn:uuid:" URN.
//
// A body that does not fit throws DecisionRequestError, whose text names
// the first problem in the order the members appear ("missing field
// `verdict`", "UUID parsing failed: ...", "unknown variant `x`, expected
// `allow` or `deny`", ...).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hotl/decision_store.h"
#include "hotl/policy_store.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/json.h"

namespace kestrune::hotl {

// A budget policy to create together with a decision. `tool` is recorded in
// the audit entry only.
struct RaisePolicyRequest {
  std::string scope;
  std::optional<std::string> tool;
  int32_t window_seconds = 0;
  std::optional<int32_t> max_count;
  std::optional<double> max_usd;
  std::optional<std::string> escalate_to;
  bool operator==(const RaisePolicyRequest&) const = default;
};

struct CreateHotlDecisionRequest {
  Uuid escalation_id{};
  DecisionVerdict verdict = DecisionVerdict::Allow;
  std::optional<RaisePolicyRequest> raise_policy;
  std::string decided_by;
  bool operator==(const CreateHotlDecisionRequest&) const = default;
};

class DecisionRequestError : public types::Error {
 public:
  explicit DecisionRequestError(std::string message) : types::Error(std::move(message)) {}
};

// True for an object that names "request_id" but not "escalation_id" (the
// field's name before it was renamed).
bool is_legacy_decision_body(const types::Json& body);

CreateHotlDecisionRequest read_decision_request(const types::Json& body);

// The six keys in order ("scope", "tool", "window_seconds", "max_count",
// "max_usd", "escalate_to"), absent values as null.
types::Json raise_policy_to_json(const RaisePolicyRequest& r);

// The policy a raise request creates ("tool" dropped).
CreateHotlPolicyRequest policy_request_of(const RaisePolicyRequest& r);

// Any standard text form of a UUID (types/ids.h).
using types::parse_uuid_text;

}  // namespace kestrune::hotl
