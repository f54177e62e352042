/*
 * Tests the grader that checks one assertion against an agent run. check_assertion returns nullopt
 * on a pass or a reason string on a failure, and grade_eval_case collects the reasons of a whole
 * list in order. Short helpers build agent events and assertions. Final-message kinds read the
 * transcript, while count and sequence kinds read the events. Reasons embed values through
 * quoted_form and list_form, and tool arguments are searched through arguments_text, whose
 * escaping and number layout are pinned here.
 */
#include "eval/grader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune::eval {
namespace {

using agent::AgentEvent;
using types::Assertion;
using types::Json;
using types::Message;

// Started events share the call id "c" and default to an empty object of arguments. The checks
// shown match on tool name and arguments, so a fixed id is enough.
AgentEvent started(std::string name, Json args = Json::object()) {
  return AgentEvent::ToolCallStarted("c", std::move(name), std::move(args));
}
AgentEvent finished(std::string name) { return AgentEvent::ToolCallFinished("c", std::move(name), true, {}, {}); }
AgentEvent text(std::string d) { return AgentEvent::TextDelta(std::move(d)); }
AgentEvent done() { return AgentEvent::Done(agent::StopReason::Completed); }

Assertion contains(std::string t) { return {Assertion::FinalMessageContains{std::move(t)}}; }
Assertion regex(std::string p) { return {Assertion::FinalMessageRegex{std::move(p)}}; }
Assertion count(std::string tool, uint64_t n) { return {Assertion::ToolInvocationCount{std::move(tool), n}}; }
// Each name becomes a pattern that matches an event by its kind, such as tool_call_started or
// done.
Assertion event_seq(std::vector<std::string> names) {
  Assertion::AgentEventSequence a;
  for (auto& n : names) a.expected.push_back({std::move(n)});
  return {a};
}
Assertion call_seq(std::vector<std::pair<std::string, std::string>> patterns) {
  Assertion::ToolCallSequence a;
  for (auto& [tool, sub] : patterns) {
    types::ToolCallPattern p;
    p.tool_name = tool;
    p.arguments_json_substring = sub;
    a.expected.push_back(std::move(p));
  }
  return {a};
}

// Grades a single assertion so each expectation reads as one call.
std::optional<std::string> grade_one(const Assertion& a, const std::vector<AgentEvent>& events,
                                     const std::vector<Message>& transcript) {
  return check_assertion(a, events, transcript);
}

// Final-message assertions look at the last assistant message. contains is case-sensitive, and an
// empty substring passes whenever an assistant message exists. A missing assistant message gives
// its own reason. The regex kind searches rather than matching whole, so "weather" passes while
// "^weather$" fails against the longer reply.
TEST(EvalGraderTest, FinalMessageKinds) {
  const std::vector<AgentEvent> none;
  // The last assistant message counts even when a tool result follows it.
  const std::vector<Message> replied = {Message::user("hi"), Message::assistant("The weather is fine", {}),
                                        Message::tool("{}", "c1")};
  const std::vector<Message> no_assistant = {Message::user("hi")};
  struct Case {
    Assertion assertion;
    const std::vector<Message>* transcript;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {contains("weather"), &replied, std::nullopt},
      {contains(""), &replied, std::nullopt},
      {contains("Weather"), &replied,
       "final_message_contains: expected substring \"Weather\" in final assistant text \"The weather is fine\""},
      {contains(""), &no_assistant, "final_message_contains: no assistant message in transcript"},
      {regex("weather"), &replied, std::nullopt},
      {regex("^weather$"), &replied,
       "final_message_regex: pattern \"^weather$\" did not match final assistant text \"The weather is fine\""},
      {regex("x"), &no_assistant, "final_message_regex: no assistant message in transcript"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grade_one(c.assertion, none, *c.transcript), c.reason);
  }
  // An uncompilable pattern is reported before the missing assistant message.
  auto reason = grade_one(regex("(unclosed"), none, no_assistant);
  ASSERT_TRUE(reason);
  // Only the prefix is fixed, because the tail is the regex library's own error text; the size
  // check just asks that some text follows it.
  EXPECT_EQ(reason->rfind("final_message_regex: invalid regex \"(unclosed\": ", 0), 0u) << *reason;
  EXPECT_GT(reason->size(), std::string("final_message_regex: invalid regex \"(unclosed\": ").size());
}

// The last assistant message counts even when its text is empty and it carries only tool calls, so
// the earlier "first" is never seen.
TEST(EvalGraderTest, EmptyToolCallOnlyReplyIsTheFinalText) {
  const std::vector<Message> transcript = {Message::assistant("first", {}),
                                           Message::assistant("", {types::ToolCall{"c", "t", "{}"}})};
  EXPECT_EQ(grade_one(contains("first"), {}, transcript),
            "final_message_contains: expected substring \"first\" in final assistant text \"\"");
}

TEST(EvalGraderTest, QuotedFormEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"line\nbreak \"q\" back\\slash", R"("line\nbreak \"q\" back\\slash")"},
      {std::string("tab\tcr\rnul\0end", 14), R"("tab\tcr\rnul\0end")"},
      {"it's", "\"it's\""},
      {"\x07\x7f", R"("\u{7}\u{7f}")"},
      {"e\xCC\x81", "\"e\\u{301}\""},              // combining acute accent
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},  // printable non-ASCII as is
      {"\xE2\x80\xA8", R"("\u{2028}")"},           // line separator is not printable
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoted_form(c.in), c.out) << c.out;
  // list_form joins quoted_form items with a comma and a space inside brackets, and an empty list
  // gives [].
  EXPECT_EQ(list_form(std::vector<std::string>{}), "[]");
  EXPECT_EQ(list_form(std::vector<std::string>{"a", "b\""}), R"(["a", "b\""])");
}

