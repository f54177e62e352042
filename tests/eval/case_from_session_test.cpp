/*
 * Builds an eval case from a recorded session and checks the result both as data and as YAML text.
 * build_case_from_session takes a SessionCaseSource and returns five things: the YAML text, the
 * parsed case, an id, a suggested file name and a tool-call count. The source holds an id, input
 * messages, tool calls in order and a final reply. The tests compare the text byte for byte with a
 * fixed example, parse it back with parse_eval_case_yaml, and, in one test, load it with Python's
 * YAML module. Each tool call becomes its own mock turn, a last turn carries the reply, and
 * assertions are derived from the reply and the calls.
 */
#include "eval/case_from_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kestrune::eval {
namespace {

using types::Message;

// The fixture has one user message, two different tools called once each, and a reply of more than
// six words, so the contains assertion gets cut.
SessionCaseSource example() {
  SessionCaseSource s;
  s.session_id = "sess_9f2c41d07ab34c5e8f1a2b3c4d5e6f70";
  s.messages = {Message::user("Show the project root")};
  s.tool_calls = {{"list_dir", R"({"path":"."})"}, {"read_file", R"({"path":"README.md"})"}};
  s.final_reply = "There are two files in the project root";
  return s;
}

// Each tool call gets a turn with empty text, and the call ids run from call-1. The reply sits
// alone in the last turn. The contains assertion keeps the reply's first six words. Count
// assertions follow in tool-name order, and the sequence patterns have empty argument substrings.
constexpr const char* kExampleYaml = R"(id: from-session-sess_9f2c41d
input_messages:
- role: user
  content: Show the project root
mock_script:
  turns:
  - text: ''
    tool_calls:
    - id: call-1
      name: list_dir
      arguments_json: '{"path":"."}'
  - text: ''
    tool_calls:
    - id: call-2
      name: read_file
      arguments_json: '{"path":"README.md"}'
  - text: There are two files in the project root
assertions:
- kind: final_message_contains
  text: There are two files in the
- kind: tool_invocation_count
  tool_name: list_dir
  expected: 1
- kind: tool_invocation_count
  tool_name: read_file
  expected: 1
- kind: tool_call_sequence
  expected:
  - tool_name: list_dir
    arguments_json_substring: ''
  - tool_name: read_file
    arguments_json_substring: ''
tags:
- regression
- from-session
)";

// Comparing with kExampleYaml pins quoting, key order and indentation. The id and file name show
// the session id cut to its first twelve characters under a fixed prefix.
TEST(CaseFromSessionTest, ExampleByteForByte) {
  CaseFromSession built = build_case_from_session(example());
  EXPECT_EQ(built.case_yaml, kExampleYaml);
  EXPECT_EQ(built.case_id, "from-session-sess_9f2c41d");
  EXPECT_EQ(built.suggested_filename, "from-session-sess_9f2c41d.eval.yaml");
  EXPECT_EQ(built.tool_invocation_count, 2u);
  // The text reads back as the same case.
  EXPECT_EQ(types::parse_eval_case_yaml(built.case_yaml), built.eval_case);
}

// The id drops '.', '/' and ':' and is cut to twelve characters, as in abcdefghijklmnop becoming
// abcdefghijkl. A session id made only of dropped characters leaves the bare prefix, and multibyte
// characters and '-' are kept.
TEST(CaseFromSessionTest, CaseIds) {
  struct Case {
    const char* session;
    const char* id;
  };
  const Case cases[] = {{"sess_9f2c41d07ab34c5e8f1a2b3c4d5e6f70", "from-session-sess_9f2c41d"},
                        {"a.b/c", "from-session-abc"},
                        {"./:", "from-session-"},
                        {"\xC3\xA9t\xC3\xA9-\xD9\xA3x:y", "from-session-\xC3\xA9t\xC3\xA9-\xD9\xA3xy"},
                        {"abcdefghijklmnop", "from-session-abcdefghijkl"}};
  for (const auto& c : cases) EXPECT_EQ(case_id_for_session(c.session), c.id) << c.session;
}

