/*
 * Checks parse_run_eval_request on JSON bodies. One test feeds accepted bodies, in object form
 * (unknown keys ignored, a null cases_dir read as absent) and in positional array form of one or
 * two elements, and compares each result with the expected request. The other feeds bodies that
 * must be refused and matches the JsonError message text.
 */
#include "eval/run_request.h"

#include <gtest/gtest.h>

#include "types/json.h"

namespace kestrune::eval {
namespace {

TEST(RunEvalRequestTest, ReadsObjectAndPositionalForms) {
  struct Case {
    const char* body;
    RunEvalRequest want;
  };
  const Case cases[] = {
      {R"({"suite_name":"smoke","extra":1})", {"smoke", std::nullopt}},
      {R"(["smoke"])", {"smoke", std::nullopt}},
      {R"(["smoke", null])", {"smoke", std::nullopt}},
      {R"( ["smoke", "dir"] )", {"smoke", "dir"}},
      {R"({"cases_dir":null,"suite_name":"s","x":{"deep":[1,2]}})", {"s", std::nullopt}},
      {R"({"suite_name":"","cases_dir":"c"})", {"", "c"}},  // values are checked by the route
  };
  // The body is streamed into the failure message so a failing case names its input.
  for (const auto& c : cases) EXPECT_EQ(parse_run_eval_request(c.body), c.want) << c.body;
}

TEST(RunEvalRequestTest, RefusalTexts) {
  struct Case {
    const char* body;
    const char* message;
  };
  const Case cases[] = {
      {"{}", "missing field `suite_name`"},
      {"[]", "invalid length 0, expected struct RunEvalRequest with 2 elements"},
      {R"(["a", null, 1])", "invalid length 3, expected struct RunEvalRequest with 2 elements"},
      {R"({"suite_name":"a","suite_name":"b"})", "duplicate field `suite_name`"},
      {R"({"suite_name":"a","cases_dir":null,"cases_dir":"x"})", "duplicate field `cases_dir`"},
      {R"({"suite_name":5})", "invalid type: integer `5`, expected a string"},
      {R"({"suite_name":"a","cases_dir":true})", "invalid type: boolean `true`, expected a string"},
      {R"([null])", "invalid type: null, expected a string"},
      {R"("smoke")", "invalid type: string \"smoke\", expected struct RunEvalRequest"},
      {R"({"suite_name":"a"} x)", nullptr},
  };
  for (const auto& c : cases) {
    try {
      (void)parse_run_eval_request(c.body);
      ADD_FAILURE() << "accepted " << c.body;
    } catch (const types::JsonError& e) {
      // A null message only requires the body to be refused, not any wording. An example is
      // trailing text after a valid object.
      if (c.message != nullptr) {
        EXPECT_EQ(e.message(), c.message) << c.body;
      }
    }
  }
}

}  // namespace
}  // namespace kestrune::eval
