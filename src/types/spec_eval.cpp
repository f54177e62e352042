/*
 * Reads an evaluation case from YAML text and builds the load error reported for a suite of cases.
 * parse_eval_case_yaml parses the text up to any syntax error, then walks it with a YamlCursor
 * through read_eval_case, which descends into messages, the mock script and assertions. Each
 * assertion is first buffered as a tagged node, and its fields are then matched by name or by
 * position against a field table for its kind. Reader errors are re-placed: the syntax error wins
 * when the reader failed in events past the last complete one, and a position at the very start is
 * dropped. EvalLoadError wraps IO, YAML and empty-directory failures with a display text and a
 * structured diagnostic.
 */
#include "types/spec_eval.h"

#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "types/utf8.h"

namespace kestrune::types {

namespace {

// Kept in the same order as kFields in read_eval_case, because identify_eval_case_field returns
// positions in this list and read_record is given that lookup there.
constexpr std::string_view kEvalCaseFields[] = {"id", "input_messages", "mock_script", "assertions", "tags"};
// Order matches the field indices read_call_patterns writes: tool_name 0, arguments_json_substring
// 1.
constexpr std::string_view kToolCallPatternFields[] = {"tool_name", "arguments_json_substring"};
// A tag's position here is the variant number read_assertion switches on, so case 0 is
// final_message_contains and the default branch handles tool_call_sequence.
constexpr std::string_view kAssertionTags[] = {"final_message_contains", "final_message_regex",
                                               "tool_invocation_count", "agent_event_sequence",
                                               "tool_call_sequence"};

// Linear search returning the first position whose name equals key exactly; "mock_script" in
// kEvalCaseFields gives 2, while an unknown or differently cased key gives nullopt.
std::optional<size_t> index_in(std::span<const std::string_view> names, std::string_view key) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return std::nullopt;
}

// Built once on first use from the four roles in kAllRoles order, so the index read_name returns
// maps straight back to kAllRoles in read_message.
const std::array<std::string_view, 4>& role_names() {
  static const std::array<std::string_view, 4> names{to_string(kAllRoles[0]), to_string(kAllRoles[1]),
                                                     to_string(kAllRoles[2]), to_string(kAllRoles[3])};
  return names;
}

// All three fields are required; the field index picks the target, 0 id, 1 name and anything else
// arguments_json, which is stored as the text written.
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
          // Each item is read as a full ToolCallSpec first, so its fields and their requirements
          // are the same as in a mock turn's tool calls.
          m.tool_calls.push_back(ToolCall{std::move(spec.id), std::move(spec.name), std::move(spec.arguments_json)});
        });
        break;
      case 3: m.tool_call_id = v.read_optional_text(); break;
    }
  });
  return m;
}

// Both fields are optional, so an empty mapping gives a turn with empty text and no calls.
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
  // When read_none reports a null value, the result is nullopt, the same as leaving mock_script
  // out; otherwise a record with the required turns list is expected.
  if (c.read_none()) return std::nullopt;
  static constexpr YamlField kFields[] = {{"turns", true}};
  MockScript script;
  c.read_record("struct MockScript", kFields, [&](size_t, YamlCursor& v) {
    v.read_list([&](YamlCursor& item) { script.turns.push_back(read_turn(item)); });
  });
  return script;
}

// ---------------------------------------------------------------------------
// Assertions. An item is first buffered whole with every scalar typed by its
// written form (YamlCursor::read_tagged_typed); the kind's fields are then
// matched against the rest, each field demanding its own type. Failures of
// that second stage carry no position of their own: the `assertions` list
// that is being read places them.

[[noreturn]] void fail_field(std::string message) {
  throw SpecReadError(SpecReadError::Kind::Data, std::move(message));
}

[[noreturn]] void fail_found(const YamlValue& found, std::string_view expected) {
  fail_field(fmt::format("invalid type: {}, expected {}", describe_yaml_value(found), expected));
}

// Singular only for one: 1 gives "1 element", 2 gives "2 elements".
std::string element_count(size_t n) { return n == 1 ? "1 element" : fmt::format("{} elements", n); }

using FieldReader = std::function<void(size_t, const YamlValue&)>;