// Three calls, with zeta repeated, give four turns, and the ids follow call order, so the third
// call is call-3. With no reply set, the last turn holds kPlaceholderReply and the contains
// assertion takes its first six words. Count assertions are one per distinct tool, ordered by name
// (alpha before zeta), while the sequence keeps call order.
TEST(CaseFromSessionTest, ScriptAndAssertions) {
  SessionCaseSource s;
  s.session_id = "s1";
  s.tool_calls = {{"zeta", "{\"a\":1}"}, {"alpha", "{}"}, {"zeta", "{\"a\":2}"}};
  CaseFromSession built = build_case_from_session(s);
  const auto& c = built.eval_case;
  ASSERT_EQ(c.mock_script->turns.size(), 4u);
  EXPECT_EQ(c.mock_script->turns[2].tool_calls.at(0).id, "call-3");
  EXPECT_EQ(c.mock_script->turns[3].text, kPlaceholderReply);
  ASSERT_EQ(c.assertions.size(), 4u);
  EXPECT_EQ(std::get<types::Assertion::FinalMessageContains>(c.assertions[0].value).text,
            "<edit me: the assistant's expected final");
  auto first = std::get<types::Assertion::ToolInvocationCount>(c.assertions[1].value);
  auto second = std::get<types::Assertion::ToolInvocationCount>(c.assertions[2].value);
  EXPECT_EQ(first.tool_name, "alpha");
  EXPECT_EQ(first.expected, 1u);
  EXPECT_EQ(second.tool_name, "zeta");
  EXPECT_EQ(second.expected, 2u);
  auto seq = std::get<types::Assertion::ToolCallSequence>(c.assertions[3].value);
  ASSERT_EQ(seq.expected.size(), 3u);
  EXPECT_EQ(seq.expected[1].tool_name, "alpha");

  // Short, blank-padded and all-blank replies.
  s.tool_calls.clear();
  // With no calls, only the contains assertion remains. Its text has whitespace runs collapsed to
  // one space and the ends trimmed, while the script's last turn keeps the reply unchanged.
  s.final_reply = "  Done,\t\tthank\n you  ";
  built = build_case_from_session(s);
  ASSERT_EQ(built.eval_case.assertions.size(), 1u);
  EXPECT_EQ(std::get<types::Assertion::FinalMessageContains>(built.eval_case.assertions[0].value).text,
            "Done, thank you");
  EXPECT_EQ(built.eval_case.mock_script->turns.back().text, "  Done,\t\tthank\n you  ");
  s.final_reply = " \xE3\x80\x80 ";  // blanks only, an ideographic space among them
  built = build_case_from_session(s);
  // A reply of blanks alone yields no contains assertion, so with no calls the case has no
  // assertions at all.
  EXPECT_TRUE(built.eval_case.assertions.empty());
  EXPECT_EQ(built.tool_invocation_count, 0u);
}

// Texts that must be quoted, folded or escaped read back unchanged.
TEST(CaseFromSessionTest, TextsRoundTrip) {
  // The list covers texts that YAML would otherwise read as numbers, booleans or null. It also
  // covers sequence or mapping starts, comments, flow collections, quotes and indicator
  // characters. Document markers, multi-line text with leading blanks or trailing breaks, control
  // characters and multibyte text complete it.
  const std::vector<std::string> texts = {"",
                                          "007",
                                          "42",
                                          "-1.5",
                                          "true",
                                          "yes",
                                          "null",
                                          "~",
                                          "- item",
                                          "key: value",
                                          "a #comment",
                                          "{\"a\":1}",
                                          "[1]",
                                          "'quoted'",
                                          "it's",
                                          "line one\nline two",
                                          "  indented\nnext\n",
                                          "ends with breaks\n\n\n",
                                          "\n",
                                          "tab\there",
                                          "bell\x07 and cr\r",
                                          " lead and trail ",
                                          "@at",
                                          "%pct",
                                          "*star",
                                          "&amp",
                                          "!bang",
                                          "|pipe",
                                          ">gt",
                                          "---",
                                          "...",
                                          "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"};
  for (const auto& t : texts) {
    SessionCaseSource s;
    s.session_id = "rt";
    // The same text serves as message content, tool name, tool arguments and reply, so every place
    // the builder writes a string is exercised. The system message adds a second role.
    s.messages = {Message::user(t), Message::system("sys")};
    s.tool_calls = {{t, t}};
    s.final_reply = t;
    CaseFromSession built = build_case_from_session(s);
    types::EvalCase back;
    // A parse failure is reported with the text and the full YAML, then the loop moves on, so one
    // bad text does not hide the others.
    try {
      back = types::parse_eval_case_yaml(built.case_yaml);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "text " << testing::PrintToString(t) << ": " << e.what() << "\n" << built.case_yaml;
      continue;
    }
    EXPECT_EQ(back, built.eval_case) << testing::PrintToString(t) << "\n" << built.case_yaml;
  }
}

// Another YAML reader (python3-yaml) reads the example as the same data.
TEST(CaseFromSessionTest, OtherReaderReadsIt) {
  // The process id in the file name keeps concurrent runs from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("case-" + std::to_string(::getpid()) + ".yaml");
  SessionCaseSource s = example();
  // The two added messages test a line break and the word yes; Python's loader would read an
  // unquoted yes as a boolean.
  s.messages.push_back(Message::user("two\nlines"));
  s.messages.push_back(Message::user("yes"));
  std::ofstream(path) << build_case_from_session(s).case_yaml;
  // The script prints a JSON array of four values: the two added message contents, the first
  // turn's text and the first count assertion's expected value. json.dumps escapes the line break,
  // so the expected output holds a backslash and an n.
  std::string cmd = "python3 -c \"import yaml,json,sys; d=yaml.safe_load(open('" + path.string() +
                    "')); print(json.dumps([d['input_messages'][1]['content'], d['input_messages'][2]['content'], "
                    "d['mock_script']['turns'][0]['text'], d['assertions'][1]['expected']]))\"";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string out;
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::filesystem::remove(path);
  EXPECT_EQ(out, "[\"two\\nlines\", \"yes\", \"\", 1]\n");
}

}  // namespace
}  // namespace kestrune::eval
