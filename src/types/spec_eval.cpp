#include "types/spec_eval.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "types/utf8.h"

namespace kestrune::types {

namespace {

constexpr std::string_view kEvalCaseFields[] = {"id", "input_messages", "mock_script", "assertions", "tags"};
constexpr std::string_view kToolCallPatternFields[] = {"tool_name", "arguments_json_substring"};
constexpr std::string_view kAssertionTags[] = {"final_message_contains", "final_message_regex",
                                               "tool_invocation_count", "agent_event_sequence",
                                               "tool_call_sequence"};

std::optional<size_t> index_in(std::span<const std::string_view> names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return std::nullopt;
}

const std::array<std::string_view, 4>& role_names() {
  static const std::array<std::string_view, 4> names{to_string(kAllRoles[0]), to_string(kAllRoles[1]),
                                                     to_string(kAllRoles[2]), to_string(kAllRoles[3])};
  return names;
}

ToolCallSpec read_tool_call_spec(YamlCursor& c) {
  static constexpr YamlField kFields[] = {{"id", true}, {"name", true}, {"arguments_json", true}};
  ToolCallSpec spec;
  c.read_record("struct ToolCallSpec", kFields, [&](size_t field, YamlCursor& v) {
    std::string& target = field == 0 ? spec.id : field == 1 ? spec.name : spec.arguments_json;
    target = v.read_text();
  });
  return spec;
}

Message read_message(YamlCursor& c) {
  static constexpr YamlField kFields[] = {
      {"role", true}, {"content", false}, {"tool_calls", false}, {"tool_call_id", false}};
  Message m;
  c.read_record("struct Message", kFields, [&](size_t field, YamlCursor& v) {
    switch (field) {
      case 0: m.role = kAllRoles[v.read_name(role_names())]; break;
      case 1: m.content = v.read_text(); break;
      case 2:
        v.read_list([&](YamlCursor& item) {
          ToolCallSpec spec = read_tool_call_spec(item);
          m.tool_calls.push_back(ToolCall{std::move(spec.id), std::move(spec.name), std::move(spec.arguments_json)});
        });
        break;
      case 3: m.tool_call_id = v.read_optional_text(); break;
    }
  });
  return m;
}

MockTurn read_turn(YamlCursor& c) {
  static constexpr YamlField kFields[] = {{"text", false}, {"tool_calls", false}};
  MockTurn turn;
  c.read_record("struct MockTurn", kFields, [&](size_t field, YamlCursor& v) {
    if (field == 0) {
      turn.text = v.read_text();
    } else {
      v.read_list([&](YamlCursor& item) { turn.tool_calls.push_back(read_tool_call_spec(item)); });
    }
  });
  return turn;
}

std::optional<MockScript> read_mock_script(YamlCursor& c) {
  if (c.read_none()) return std::nullopt;
  static constexpr YamlField kFields[] = {{"turns", true}};
  MockScript script;
  c.read_record("struct MockScript", kFields, [&](size_t, YamlCursor& v) {
    v.read_list([&](YamlCursor& item) { script.turns.push_back(read_turn(item)); });
  });
  return script;
}

ToolCallPattern buffered_tool_call_pattern(const YamlValue& v) {
  static constexpr YamlField kFields[] = {{"tool_name", true}, {"arguments_json_substring", false}};
  ToolCallPattern p;
  yaml_buffered::record(
      v, "struct ToolCallPattern", kFields,
      [&](size_t field, const YamlValue& value) {
        if (field == 0) {
          p.tool_name = yaml_buffered::text(value);
        } else {
          p.arguments_json_substring = yaml_buffered::optional_text(value);
        }
      },
      identify_tool_call_pattern_field);
  return p;
}

AgentEventPattern buffered_agent_event_pattern(const YamlValue& v) {
  static constexpr YamlField kFields[] = {{"event_type", true}};
  AgentEventPattern p;
  yaml_buffered::record(v, "struct AgentEventPattern", kFields,
                        [&](size_t, const YamlValue& value) { p.event_type = yaml_buffered::text(value); });
  return p;
}

// The fields of an assertion come from its buffered mapping; their errors
// are placed at the enclosing `assertions` list.
Assertion read_assertion(YamlCursor& c) {
  YamlTaggedNode node = c.read_tagged("Assertion", kAssertionTags);
  switch (node.variant) {
    case 0: {
      static constexpr YamlField kFields[] = {{"text", true}};
      Assertion::FinalMessageContains a;
      yaml_buffered::variant(node, "struct variant Assertion::FinalMessageContains", kFields,
                             [&](size_t, const YamlValue& v) { a.text = yaml_buffered::text(v); });
      return {a};
    }
    case 1: {
      static constexpr YamlField kFields[] = {{"pattern", true}};
      Assertion::FinalMessageRegex a;
      yaml_buffered::variant(node, "struct variant Assertion::FinalMessageRegex", kFields,
                             [&](size_t, const YamlValue& v) { a.pattern = yaml_buffered::text(v); });
      return {a};
    }
    case 2: {
      static constexpr YamlField kFields[] = {{"tool_name", true}, {"expected", true}};
      Assertion::ToolInvocationCount a;
      yaml_buffered::variant(node, "struct variant Assertion::ToolInvocationCount", kFields,
                             [&](size_t field, const YamlValue& v) {
                               if (field == 0) {
                                 a.tool_name = yaml_buffered::text(v);
                               } else {
                                 a.expected = yaml_buffered::u64(v);
                               }
                             });
      return {a};
    }
    case 3: {
      static constexpr YamlField kFields[] = {{"expected", true}};
      Assertion::AgentEventSequence a;
      yaml_buffered::variant(node, "struct variant Assertion::AgentEventSequence", kFields,
                             [&](size_t, const YamlValue& v) {
                               yaml_buffered::list(v, [&](const YamlValue& item) {
                                 a.expected.push_back(buffered_agent_event_pattern(item));
                               });
                             });
      return {a};
    }
    default: {
      static constexpr YamlField kFields[] = {{"expected", true}};
      Assertion::ToolCallSequence a;
      yaml_buffered::variant(node, "struct variant Assertion::ToolCallSequence", kFields,
                             [&](size_t, const YamlValue& v) {
                               yaml_buffered::list(v, [&](const YamlValue& item) {
                                 a.expected.push_back(buffered_tool_call_pattern(item));
                               });
                             });
      return {a};
    }
  }
}

std::string shown(const std::filesystem::path& p) { return lossy_utf8(p.native()); }

}  // namespace

std::optional<size_t> identify_eval_case_field(std::string_view key) { return index_in(kEvalCaseFields, key); }

std::optional<size_t> identify_tool_call_pattern_field(std::string_view key) {
  return index_in(kToolCallPatternFields, key);
}

EvalCase parse_eval_case_yaml(std::string_view text) {
  return read_yaml_document(text, [](YamlCursor& c) {
    static constexpr YamlField kFields[] = {
        {"id", true}, {"input_messages", true}, {"mock_script", false}, {"assertions", true}, {"tags", false}};
    EvalCase ec;
    c.read_record(
        "struct EvalCase", kFields,
        [&](size_t field, YamlCursor& v) {
          switch (field) {
            case 0: ec.id = v.read_text(); break;
            case 1: v.read_list([&](YamlCursor& item) { ec.input_messages.push_back(read_message(item)); }); break;
            case 2: ec.mock_script = read_mock_script(v); break;
            case 3: v.read_list([&](YamlCursor& item) { ec.assertions.push_back(read_assertion(item)); }); break;
            case 4: v.read_list([&](YamlCursor& item) { ec.tags.push_back(item.read_text()); }); break;
          }
        },
        identify_eval_case_field);
    return ec;
  });
}

// ---------------------------------------------------------------------------
// EvalLoadError

EvalLoadError::EvalLoadError(Kind kind, std::filesystem::path path, std::string display, std::exception_ptr cause)
    : Error(std::move(display), std::move(cause)), kind_(kind), path_(std::move(path)) {}

EvalLoadError EvalLoadError::io(std::filesystem::path path, std::error_code source) {
  // The operating system's text and its number, as the system reports it elsewhere.
  std::string display = fmt::format("io error reading {}: {} (os error {})", shown(path), source.message(), source.value());
  EvalLoadError e(Kind::Io, std::move(path), std::move(display), std::make_exception_ptr(std::system_error(source)));
  e.io_error_ = source;
  return e;
}

EvalLoadError EvalLoadError::io(std::filesystem::path path, std::string source) {
  std::string display = fmt::format("io error reading {}: {}", shown(path), source);
  EvalLoadError e(Kind::Io, std::move(path), std::move(display), std::make_exception_ptr(Error(source)));
  e.io_message_ = std::move(source);
  return e;
}

EvalLoadError EvalLoadError::yaml(std::filesystem::path path, SpecReadError source) {
  std::string display = fmt::format("yaml parse error in {}: {}", shown(path), source.what());
  EvalLoadError e(Kind::Yaml, std::move(path), std::move(display), std::make_exception_ptr(source));
  e.yaml_error_ = std::move(source);
  return e;
}

EvalLoadError EvalLoadError::empty_dir(std::filesystem::path path) {
  std::string display = fmt::format("no .eval.yaml files found under {}", shown(path));
  return EvalLoadError(Kind::EmptyDir, std::move(path), std::move(display), nullptr);
}

Diag EvalLoadError::diagnostic() const {
  Diag path = Diag::text(shown(path_));
  switch (kind_) {
    case Kind::Io: {
      Diag source = io_message_.empty()
                        ? Diag::record("Os", {{"code", Diag::integer(io_error_.value())},
                                              {"message", Diag::text(io_error_.message())}})
                        : Diag::tuple("InvalidData", {Diag::text(io_message_)});
      return Diag::record("Io", {{"path", path}, {"source", source}});
    }
    case Kind::Yaml: return Diag::record("Yaml", {{"path", path}, {"source", yaml_error_->diagnostic()}});
    case Kind::EmptyDir: return Diag::record("EmptyDir", {{"path", path}});
  }
  return Diag::tuple("EvalLoadError");
}

}  // namespace kestrune::types
