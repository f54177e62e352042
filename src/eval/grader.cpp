#include "eval/grader.h"

#include <cstdint>

#include <re2/re2.h>

#include "types/icu.h"
#include "types/utf8.h"

namespace kestrune::eval {

namespace {

using types::Assertion;

void append_hex_escape(std::string& out, uint32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  for (int shift = 28; shift >= 0; shift -= 4) {
    unsigned digit = (cp >> shift) & 0xF;
    // The shift == 0 test forces the last digit, so a zero value still prints one digit; NUL
    // itself never reaches here because quoted_form writes it as \0.
    if (digit != 0 || started || shift == 0) {
      out += kHex[digit];
      started = true;
    }
  }
  out += '}';
}

// Escaped are every control character, every mark that extends the previous grapheme, and
// everything ICU does not call printable, except the plain space, which stays as it is.
bool needs_hex_escape(uint32_t cp) {
  auto c = static_cast<UChar32>(cp);
  const auto& icu = types::icu_library();
  if (icu.is_cntrl(c)) return true;
  if (icu.has_binary_property(c, UCHAR_GRAPHEME_EXTEND)) return true;
  return cp != ' ' && !icu.is_print(c);
}

// The final assistant text: the content of the last assistant message.
const std::string* final_assistant_text(std::span<const types::Message> transcript) {
  // Scanning from the end finds the last assistant message; messages of other roles after it are
  // ignored.
  for (auto it = transcript.rbegin(); it != transcript.rend(); ++it) {
    if (it->role == types::Role::Assistant) return &it->content;
  }
  return nullptr;
}

// Number writer for arguments_text: only the plus sign of an exponent is dropped, so "1e+21"
// becomes "1e21"; any other text from format_f64 is kept unchanged.
void write_float(std::string& out, double v) {
  std::string text = types::format_f64(v);
  if (auto e = text.find("e+"); e != std::string::npos) text.erase(e + 1, 1);
  out += text;
}

std::optional<std::string> check(const Assertion::FinalMessageContains& a, std::span<const agent::AgentEvent>,
                                 std::span<const types::Message> transcript) {
  const std::string* text = final_assistant_text(transcript);
  // With no assistant message the assertion fails with its own reason instead of matching against
  // an empty text.
  if (text == nullptr) return "final_message_contains: no assistant message in transcript";
  if (text->find(a.text) != std::string::npos) return std::nullopt;
  return "final_message_contains: expected substring " + quoted_form(a.text) + " in final assistant text " +
         quoted_form(*text);
}

std::optional<std::string> check(const Assertion::FinalMessageRegex& a, std::span<const agent::AgentEvent>,
                                 std::span<const types::Message> transcript) {
  // Error logging is off, so a bad pattern shows up only in the reason. The pattern is compiled
  // and checked before the transcript is looked at, so an invalid pattern is reported even when
  // there is no assistant message.
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(a.pattern, options);
  if (!re.ok()) return "final_message_regex: invalid regex " + quoted_form(a.pattern) + ": " + re.error();
  const std::string* text = final_assistant_text(transcript);
  if (text == nullptr) return "final_message_regex: no assistant message in transcript";
  // PartialMatch succeeds when the pattern matches anywhere in the text; a whole-text match needs
  // anchors in the pattern.
  if (RE2::PartialMatch(*text, re)) return std::nullopt;
  return "final_message_regex: pattern " + quoted_form(a.pattern) + " did not match final assistant text " +
         quoted_form(*text);
}

std::optional<std::string> check(const Assertion::ToolInvocationCount& a, std::span<const agent::AgentEvent> events,
                                 std::span<const types::Message>) {
  // Only ToolCallStarted events whose name is exactly the assertion's count. The count must be
  // equal, so too many calls fail as well as too few, and an expected 0 passes only when the tool
  // never started.
  uint64_t count = 0;
  for (const auto& event : events) {
    if (const auto* started = event.get_if<agent::AgentEvent::ToolCallStarted>();
        started != nullptr && started->name == a.tool_name) {
      ++count;
    }
  }
  if (count == a.expected) return std::nullopt;
  return "tool_invocation_count: tool " + quoted_form(a.tool_name) + " expected=" + std::to_string(a.expected) +
         " actual=" + std::to_string(count);
}

std::optional<std::string> check(const Assertion::AgentEventSequence& a, std::span<const agent::AgentEvent> events,
                                 std::span<const types::Message>) {
  // Subsequence match: each expected event type is looked for in order, and unrelated events in
  // between are skipped. Example: expected [a, c] over events a, b, c matches a first, skips b,
  // then matches c, so m reaches 2 and the check passes.
  size_t m = 0;
  for (const auto& event : events) {
    // The check returns as soon as every pattern has matched, so later events are not examined; an
    // empty expected list passes at the first event or after the loop.
    if (m == a.expected.size()) return std::nullopt;
    if (event.type() == a.expected[m].event_type) ++m;
  }
  if (m == a.expected.size()) return std::nullopt;
  std::vector<std::string> tail;
  for (size_t i = m; i < a.expected.size(); ++i) tail.push_back(a.expected[i].event_type);
  std::vector<std::string> observed;
  observed.reserve(events.size());
  for (const auto& event : events) observed.emplace_back(event.type());
  return "agent_event_sequence: matched " + std::to_string(m) + "/" + std::to_string(a.expected.size()) +
         " patterns; missing tail = " + list_form(tail) + "; observed = " + list_form(observed);
}

std::optional<std::string> check(const Assertion::ToolCallSequence& a, std::span<const agent::AgentEvent> events,
                                 std::span<const types::Message>) {
  // The same subsequence rule, applied to tool starts only. A start advances i when its name
  // equals the next pattern's name and its compact argument text contains the pattern's substring.
  // An empty substring matches any arguments.
  size_t i = 0;
  for (const auto& event : events) {
    if (i == a.expected.size()) return std::nullopt;
    const auto* started = event.get_if<agent::AgentEvent::ToolCallStarted>();
    if (started == nullptr) continue;
    const auto& pattern = a.expected[i];
    if (started->name != pattern.tool_name) continue;
    const std::string& needle = pattern.arguments_json_substring;
    if (needle.empty() || arguments_text(started->arguments).find(needle) != std::string::npos) ++i;
  }
  if (i == a.expected.size()) return std::nullopt;
  // This line is reached only when i < expected.size(), so expected[i] is the first pattern that
  // never matched.
  return "tool_call_sequence: matched " + std::to_string(i) + "/" + std::to_string(a.expected.size()) +
         " patterns; first unmatched = Some(" + quoted_form(a.expected[i].tool_name) + ")";
}

}  // namespace

std::string quoted_form(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp = 0;
    // The text is walked one UTF-8 sequence at a time. A byte that does not start a valid sequence
    // is taken alone and treated as U+FFFD.
    size_t len = types::utf8_decode(text, i, cp);
    if (len == 0) {  // a byte that is not UTF-8: shown as its replacement
      cp = 0xFFFD;
      len = 1;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_hex_escape(cp)) {
          append_hex_escape(out, cp);
        } else if (cp == 0xFFFD && len == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string list_form(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += quoted_form(items[i]);
  }
  out += ']';
  return out;
}

std::string arguments_text(const types::Json& arguments) {
  std::string out;
  types::write_json(out, arguments, &write_float);
  return out;
}

std::optional<std::string> check_assertion(const types::Assertion& assertion,
                                           std::span<const agent::AgentEvent> events,
                                           std::span<const types::Message> transcript) {
  // std::visit calls the check overload for whichever alternative assertion.value holds; each
  // alternative needs a matching overload for this to compile.
  return std::visit([&](const auto& a) { return check(a, events, transcript); }, assertion.value);
}

std::vector<std::string> grade_eval_case(std::span<const types::Assertion> assertions,
                                         std::span<const agent::AgentEvent> events,
                                         std::span<const types::Message> transcript) {
  std::vector<std::string> reasons;
  // Every assertion is checked; a failed one does not stop the later ones.
  for (const auto& assertion : assertions) {
    if (auto reason = check_assertion(assertion, events, transcript)) reasons.push_back(std::move(*reason));
  }
  return reasons;
}

}  // namespace kestrune::eval