// A rest-mapping: string keys name fields (others are ignored with their
// values), non-negative integers name fields by position (beyond the last:
// ignored), any other key fails.
void match_named(const YamlValue::Mapping& entries, std::span<const YamlField> fields, const FieldReader& read) {
  // Marks which fields were set, so a second key naming the same field fails even when one key is
  // a name and the other a position, as in {text: a, 0: b} for FinalMessageContains.
  std::vector<bool> seen(fields.size());
  for (const auto& [key, value] : entries) {
    // fields.size() stands for "no field"; a key left at it is skipped together with its value.
    size_t index = fields.size();
    if (key.kind() == YamlValue::Kind::String) {
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key.as_string()) index = i;
      }
    } else if (key.kind() == YamlValue::Kind::UInt) {
      // A position past the last field, such as 5 for a two-field kind, is ignored like an unknown
      // name.
      if (key.as_uint() < fields.size()) index = static_cast<size_t>(key.as_uint());
    } else {
      fail_found(key, "field identifier");
    }
    if (index == fields.size()) continue;
    if (seen[index]) fail_field(duplicate_field_message(fields[index].name));
    seen[index] = true;
    read(index, value);
  }
  // Required fields are checked only after all keys, so a duplicate is reported before a missing
  // field.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) fail_field(missing_field_message(fields[i].name));
  }
}

// A rest-sequence, fields taken by position. Fewer items than the required
// fields fail naming `record`; more items than fields fail naming the count.
void match_positional(const std::vector<YamlValue>& items, std::span<const YamlField> fields, std::string_view record,
                      const FieldReader& read) {
  // Only required fields set the lower bound, while the total sets the upper: for ToolCallPattern
  // (one of two required), 1 or 2 items fit, 0 fails with "invalid length 0, expected struct
  // ToolCallPattern with 2 elements" and 3 fails with "invalid length 3, expected 2 elements in
  // sequence".
  size_t required = 0;
  for (const auto& f : fields) required += f.required ? 1 : 0;
  if (items.size() < required) {
    fail_field(fmt::format("invalid length {}, expected {} with {}", items.size(), record,
                           element_count(fields.size())));
  }
  if (items.size() > fields.size()) {
    fail_field(fmt::format("invalid length {}, expected {} in sequence", items.size(), element_count(fields.size())));
  }
  // Items are handed over by position, so a short sequence leaves the trailing fields unset; in
  // these tables the optional fields come last.
  for (size_t i = 0; i < items.size(); ++i) read(i, items[i]);
}

std::string field_text(const YamlValue& v) {
  // Only the String kind passes; a plain 12 or true was typed as a number or a bool while
  // buffering and fails here.
  if (v.kind() != YamlValue::Kind::String) fail_found(v, "a string");
  return v.as_string();
}

