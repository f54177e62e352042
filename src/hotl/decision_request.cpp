/*
 * Reads an operator's decision body by walking each JSON object's keys by hand. Unknown keys are
 * ignored, and the first problem throws DecisionRequestError with a fixed wording such as "missing
 * field `scope`". The nested raise policy is read the same way and can be turned back into JSON or
 * into a policy-creation request. is_legacy_decision_body tells the older body shape apart before
 * this parser is used.
 */
#include "hotl/decision_request.h"

#include <limits>

#include <fmt/format.h>

namespace kestrune::hotl {

using types::Json;

namespace {

// [[noreturn]] lets expect_i32, read_verdict and others end with fail() and no return statement.
[[noreturn]] void fail(std::string message) { throw DecisionRequestError(std::move(message)); }

std::string expect_string(const Json& v) {
  if (!v.is_string()) fail(types::invalid_type_message(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> optional_string(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return expect_string(v);
}

int32_t expect_i32(const Json& v) {
  // Non-negative integers are checked as unsigned, so a value above the int64 range still gets the
  // i32 message. For example, 3000000000 fails here.
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      fail(fmt::format("invalid value: integer `{}`, expected i32", n));
    }
    return static_cast<int32_t>(n);
  }
  // Negative values land here: -5 passes, while -3000000000 fails. Non-integers such as 1.5 fall
  // through to the type error.
  if (v.is_number_integer()) {
    auto n = v.get<int64_t>();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
      fail(fmt::format("invalid value: integer `{}`, expected i32", n));
    }
    return static_cast<int32_t>(n);
  }
  fail(types::invalid_type_message(v, "i32"));
}

std::optional<int32_t> optional_i32(const Json& v) {
  if (v.is_null()) return std::nullopt;
  return expect_i32(v);
}

std::optional<double> optional_f64(const Json& v) {
  if (v.is_null()) return std::nullopt;
  // is_number accepts integers too, so 5 is read as 5.0.
  if (!v.is_number()) fail(types::invalid_type_message(v, "f64"));
  return v.get<double>();
}

DecisionVerdict read_verdict(const Json& v) {
  auto named = [](const std::string& name) {
    auto verdict = parse_decision_verdict(name);
    if (!verdict) fail(fmt::format("unknown variant `{}`, expected `allow` or `deny`", name));
    return *verdict;
  };
  // A verdict is either a bare name like "allow" or a one-key map like {"allow": null}, whose
  // value must be null.
  if (v.is_string()) return named(v.get<std::string>());
  if (v.is_object()) {
    if (v.size() != 1) fail(fmt::format("invalid length {}, expected map with a single key", v.size()));
    auto it = v.begin();
    auto verdict = named(it.key());
    if (!it.value().is_null()) fail(types::invalid_type_message(it.value(), "unit variant"));
    return verdict;
  }
  fail(types::invalid_type_message(v, "string or map"));
}

RaisePolicyRequest read_raise_policy(const Json& v) {
  if (!v.is_object()) fail(types::invalid_type_message(v, "struct RaisePolicyRequest"));
  RaisePolicyRequest r;
  bool scope = false, window = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const auto& k = it.key();
    const auto& value = it.value();
    // Keys not listed here are silently skipped.
    if (k == "scope") {
      r.scope = expect_string(value);
      scope = true;
    } else if (k == "tool") {
      r.tool = optional_string(value);
    } else if (k == "window_seconds") {
      r.window_seconds = expect_i32(value);
      window = true;
    } else if (k == "max_count") {
      r.max_count = optional_i32(value);
    } else if (k == "max_usd") {
      r.max_usd = optional_f64(value);
    } else if (k == "escalate_to") {
      r.escalate_to = optional_string(value);
    }
  }
  // Checked after the loop, so a type error in any present key is reported before a missing field.
  if (!scope) fail("missing field `scope`");
  if (!window) fail("missing field `window_seconds`");
  return r;
}

}  // namespace

bool is_legacy_decision_body(const Json& body) {
  // A body carrying both ids counts as the current shape.
  return body.is_object() && body.contains("request_id") && !body.contains("escalation_id");
}

CreateHotlDecisionRequest read_decision_request(const Json& body) {
  if (!body.is_object()) fail(types::invalid_type_message(body, "struct CreateHotlDecisionRequest"));
  CreateHotlDecisionRequest r;
  bool id = false, verdict = false, decided_by = false;
  for (auto it = body.begin(); it != body.end(); ++it) {
    const auto& k = it.key();
    const auto& value = it.value();
    if (k == "escalation_id") {
      auto text = expect_string(value);
      std::string why;
      auto parsed = parse_uuid_text(text, why);
      // `why` is filled in by parse_uuid_text when parsing fails.
      if (!parsed) fail("UUID parsing failed: " + why);
      r.escalation_id = *parsed;
      id = true;
    } else if (k == "verdict") {
      r.verdict = read_verdict(value);
      verdict = true;
    } else if (k == "raise_policy") {
      // An explicit null leaves raise_policy unset, the same as an absent key.
      if (!value.is_null()) r.raise_policy = read_raise_policy(value);
    } else if (k == "decided_by") {
      r.decided_by = expect_string(value);
      decided_by = true;
    }
  }
  // When several fields are missing, escalation_id is reported first, then verdict, then
  // decided_by.
  if (!id) fail("missing field `escalation_id`");
  if (!verdict) fail("missing field `verdict`");
  if (!decided_by) fail("missing field `decided_by`");
  return r;
}

Json raise_policy_to_json(const RaisePolicyRequest& r) {
  // Empty optionals are written as null, so the output always has all six keys.
  auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json out = Json::object();
  out["scope"] = r.scope;
  out["tool"] = opt(r.tool);
  out["window_seconds"] = r.window_seconds;
  out["max_count"] = opt(r.max_count);
  out["max_usd"] = opt(r.max_usd);
  out["escalate_to"] = opt(r.escalate_to);
  return out;
}

CreateHotlPolicyRequest policy_request_of(const RaisePolicyRequest& r) {
  // Positional initialisation: the argument order must follow CreateHotlPolicyRequest's member
  // order, which puts max_usd after escalate_to.
  return CreateHotlPolicyRequest{r.scope, r.window_seconds, r.max_count, r.escalate_to, r.max_usd};
}

}  // namespace kestrune::hotl
