/*
 * Builds a regression evaluation case from a recorded session and renders it as YAML text.
 * build_case_from_session derives an id from the session id and scripts a mock that replays each
 * tool call as its own turn, ending with the final reply. It asserts on the reply's opening words,
 * the count per tool and the order of calls. render_eval_case_yaml walks the case with a small
 * line writer, which writes each string plain, quoted or as a literal block so that it reads back
 * as the same text.
 */
#include "eval/case_from_session.h"

#include <map>

#include "types/icu.h"
#include "types/utf8.h"
#include "types/yaml.h"

namespace kestrune::eval {

namespace {

// Kept: '-', '_', alphabetic code points and the three number categories, as classified by ICU.
bool is_kept_id_char(uint32_t cp) {
  if (cp == '-' || cp == '_') return true;
  auto c = static_cast<UChar32>(cp);
  const auto& icu = types::icu_library();
  if (icu.has_binary_property(c, UCHAR_ALPHABETIC)) return true;
  int8_t type = icu.char_type(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The first `count` words of `text`, split at runs of Unicode white space,
// joined by single blanks.
std::string first_words(std::string_view text, size_t count) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  // Stops once `count` words are found; "  Done. All   tests pass\n" with 6 gives "Done. All tests
  // pass".
  while (i < text.size() && words.size() < count) {
    uint32_t cp = 0;
    size_t len = types::utf8_decode(text, i, cp);
    bool blank = len != 0 && types::is_unicode_white_space(cp);
    // A byte that does not decode is taken as one non-blank byte, so it becomes part of a word.
    if (len == 0) len = 1;
    if (blank) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // Closes a last word that runs to the end of the scanned text.
  if (start != std::string_view::npos && words.size() < count) words.push_back(text.substr(start, i - start));
  std::string out;
  for (auto w : words) {
    if (!out.empty()) out += ' ';
    out.append(w);
  }
  return out;
}

// ---- YAML writing --------------------------------------------------------

bool has_control(std::string_view s, bool allow_newline) {
  for (unsigned char c : s) {
    if (c == '\n' && allow_newline) continue;
    if (c == '\t') continue;
    // C0 controls and DEL count; tab never does, and a line break counts only when allow_newline
    // is false.
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Words another YAML reader (1.1) takes for booleans.
bool is_other_reader_bool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO",
                                                "on", "On", "ON", "off", "Off", "OFF"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool starts_number_like(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') ++i;
  // One sign and one dot may come before the digit, so "-.5", "+3" and "7 dwarves" match and end
  // up quoted.
  return i < s.size() && s[i] >= '0' && s[i] <= '9';
}

// A plain scalar is written only when it reads back as the same text.
bool can_stand_plain(const std::string& s) {
  if (s.empty() || is_other_reader_bool(s) || starts_number_like(s) || has_control(s, false)) return false;
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return false;
  // The text must come back from the YAML reader as a plain string with identical text; any other
  // kind, style, text or a read error means it must be quoted.
  try {
    types::YamlValue v = types::read_yaml_value(s);
    return v.kind() == types::YamlValue::Kind::String && v.style() == types::ScalarStyle::Plain && v.as_string() == s;
  } catch (const types::SpecReadError&) {
    return false;
  }
}

std::string double_quoted(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        // Other controls are written as \xHH escapes; bytes of 0x80 and above pass through
        // unchanged, so UTF-8 text survives.
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    // A single quote is doubled, so it's becomes 'it''s'.
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

// Appends YAML lines to one string. item() sets a one-shot flag, and the next line_start then puts
// "- " in the last two columns of that line's indentation.
class YamlWriter {
 public:
  // `key: <scalar>` at `indent`; `first_prefix` replaces the indentation on
  // a list item's first line.
  void scalar(size_t indent, std::string_view key, const std::string& value) {
    line_start(indent);
    out_ += key;
    out_ += ':';
    value_part(indent, value);
  }
  // "- <scalar>" at `indent`.
  void list_scalar(size_t indent, const std::string& value) {
    // Writes its own "-" and does not use the item flag.
    out_.append(indent, ' ');
    out_ += '-';
    value_part(indent, value);
  }
  void raw(size_t indent, std::string_view key, std::string_view value) {
    line_start(indent);
    out_ += key;
    out_ += ": ";
    out_ += value;
    out_ += '\n';
  }
  void key(size_t indent, std::string_view key) {
    line_start(indent);
    out_ += key;
    out_ += ":\n";
  }
  // The next key starts a list item ("- ") at `indent`.
  void item() { item_ = true; }
  std::string take() { return std::move(out_); }

 private:
  // The value after "key:" or "-", with its line break.
  void value_part(size_t indent, const std::string& value) {
    // A literal block is used only when the value has a line break, is not only line breaks, and
    // holds no other control byte; "\n\n" therefore falls through to double quotes.
    if (value.find('\n') != std::string::npos && value.find_first_not_of('\n') != std::string::npos &&
        !has_control(value, true)) {
      literal(indent + 2, value);
      return;
    }
    out_ += ' ';
    // Plain form is tried first; control bytes need double-quote escapes, and anything else is
    // single-quoted.
    if (can_stand_plain(value)) {
      out_ += value;
    } else if (has_control(value, false)) {
      out_ += double_quoted(value);
    } else {
      out_ += single_quoted(value);
    }
    out_ += '\n';
  }
  void line_start(size_t indent) {
    if (item_) {
      // Callers pass an indent of at least 2 after item(); an indent of 4 gives "  - ".
      out_.append(indent - 2, ' ');
      out_ += "- ";
      item_ = false;
    } else {
      out_.append(indent, ' ');
    }
  }
  void literal(size_t indent, std::string_view value) {
    size_t trailing = 0;
    while (trailing < value.size() && value[value.size() - 1 - trailing] == '\n') ++trailing;
    std::string_view body = value.substr(0, value.size() - trailing);
    out_ += " |";
    // A first line starting with a space or a line break would mislead a reader inferring the
    // indentation, so it is stated explicitly.
    if (!body.empty() && (body.front() == ' ' || body.front() == '\n')) out_ += "2";
    out_ += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
    out_ += '\n';
    size_t start = 0;
    for (;;) {
      size_t end = body.find('\n', start);
      std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // Empty lines are written without indentation.
      if (!line.empty()) out_.append(indent, ' ');
      out_ += line;
      out_ += '\n';
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    // The first trailing break is the one after the last body line, so only the extra ones remain:
    // "a\nb\n\n" writes "a", "b" and one more empty line.
    for (size_t i = 1; i < trailing; ++i) out_ += '\n';
  }

  std::string out_;
  bool item_ = false;
};

void write_tool_calls(YamlWriter& w, size_t indent, const std::vector<types::ToolCallSpec>& calls) {
  // An empty list of calls is left out entirely, unlike the other lists, which are written as
  // "[]".
  if (calls.empty()) return;
  w.key(indent, "tool_calls");
  for (const auto& call : calls) {
    w.item();
    w.scalar(indent + 2, "id", call.id);
    w.scalar(indent + 2, "name", call.name);
    w.scalar(indent + 2, "arguments_json", call.arguments_json);
  }
}

void write_assertion(YamlWriter& w, const types::Assertion& assertion) {
  using A = types::Assertion;
  // Each assertion is a list item at indent 2 under the top-level "assertions" key.
  w.item();
  std::visit(
      [&](const auto& a) {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, A::FinalMessageContains>) {
          w.raw(2, "kind", "final_message_contains");
          w.scalar(2, "text", a.text);
        } else if constexpr (std::is_same_v<T, A::FinalMessageRegex>) {
          w.raw(2, "kind", "final_message_regex");
          w.scalar(2, "pattern", a.pattern);
        } else if constexpr (std::is_same_v<T, A::ToolInvocationCount>) {
          w.raw(2, "kind", "tool_invocation_count");
          w.scalar(2, "tool_name", a.tool_name);
          // The count is written unquoted, so it reads back as a number.
          w.raw(2, "expected", std::to_string(a.expected));
        } else if constexpr (std::is_same_v<T, A::AgentEventSequence>) {
          w.raw(2, "kind", "agent_event_sequence");
          if (a.expected.empty()) {
            w.raw(2, "expected", "[]");
          } else {
            w.key(2, "expected");
            for (const auto& p : a.expected) {
              w.item();
              w.scalar(4, "event_type", p.event_type);
            }
          }
        } else {
          // Every alternative not matched above is written as tool_call_sequence.
          w.raw(2, "kind", "tool_call_sequence");
          if (a.expected.empty()) {
            w.raw(2, "expected", "[]");
          } else {
            w.key(2, "expected");
            for (const auto& p : a.expected) {
              w.item();
              w.scalar(4, "tool_name", p.tool_name);
              // The builder leaves this empty, and an empty string cannot stand plain, so it is
              // written as ''.
              w.scalar(4, "arguments_json_substring", p.arguments_json_substring);
            }
          }
        }
      },
      assertion.value);
}

}  // namespace

std::string render_eval_case_yaml(const types::EvalCase& c) {
  YamlWriter w;
  w.scalar(0, "id", c.id);
  if (c.input_messages.empty()) {
    w.raw(0, "input_messages", "[]");
  } else {
    w.key(0, "input_messages");
    for (const auto& m : c.input_messages) {
      w.item();
      w.raw(2, "role", types::to_string(m.role));
      w.scalar(2, "content", m.content);
      std::vector<types::ToolCallSpec> calls;
      // Message tool calls are copied into ToolCallSpec form, with their arguments becoming
      // arguments_json.
      for (const auto& call : m.tool_calls) calls.push_back({call.id, call.name, call.arguments});
      write_tool_calls(w, 2, calls);
      if (m.tool_call_id) w.scalar(2, "tool_call_id", *m.tool_call_id);
    }
  }
  if (c.mock_script) {
    w.key(0, "mock_script");
    if (c.mock_script->turns.empty()) {
      w.raw(2, "turns", "[]");
    } else {
      w.key(2, "turns");
      for (const auto& turn : c.mock_script->turns) {
        w.item();
        w.scalar(4, "text", turn.text);
        write_tool_calls(w, 4, turn.tool_calls);
      }
    }
  }
  if (c.assertions.empty()) {
    w.raw(0, "assertions", "[]");
  } else {
    w.key(0, "assertions");
    for (const auto& a : c.assertions) write_assertion(w, a);
  }
  if (c.tags.empty()) {
    w.raw(0, "tags", "[]");
  } else {
    w.key(0, "tags");
    // Tags sit at indent 0, directly under their key: "- regression".
    for (const auto& tag : c.tags) w.list_scalar(0, tag);
  }
  return w.take();
}

std::string case_id_for_session(std::string_view session_id) {
  std::string kept;
  size_t count = 0;
  // Keeps at most 12 code points and skips bytes that do not decode: "sess_8f3a-91c2-77de" gives
  // "from-session-sess_8f3a-91", and an empty id gives "from-session-".
  for (size_t i = 0; i < session_id.size() && count < 12;) {
    uint32_t cp = 0;
    size_t len = types::utf8_decode(session_id, i, cp);
    if (len == 0) {
      ++i;
      continue;
    }
    if (is_kept_id_char(cp)) {
      kept.append(session_id.substr(i, len));
      ++count;
    }
    i += len;
  }
  return "from-session-" + kept;
}

CaseFromSession build_case_from_session(SessionCaseSource source) {
  CaseFromSession out;
  out.case_id = case_id_for_session(source.session_id);
  types::EvalCase& c = out.eval_case;
  c.id = out.case_id;

  types::MockScript script;
  for (size_t i = 0; i < source.tool_calls.size(); ++i) {
    const auto& call = source.tool_calls[i];
    // Each recorded call becomes its own turn with empty text and the ids call-1, call-2, and so
    // on, in order.
    script.turns.push_back({"", {{"call-" + std::to_string(i + 1), call.name, call.arguments_json}}});
  }
  // Without a final reply, the placeholder becomes the last turn and the source of the
  // opening-words assertion.
  std::string final_text = source.final_reply ? *source.final_reply : std::string(kPlaceholderReply);
  script.turns.push_back({final_text, {}});
  c.mock_script = std::move(script);

  std::string opening = first_words(final_text, 6);
  // A reply that is only white space yields no opening words, so no contains-assertion is added.
  if (!opening.empty()) c.assertions.emplace_back(types::Assertion::FinalMessageContains{opening});
  // The map sorts the count assertions by name: calls read, write, read give read 2, then write 1.
  std::map<std::string, uint64_t> counts;  // byte order of names
  for (const auto& call : source.tool_calls) ++counts[call.name];
  for (const auto& [name, n] : counts) c.assertions.emplace_back(types::Assertion::ToolInvocationCount{name, n});
  if (!source.tool_calls.empty()) {
    // The order is checked by tool name only; the argument substrings stay empty.
    types::Assertion::ToolCallSequence seq;
    for (const auto& call : source.tool_calls) {
      types::ToolCallPattern p;
      p.tool_name = call.name;
      seq.expected.push_back(std::move(p));
    }
    c.assertions.emplace_back(std::move(seq));
  }
  // The messages are moved in only after the tool calls have been read from the source.
  c.input_messages = std::move(source.messages);
  c.tags = {"regression", "from-session"};

  out.case_yaml = render_eval_case_yaml(c);
  out.suggested_filename = out.case_id + ".eval.yaml";
  out.tool_invocation_count = source.tool_calls.size();
  return out;
}

}  // namespace kestrune::eval