// The reply goes through quoted_form in the reason, so a newline or NUL in it cannot break the
// one-line message.
TEST(EvalGraderTest, FinalTextWithControlsIsQuotedInTheReason) {
  const std::vector<Message> transcript = {Message::assistant(std::string("a\n\"b\"\0e\xCC\x81", 9), {})};
  EXPECT_EQ(grade_one(contains("zzz"), {}, transcript),
            R"(final_message_contains: expected substring "zzz" in final assistant text "a\n\"b\"\0e\u{301}")");
}

// Only started events are counted, by exact case-sensitive tool name. Two starts of read_file give
// actual=2 despite a single finish. An expected count of zero passes for a tool never called.
TEST(EvalGraderTest, ToolInvocationCount) {
  const std::vector<AgentEvent> events = {started("read_file"), finished("read_file"), started("write_file"),
                                          started("read_file"), done()};
  EXPECT_EQ(grade_one(count("read_file", 2), events, {}), std::nullopt);
  EXPECT_EQ(grade_one(count("grep", 0), events, {}), std::nullopt);
  EXPECT_EQ(grade_one(count("read_file", 1), events, {}),
            "tool_invocation_count: tool \"read_file\" expected=1 actual=2");
  EXPECT_EQ(grade_one(count("Read_file", 1), events, {}),
            "tool_invocation_count: tool \"Read_file\" expected=1 actual=0");
}

// Patterns must appear in order but need not be adjacent, so text_delta and tool_call_finished are
// skipped. For done then tool_call_started, done matches and nothing follows it, giving 1/2. The
// reason lists the unmatched tail and every observed kind. An empty pattern list passes even with
// no events.
TEST(EvalGraderTest, AgentEventSequence) {
  const std::vector<AgentEvent> events = {text("x"), started("read_file"), finished("read_file"), done()};
  EXPECT_EQ(grade_one(event_seq({"tool_call_started", "done"}), events, {}), std::nullopt);
  EXPECT_EQ(grade_one(event_seq({}), {}, {}), std::nullopt);
  EXPECT_EQ(grade_one(event_seq({"done", "tool_call_started"}), events, {}),
            "agent_event_sequence: matched 1/2 patterns; missing tail = [\"tool_call_started\"]; observed = "
            "[\"text_delta\", \"tool_call_started\", \"tool_call_finished\", \"done\"]");
  EXPECT_EQ(grade_one(event_seq({"final"}), {}, {}),
            "agent_event_sequence: matched 0/1 patterns; missing tail = [\"final\"]; observed = []");
}

