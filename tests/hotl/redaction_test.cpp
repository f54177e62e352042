/*
 * Tests ArgsRedactor and applicable_redaction_policy. A redaction picks one applicable policy for
 * a scope and replaces each value its JSONPath selects with "***". When no policy applies, bearer
 * tokens and email addresses inside strings are masked by pattern instead. When the chosen
 * expression fails, all the arguments are masked. policy builds a record with a fresh random id
 * and applies_to of sse by default. redact builds a new redactor for each call and returns the
 * result as JSON text.
 */
#include "hotl/redaction.h"

#include <gtest/gtest.h>

#include "hotl/support.h"
#include "types/ids.h"

namespace kestrune::hotl {
namespace redaction_test {

using storage::RedactionPolicyRecord;
using testing::LogCapture;
using types::Json;
using types::parse_json;

RedactionPolicyRecord policy(std::string scope, std::string jsonpath, std::vector<std::string> applies_to = {"sse"}) {
  RedactionPolicyRecord p;
  p.id = types::random_uuid_bytes();
  p.scope = std::move(scope);
  p.jsonpath = std::move(jsonpath);
  p.applies_to = std::move(applies_to);
  return p;
}

std::string redact(std::vector<RedactionPolicyRecord> policies, const std::string& scope, const std::string& args) {
  ArgsRedactor r(std::move(policies));
  return types::to_json_text(r.redact_tool_args(scope, parse_json(args)));
}

TEST(ArgsRedactor, MasksWhatTheApplicablePolicySelects) {
  const std::string scope = "tool_call.write_file";
  struct Case {
    const char* name;
    std::vector<RedactionPolicyRecord> policies;
    const char* args;
    const char* expected;
  };
  // A masked value keeps its place: object keys keep their order and arrays their length. When a
  // parent and its child are both selected, the parent's mask wins. Selecting the root, or
  // nothing, leaves the arguments unchanged. A matching policy disables pattern masking entirely.
  const Case cases[] = {
      {"a member, order kept", {policy(scope, "$.body")}, R"({"path":"a.txt","body":"secret","mode":1})",
       R"({"path":"a.txt","body":"***","mode":1})"},
      {"a whole object", {policy(scope, "$.headers")}, R"({"headers":{"a":1},"url":"u"})",
       R"({"headers":"***","url":"u"})"},
      {"every element keeps the length", {policy(scope, "$.items[*]")}, R"({"items":[1,{"x":2},[3],null]})",
       R"({"items":["***","***","***","***"]})"},
      {"nested by descendant", {policy(scope, "$..token")}, R"({"a":{"token":"t1"},"b":[{"token":"t2"}],"token":3})",
       R"({"a":{"token":"***"},"b":[{"token":"***"}],"token":"***"})"},
      {"parent and child both selected", {policy(scope, "$..*")}, R"({"a":{"b":1},"c":[2]})",
       R"({"a":"***","c":"***"})"},
      {"selects nothing: unchanged, secrets included", {policy(scope, "$.nothing")},
       R"({"auth":"Bearer abc.def"})", R"({"auth":"Bearer abc.def"})"},
      {"the root: unchanged", {policy(scope, "$")}, R"({"a":"x"})", R"({"a":"x"})"},
      {"the specific policy wins over \"*\"", {policy(scope, "$.a"), policy("*", "$.b")}, R"({"a":1,"b":2})",
       R"({"a":"***","b":2})"},
      {"\"*\" applies to every scope", {policy("tool_call.other", "$.a"), policy("*", "$.b")}, R"({"a":1,"b":2})",
       R"({"a":1,"b":"***"})"},
      {"applies_to without sse is skipped", {policy(scope, "$.a", {"audit"}), policy("*", "$.b", {"audit", "sse"})},
       R"({"a":1,"b":2})", R"({"a":1,"b":"***"})"},
      {"scalar arguments: nothing to select", {policy(scope, "$.a")}, R"("plain")", R"("plain")"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.policies, scope, c.args), c.expected) << c.name;
}

TEST(ArgsRedactor, BadExpressionMasksEverythingAndNamesThePolicy) {
  const std::string scope = "tool_call.write_file";
  // "$.body[" does not compile, so this policy's evaluation fails.
  auto bad = policy(scope, "$.body[");
  auto good = policy("*", "$.body");
  LogCapture logs;
  // The whole argument value becomes the single string "***" rather than a masked object.
  EXPECT_EQ(redact({bad, good}, scope, R"({"path":"a","body":"b"})"), R"("***")")
      << "a later applicable policy is not tried";
  auto lines = logs.matching("JSONPath evaluation failed; masking all arguments");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("kestrune_auth::redaction"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(types::uuid_to_string(bad.id)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("$.body["), std::string::npos) << lines[0];

  // Null arguments stay null under every policy, the failing one included.
  for (const auto& p : {bad, good, policy(scope, "$")}) EXPECT_EQ(redact({p}, scope, "null"), "null") << p.jsonpath;
  EXPECT_EQ(redact({}, scope, "null"), "null");
}

TEST(ArgsRedactor, WithoutAnApplicablePolicySecretsAreMaskedByPattern) {
  const std::string args =
      R"({"cmd":"curl -H 'Authorization: Bearer abc.def' x","to":["ops@example.com",{"cc":"Mail a@b.io now"}],"n":3,"ok":true,"alice@example.com":null})";
  const std::string expected =
      R"({"cmd":"curl -H 'Authorization: Bearer [redacted-token]' x","to":["[redacted-email]",{"cc":"Mail [redacted-email] now"}],"n":3,"ok":true,"alice@example.com":null})";
  LogCapture logs;
  // No policy at all: one warning per redactor.
  ArgsRedactor none({});
  // Pattern masking reaches strings inside nested arrays and objects but leaves object keys,
  // numbers, booleans and nulls untouched.
  EXPECT_EQ(types::to_json_text(none.redact_tool_args("tool_call.bash", parse_json(args))), expected);
  EXPECT_EQ(types::to_json_text(none.redact_tool_args("tool_call.bash", parse_json(args))), expected);
  auto warnings = logs.matching("no HotL redaction policy configured");
  // Two calls on the same redactor log the missing-policy warning only once.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("WARN"), std::string::npos) << warnings[0];

  // Policies exist but none applies: masked the same way, silently.
  logs.clear();
  // One policy names another scope and the other applies only to audit, so neither applies and
  // pattern masking runs.
  EXPECT_EQ(redact({policy("tool_call.other", "$.cmd"), policy("*", "$.cmd", {"audit"})}, "tool_call.bash", args),
            expected);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ArgsRedactor, ApplicablePolicyIsTheFirstMatchingOne) {
  std::vector<RedactionPolicyRecord> ps{policy("tool_call.a", "$.x", {"audit"}), policy("tool_call.a", "$.y"),
                                        policy("*", "$.z")};
  // The first record matches the scope but lacks sse, so the second record is chosen, by address
  // within the vector.
  EXPECT_EQ(applicable_redaction_policy(ps, "tool_call.a"), &ps[1]);
  // No record names "tool_call.b", so the "*" record is the match.
  EXPECT_EQ(applicable_redaction_policy(ps, "tool_call.b"), &ps[2]);
  ps[2].applies_to = {"SSE"};
  EXPECT_EQ(applicable_redaction_policy(ps, "tool_call.b"), nullptr) << "\"sse\" is compared exactly";
}

}  // namespace redaction_test
}  // namespace kestrune::hotl