// Accepts any non-negative integer, UInt as is and Int when >= 0; -1 fails with "invalid value:
// integer `-1`, expected usize", and any other kind fails with an invalid-type message.
uint64_t field_count(const YamlValue& v) {
  if (v.kind() == YamlValue::Kind::UInt) return v.as_uint();
  if (v.kind() == YamlValue::Kind::Int) {
    if (v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
    fail_field(fmt::format("invalid value: integer `{}`, expected usize", v.as_int()));
  }
  fail_found(v, "usize");
}

// A pattern record: a mapping by field names or a sequence by position.
void read_pattern(const YamlValue& v, std::string_view record, std::span<const YamlField> fields,
                  const FieldReader& read) {
  // Any kind other than mapping or sequence fails, naming record as the expected type.
  if (v.kind() == YamlValue::Kind::Mapping) {
    match_named(v.as_mapping(), fields, read);
  } else if (v.kind() == YamlValue::Kind::Sequence) {
    match_positional(v.as_sequence(), fields, record, read);
  } else {
    fail_found(v, record);
  }
}

template <typename Pattern>
std::vector<Pattern> read_patterns(const YamlValue& v, std::string_view record, std::span<const YamlField> fields,
                                   void (*set)(Pattern&, size_t, const YamlValue&)) {
  // The value itself must be a sequence; each of its items may separately be a mapping or a
  // positional sequence.
  if (v.kind() != YamlValue::Kind::Sequence) fail_found(v, "a sequence");
  std::vector<Pattern> out;
  for (const auto& item : v.as_sequence()) {
    Pattern p;
    // The field index is forwarded to set, which writes the value into the pattern being built for
    // this item.
    read_pattern(item, record, fields, [&](size_t field, const YamlValue& value) { set(p, field, value); });
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<AgentEventPattern> read_event_patterns(const YamlValue& v) {
  static constexpr YamlField kFields[] = {{"event_type", true}};
  return read_patterns<AgentEventPattern>(v, "struct AgentEventPattern", kFields,
                                          [](AgentEventPattern& p, size_t, const YamlValue& value) {
                                            p.event_type = field_text(value);
                                          });
}

std::vector<ToolCallPattern> read_call_patterns(const YamlValue& v) {
  static constexpr YamlField kFields[] = {{"tool_name", true}, {"arguments_json_substring", false}};
  // Field 0 is tool_name; field 1, arguments_json_substring, stays empty when left out.
  return read_patterns<ToolCallPattern>(v, "struct ToolCallPattern", kFields,
                                        [](ToolCallPattern& p, size_t field, const YamlValue& value) {
                                          (field == 0 ? p.tool_name : p.arguments_json_substring) = field_text(value);
                                        });
}

void match_variant(const YamlTaggedNode& node, std::string_view variant, std::span<const YamlField> fields,
                   const FieldReader& read) {
  // A positional node puts the variant's name into length errors, such as "struct variant
  // Assertion::ToolInvocationCount with 2 elements" for a one-item sequence.
  if (node.positional) {
    match_positional(node.items, fields, fmt::format("struct variant Assertion::{}", variant), read);
  } else {
    match_named(node.entries, fields, read);
  }
}

Assertion read_assertion(YamlCursor& c) {
  // Buffers the whole item with its scalars typed; variant is the index of the item's tag in
  // kAssertionTags.
  YamlTaggedNode node = c.read_tagged_typed("Assertion", kAssertionTags);
  switch (node.variant) {
    case 0: {
      static constexpr YamlField kFields[] = {{"text", true}};
      Assertion::FinalMessageContains a;
      match_variant(node, "FinalMessageContains", kFields, [&](size_t, const YamlValue& v) { a.text = field_text(v); });
      return {a};
    }
    case 1: {
      static constexpr YamlField kFields[] = {{"pattern", true}};
      Assertion::FinalMessageRegex a;
      match_variant(node, "FinalMessageRegex", kFields, [&](size_t, const YamlValue& v) { a.pattern = field_text(v); });
      return {a};
    }
    case 2: {
      static constexpr YamlField kFields[] = {{"tool_name", true}, {"expected", true}};
      Assertion::ToolInvocationCount a;
      match_variant(node, "ToolInvocationCount", kFields, [&](size_t field, const YamlValue& v) {
        if (field == 0) {
          a.tool_name = field_text(v);
        } else {
          // expected goes through field_count, so a negative or non-integer count fails here.
          a.expected = field_count(v);
        }
      });
      return {a};
    }
    case 3: {
      static constexpr YamlField kFields[] = {{"expected", true}};
      Assertion::AgentEventSequence a;
      match_variant(node, "AgentEventSequence", kFields,
                    [&](size_t, const YamlValue& v) { a.expected = read_event_patterns(v); });
      return {a};
    }
    // Reached for variant 4, tool_call_sequence, the last tag in kAssertionTags.
    default: {
      static constexpr YamlField kFields[] = {{"expected", true}};
      Assertion::ToolCallSequence a;
      match_variant(node, "ToolCallSequence", kFields,
                    [&](size_t, const YamlValue& v) { a.expected = read_call_patterns(v); });
      return {a};
    }
  }
}

EvalCase read_eval_case(YamlCursor& c) {
  // Same order as kEvalCaseFields, so positions from identify_eval_case_field line up with this
  // table and with the switch below.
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
}

// A fault at the very start of the text is shown without a position; the
// nesting limit is shown with its position and no path.
SpecReadError without_origin(const SpecReadError& e) {
  // Checked first, so the nesting-limit error keeps its mark even when that mark is 1:1.
  if (e.kind() == SpecReadError::Kind::RecursionLimit) return SpecReadError(e.kind(), e.message(), e.mark());
  if (e.mark() != YamlMark{1, 1}) return e;
  // An error at 1:1 gets an empty mark in place of its position but keeps its path.
  return SpecReadError(e.kind(), e.message(), YamlMark{}, e.path());
}

}  // namespace

std::optional<size_t> identify_eval_case_field(std::string_view key) { return index_in(kEvalCaseFields, key); }

std::optional<size_t> identify_tool_call_pattern_field(std::string_view key) {
  return index_in(kToolCallPatternFields, key);
}

EvalCase parse_eval_case_yaml(std::string_view text) {
  // Keeps the events read before the first syntax error, so the reader can still run and report
  // data faults that come before the break.
  YamlDocument doc = YamlDocument::parse_until_error(text);
  if (!doc.has_document()) {
    if (doc.syntax_error()) throw *doc.syntax_error();
    // With neither a document nor a syntax error, the text ended before any value.
    throw SpecReadError(SpecReadError::Kind::Data, "EOF while parsing a value");
  }
  YamlCursor cursor(doc);
  // A case's "missing field" and "duplicate field" both name the record's
  // mapping, so both are placed there.
  cursor.place_duplicate_fields_at_record();
  EvalCase ec;
  try {
    ec = read_eval_case(cursor);
  } catch (const SpecReadError& e) {
    // A fault met before the text broke off is the reader's; one met in
    // what only closes the broken text is the syntax error's.
    if (doc.syntax_error() && cursor.position() >= doc.complete_events()) throw *doc.syntax_error();
    throw without_origin(e);
  }
  // A syntax error after a fully read case still fails, and it takes precedence over the
  // multiple-document check below.
  if (doc.syntax_error()) throw *doc.syntax_error();
  if (doc.has_second_document()) {
    throw SpecReadError(SpecReadError::Kind::MultipleDocuments,
                        "deserializing from YAML containing more than one document is not supported");
  }
  return ec;
}

// ---------------------------------------------------------------------------
// EvalLoadError

EvalLoadError::EvalLoadError(Kind kind, std::filesystem::path path, std::string display, std::exception_ptr cause)
    : Error(std::move(display), std::move(cause)), kind_(kind), path_(std::move(path)) {}

// Only io_error_ is set, so io_message_ stays empty and diagnostic() picks the Os form with this
// code and message.
EvalLoadError EvalLoadError::io(std::filesystem::path path, std::error_code source) {
  // The operating system's text and its number, as the system reports it elsewhere.
  std::string display = fmt::format("io error reading {}: {} (os error {})", path_text(path), source.message(), source.value());
  EvalLoadError e(Kind::Io, std::move(path), std::move(display), nullptr);
  e.io_error_ = source;
  return e;
}

// Fills io_message_ and leaves io_error_ at its default, so diagnostic() shows the InvalidData
// form with this text.
EvalLoadError EvalLoadError::io(std::filesystem::path path, std::string source) {
  std::string display = fmt::format("io error reading {}: {}", path_text(path), source);
  EvalLoadError e(Kind::Io, std::move(path), std::move(display), nullptr);
  e.io_message_ = std::move(source);
  return e;
}

// The reader's error text is folded into the display, and the error itself is kept in yaml_error_
// so diagnostic() can nest its structured form.
EvalLoadError EvalLoadError::yaml(std::filesystem::path path, SpecReadError source) {
  std::string display = fmt::format("yaml parse error in {}: {}", path_text(path), source.what());
  EvalLoadError e(Kind::Yaml, std::move(path), std::move(display), nullptr);
  e.yaml_error_ = std::move(source);
  return e;
}

EvalLoadError EvalLoadError::empty_dir(std::filesystem::path path) {
  std::string display = fmt::format("no .eval.yaml files found under {}", path_text(path));
  return EvalLoadError(Kind::EmptyDir, std::move(path), std::move(display), nullptr);
}

// Builds the structured form by kind; the final tuple is reached only when kind_ holds none of the
// three enumerators.
Diag EvalLoadError::diagnostic() const {
  Diag path = Diag::text(path_text(path_));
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
