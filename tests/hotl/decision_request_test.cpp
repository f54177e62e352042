/*
 * Tests the reading of a decision request. parse_uuid_text accepts the standard textual UUID forms
 * and explains each refusal. read_decision_request turns a JSON body into a request, or throws
 * DecisionRequestError naming the first problem. is_legacy_decision_body recognises bodies that
 * carry request_id without escalation_id.
 */
#include "hotl/decision_request.h"

#include <gtest/gtest.h>

#include "types/ids.h"

namespace kestrune::hotl {
namespace decision_request_test {

TEST(DecisionRequest, AcceptsEveryStandardUuidForm) {
  const std::string hyphenated = "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab";
  // Hyphenated, upper case, bare hex, braced and urn-prefixed forms, the prefix in either case,
  // must all normalise to the same lower-case hyphenated text.
  const char* accepted[] = {
      "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB",
      "6f1c2d3e4a5b4c6d8e7f0123456789ab",     "{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab}",
      "urn:uuid:6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab", "URN:UUID:6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab",
  };
  for (const char* text : accepted) {
    std::string why;
    auto id = parse_uuid_text(text, why);
    ASSERT_TRUE(id) << text << ": " << why;
    EXPECT_EQ(types::uuid_to_string(*id), hyphenated) << text;
  }
  // Refused are: empty text, a digit short, a non-hex digit, a misplaced hyphen, braces around the
  // bare form, a brace after the urn prefix, and a trailing space.
  const char* refused[] = {
      "", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789a", "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ag",
      "6f1c2d3e4-a5b-4c6d-8e7f-0123456789ab", "{6f1c2d3e4a5b4c6d8e7f0123456789ab}", "urn:uuid:{6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab",
      "6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab ",
  };
  for (const char* text : refused) {
    std::string why;
    EXPECT_FALSE(parse_uuid_text(text, why)) << text;
    EXPECT_FALSE(why.empty()) << text;
  }
}

TEST(DecisionRequest, ReadsTheBodyAndNamesTheFirstProblem) {
  // The verdict may be a single-key map with a null value, unknown fields such as extra are
  // ignored, and 1e2 reads as max_usd 100.0. A negative window_seconds passes reading.
  auto req = read_decision_request(types::parse_json(
      R"({"verdict":{"deny":null},"escalation_id":"6f1c2d3e4a5b4c6d8e7f0123456789ab","decided_by":"",)"
      R"("extra":[1],"raise_policy":{"scope":"s","window_seconds":-1,"max_usd":1e2,"tool":null}})"));
  EXPECT_EQ(req.verdict, DecisionVerdict::Deny);
  EXPECT_EQ(req.decided_by, "");
  ASSERT_TRUE(req.raise_policy);
  EXPECT_EQ(*req.raise_policy, (RaisePolicyRequest{"s", std::nullopt, -1, std::nullopt, 100.0, std::nullopt}));
  // A null raise_policy reads the same as an absent one.
  EXPECT_FALSE(read_decision_request(types::parse_json(
                   R"({"escalation_id":"6f1c2d3e4a5b4c6d8e7f0123456789ab","verdict":"allow","decided_by":"a","raise_policy":null})"))
                   .raise_policy);

  struct Case {
    const char* body;
    const char* message;
  };
  // Type errors in present fields come before missing fields: the body with only a null decided_by
  // reports that, not the missing escalation_id. 2147483648 is one past the i32 maximum.
  const Case cases[] = {
      {R"([])", "invalid type: sequence, expected struct CreateHotlDecisionRequest"},
      {R"({"escalation_id":7,"verdict":"allow","decided_by":"a"})", "invalid type: integer `7`, expected a string"},
      {R"({"verdict":"Allow","escalation_id":"x","decided_by":"a"})",
       "unknown variant `Allow`, expected `allow` or `deny`"},
      {R"({"verdict":{"allow":1},"decided_by":"a"})", "invalid type: integer `1`, expected unit variant"},
      {R"({"verdict":{},"decided_by":"a"})", "invalid length 0, expected map with a single key"},
      {R"({"decided_by":null})", "invalid type: null, expected a string"},
      {R"({"raise_policy":{"scope":"s","window_seconds":2147483648}})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"raise_policy":{"scope":"s","window_seconds":1.5}})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"raise_policy":{"scope":"s","window_seconds":1,"max_usd":"1"}})",
       "invalid type: string \"1\", expected f64"},
      {R"({"raise_policy":["s"]})", "invalid type: sequence, expected struct RaisePolicyRequest"},
      {R"({"verdict":"allow","decided_by":"a"})", "missing field `escalation_id`"},
  };
  for (const auto& c : cases) {
    try {
      read_decision_request(types::parse_json(c.body));
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const DecisionRequestError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.body;
    }
  }
  // Only a JSON object with request_id and without escalation_id counts as legacy; an array
  // holding the string does not.
  EXPECT_TRUE(is_legacy_decision_body(types::parse_json(R"({"request_id":"x"})")));
  EXPECT_FALSE(is_legacy_decision_body(types::parse_json(R"({"request_id":"x","escalation_id":"y"})")));
  EXPECT_FALSE(is_legacy_decision_body(types::parse_json(R"(["request_id"])")));
}

}  // namespace decision_request_test
}  // namespace kestrune::hotl