// Arguments are written compactly before the substring search, so a pattern with a blank after the
// colon fails and 1.50 is searched as 1.5. Each call satisfies at most one pattern, so two
// read_file patterns against one call match 1/2. The reason names the first unmatched tool in
// Some(...) form.
TEST(EvalGraderTest, ToolCallSequenceUsesCompactArguments) {
  // The model wrote {"path": "a.txt", "n": 1.50} with blanks; the text searched is compact.
  Json args = types::parse_json(R"({"path": "a.txt", "n": 1.50})");
  const std::vector<AgentEvent> events = {started("read_file", args), done()};
  EXPECT_EQ(grade_one(call_seq({{"read_file", R"("path":"a.txt")"}}), events, {}), std::nullopt);
  EXPECT_EQ(grade_one(call_seq({{"read_file", R"("n":1.5})"}}), events, {}), std::nullopt);
  EXPECT_EQ(grade_one(call_seq({{"read_file", ""}}), events, {}), std::nullopt);
  EXPECT_EQ(grade_one(call_seq({{"read_file", R"("path": "a.txt")"}}), events, {}),
            "tool_call_sequence: matched 0/1 patterns; first unmatched = Some(\"read_file\")");
  EXPECT_EQ(grade_one(call_seq({{"read_file", ""}, {"read_file", ""}}), events, {}),
            "tool_call_sequence: matched 1/2 patterns; first unmatched = Some(\"read_file\")");
  EXPECT_EQ(grade_one(call_seq({}), {}, {}), std::nullopt);
  // Arguments that were not JSON are a JSON string: searched in their escaped form.
  const std::vector<AgentEvent> raw = {started("sh", Json(std::string("say \"hi\"")))};
  EXPECT_EQ(grade_one(call_seq({{"sh", R"(say \"hi\")"}}), raw, {}), std::nullopt);
  // A call to another tool in between is skipped.
  const std::vector<AgentEvent> mixed = {started("a"), started("grep"), started("b")};
  EXPECT_EQ(grade_one(call_seq({{"a", ""}, {"b", ""}}), mixed, {}), std::nullopt);
}

TEST(EvalGraderTest, ArgumentsText) {
  struct Case {
    const char* json;
    const char* text;
  };
  const Case cases[] = {
      {R"({"b": 1, "a": [true, null, -3]})", R"({"b":1,"a":[true,null,-3]})"},
      {R"({"x": 100.0, "y": 1e21, "z": 1.5e-7, "w": 18446744073709551615})",
       R"({"x":100.0,"y":1e21,"z":1.5e-7,"w":18446744073709551615})"},
      {R"(["\u0001\b\f\t\n\r\u007f\u00e9"])", "[\"\\u0001\\b\\f\\t\\n\\r\x7f\xC3\xA9\"]"},
  };
  for (const auto& c : cases) EXPECT_EQ(arguments_text(types::parse_json(c.json)), c.text) << c.json;
}

// Every assertion is checked, not only those up to the first failure, and reasons keep assertion
// order. The passing contains("") adds nothing, so four assertions give three reasons.
TEST(EvalGraderTest, CaseCollectsEveryReasonInOrder) {
  const std::vector<Assertion> assertions = {count("t", 1), contains("ok"), regex("("), contains("")};
  const std::vector<Message> transcript = {Message::assistant("fine", {})};
  auto reasons = grade_eval_case(assertions, {}, transcript);
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_EQ(reasons[0], "tool_invocation_count: tool \"t\" expected=1 actual=0");
  EXPECT_EQ(reasons[1].rfind("final_message_contains:", 0), 0u);
  EXPECT_EQ(reasons[2].rfind("final_message_regex: invalid regex", 0), 0u);
}

}  // namespace
}  // namespace kestrune::eval
