// A stored session turned into a regression case: its messages become the
// case's input, every recorded tool call one scripted reply of the mock
// model, and the assertions ask for the same tool use and the same opening
// words of the final answer. Also the block-style YAML writer of cases.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/message.h"
#include "types/spec_eval.h"

namespace kestrune::eval {

inline constexpr std::string_view kPlaceholderReply = "<edit me: the assistant's expected final reply>";

struct RecordedToolCall {
  std::string name;
  std::string arguments_json;  // compact JSON
};

struct SessionCaseSource {
  std::string session_id;
  std::vector<types::Message> messages;     // the session's messages but the assistant's, oldest first
  std::vector<RecordedToolCall> tool_calls;  // oldest first
  std::optional<std::string> final_reply;   // the last assistant text, when there is one
};

struct CaseFromSession {
  types::EvalCase eval_case;
  std::string case_yaml;
  std::string suggested_filename;  // "<case id>.eval.yaml"
  std::string case_id;
  uint64_t tool_invocation_count = 0;
};

// "from-session-" and the first 12 letters, digits, "-" or "_" of the id.
std::string case_id_for_session(std::string_view session_id);

// Pure; throws types::Error when the case cannot be rendered.
CaseFromSession build_case_from_session(SessionCaseSource source);

// The case as one block-style YAML document ending in a line break, keys in
// the reader's order. Texts are plain where they read back unchanged, else
// single-quoted; texts with line breaks are literal blocks; texts with other
// control characters are double-quoted with escapes.
std::string render_eval_case_yaml(const types::EvalCase& eval_case);

}  // namespace kestrune::eval
