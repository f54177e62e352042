// The evaluation case document (one file ending in ".eval.yaml"): the
// conversation an agent starts from, the scripted replies of the mock model
// that drives it, and the assertions graded against what it did.
//
// Reading checks shape and types only: roles are not matched against tool
// calls, call ids are not paired, arguments are not parsed, patterns are not
// compiled and event type names are not checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "types/message.h"
#include "types/yaml.h"

namespace kestrune::types {

// One scripted tool call; `arguments_json` is kept as written.
struct ToolCallSpec {
  std::string id;
  std::string name;
  std::string arguments_json;
  bool operator==(const ToolCallSpec&) const = default;
};

// One reply of the mock model. A turn with tool calls replies with the calls
// only; its text is not used.
struct MockTurn {
  std::string text;
  std::vector<ToolCallSpec> tool_calls;
  bool operator==(const MockTurn&) const = default;
};

// The mock model's replies, first turn first; the last answers every further
// request.
struct MockScript {
  std::vector<MockTurn> turns;
  bool operator==(const MockScript&) const = default;
};

struct ToolCallPattern {
  std::string tool_name;
  // Must occur in the call's arguments written as compact JSON; empty (also
  // when left out) matches any arguments.
  std::string arguments_json_substring;
  bool operator==(const ToolCallPattern&) const = default;
};

struct AgentEventPattern {
  std::string event_type;  // an agent event's type name; other texts never match
  bool operator==(const AgentEventPattern&) const = default;
};

// A check graded after the run; tag key "kind".
struct Assertion {
  struct FinalMessageContains {  // final_message_contains
    std::string text;
    bool operator==(const FinalMessageContains&) const = default;
  };
  struct FinalMessageRegex {  // final_message_regex; compiled when graded
    std::string pattern;
    bool operator==(const FinalMessageRegex&) const = default;
  };
  struct ToolInvocationCount {  // tool_invocation_count
    std::string tool_name;
    uint64_t expected = 0;
    bool operator==(const ToolInvocationCount&) const = default;
  };
  struct AgentEventSequence {  // agent_event_sequence
    std::vector<AgentEventPattern> expected;
    bool operator==(const AgentEventSequence&) const = default;
  };
  struct ToolCallSequence {  // tool_call_sequence
    std::vector<ToolCallPattern> expected;
    bool operator==(const ToolCallSequence&) const = default;
  };
  std::variant<FinalMessageContains, FinalMessageRegex, ToolInvocationCount, AgentEventSequence, ToolCallSequence>
      value;
  bool operator==(const Assertion&) const = default;
};

struct EvalCase {
  std::string id;
  // In the document each message is `role`, `content`, `tool_calls` (items
  // `id`, `name`, `arguments_json`) and `tool_call_id`.
  std::vector<Message> input_messages;
  std::optional<MockScript> mock_script;
  std::vector<Assertion> assertions;
  std::vector<std::string> tags;
  bool operator==(const EvalCase&) const = default;
};

// Reads one case file's text. Throws SpecReadError; pure and callable from
// any thread.
EvalCase parse_eval_case_yaml(std::string_view text);

// The position of the EvalCase field a key names (id 0, input_messages 1,
// mock_script 2, assertions 3, tags 4), or nullopt for a key to ignore.
// Exact and case-sensitive; shared with the evaluation routes' readers.
std::optional<size_t> identify_eval_case_field(std::string_view key);
// tool_name 0, arguments_json_substring 1, or nullopt.
std::optional<size_t> identify_tool_call_pattern_field(std::string_view key);

// The error of reading a suite of cases from a directory.
//   Io:       "io error reading {path}: {error}"
//   Yaml:     "yaml parse error in {path}: {error}"
//   EmptyDir: "no .eval.yaml files found under {path}"
// Paths are shown with bytes that are not UTF-8 replaced by U+FFFD. The
// source is part of the text, so none has a cause: a printed chain shows it
// once. io_error(), yaml_error() and the diagnostic keep it.
class EvalLoadError : public Error {
 public:
  enum class Kind { Io, Yaml, EmptyDir };

  static EvalLoadError io(std::filesystem::path path, std::error_code source);
  // An input failure that is not the operating system's, such as a file that
  // is not valid UTF-8.
  static EvalLoadError io(std::filesystem::path path, std::string source);
  static EvalLoadError yaml(std::filesystem::path path, SpecReadError source);
  static EvalLoadError empty_dir(std::filesystem::path path);

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  // Io: the operating-system error (empty for other input failures).
  const std::error_code& io_error() const { return io_error_; }
  // Yaml: the reader's error.
  const std::optional<SpecReadError>& yaml_error() const { return yaml_error_; }

  // Io { path: "...", source: ... }, Yaml { path: "...", source: ... },
  // EmptyDir { path: "..." }.
  Diag diagnostic() const override;

 private:
  EvalLoadError(Kind kind, std::filesystem::path path, std::string display, std::exception_ptr cause);
  Kind kind_;
  std::filesystem::path path_;
  std::error_code io_error_;
  std::string io_message_;
  std::optional<SpecReadError> yaml_error_;
};

}  // namespace kestrune::types
