/*
 * Checks LlmError's display and diagnostic texts, and the token estimate over a list of messages.
 */
#include <gtest/gtest.h>

#include <vector>

#include "llm/error.h"
#include "llm/tokens.h"

namespace kestrune::llm {
namespace {

// what() is a kind prefix followed by the text. debug() is the kind name with the text quoted and
// inner quotes escaped, and debug(true) spreads that over indented lines. None of these errors
// carries a cause.
TEST(LlmError, DisplayAndDiagnosticForms) {
  struct Case {
    LlmError error;
    const char* display;
    const char* diagnostic;
  };
  const std::vector<Case> cases{
      {LlmError::network("connection reset"), "network: connection reset", R"(Network("connection reset"))"},
      {LlmError::provider("HTTP 500"), "provider returned error: HTTP 500", R"(Provider("HTTP 500"))"},
      {LlmError::invalid_request("bad \"model\""), "invalid request: bad \"model\"",
       R"(InvalidRequest("bad \"model\""))"},
      {LlmError::no_provider("all candidates failed; last error: network: x"),
       "no provider available: all candidates failed; last error: network: x",
       R"(NoProvider("all candidates failed; last error: network: x"))"},
      {LlmError::network(""), "network: ", R"(Network(""))"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(c.error.what(), c.display);
    EXPECT_EQ(c.error.debug(), c.diagnostic);
    EXPECT_EQ(c.error.cause(), nullptr);
  }
  EXPECT_EQ(LlmError::provider("x").debug(true), "Provider(\n    \"x\",\n)");
}

types::Message with_content(std::string content) { return types::Message::user(std::move(content)); }

// Each message costs 4 plus a quarter, rounded up, of the code points in each counted field, with
// each field rounded on its own. Four "é" are 8 bytes but 4 code points, so the estimate is 4 + 1
// = 5. For a tool call, "read_file" has 9 code points and gives 3, and "{}" has 2 and gives 1, so
// the total is 8. "call_12" and "ok" give 4 + 2 + 1 = 7. Two 4-character messages give 5 + 5 = 10,
// so roles add nothing.
TEST(EstimateTokens, CountsCodePointsInQuartersRoundedUp) {
  EXPECT_EQ(estimate_tokens({}), 0u);

  struct Case {
    const char* what;
    std::vector<types::Message> messages;
    uint64_t expected;
  };
  auto call_message = [](std::string id) {
    return types::Message::assistant("", {{std::move(id), "read_file", "{}"}});
  };
  const std::vector<Case> cases{
      {"empty content", {with_content("")}, 4},
      {"four characters", {with_content("abcd")}, 5},
      {"five characters", {with_content("abcde")}, 6},
      {"four two-byte characters", {with_content("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")}, 5},
      {"four three-byte characters", {with_content("\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC")}, 5},
      {"tool call: name 9 chars, arguments 2", {call_message("call_1")}, 4 + 3 + 1},
      {"call id is not counted", {call_message("a-much-longer-call-identifier")}, 4 + 3 + 1},
      {"empty tool_call_id adds nothing", {types::Message::tool("", "")}, 4},
      {"tool_call_id is counted", {types::Message::tool("call_12", "ok")}, 4 + 1 + 2},
      {"role is not counted", {types::Message::system("abcd"), types::Message::assistant("abcd")}, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_tokens(c.messages), c.expected) << c.what;
}

}  // namespace
}  // namespace kestrune::llm
