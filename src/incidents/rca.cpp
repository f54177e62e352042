/*
 * Reads a model's root-cause reply into an RcaDraft, scores its confidence, and builds the analyst
 * and executor prompts. parse_rca_draft trims the reply and tries it whole; if that fails, it
 * retries on the span from the first '{' to the last '}'. read_contract parses the JSON and maps
 * it strictly onto the draft, where every field must be present and every leaf must be a string;
 * the first problem comes back as text instead of an exception. analyst_prompt includes the alert
 * payload cut to a byte limit, and executor_prompt includes the approved RCA and its action items
 * as JSON.
 */
#include "incidents/rca.h"

#include <fmt/format.h>

#include <utility>

#include "types/ids.h"
#include "types/utf8.h"

namespace kestrune::incidents {

namespace {

using types::Json;

// A contract violation found while reading a parsed value.
struct ContractError {
  // Thrown by the readers below and caught only in read_contract, which returns its message.
  std::string message;
};

std::string contract_text(const Json& v) {
  // Numbers, booleans and null are refused; only a JSON string is accepted as text.
  if (!v.is_string()) throw ContractError{types::invalid_type_message(v, "a string")};
  return v.get<std::string>();
}

// Walks an object's members in document order, handing the known ones to
// `read`, then reports the first missing key in declaration order.
template <size_t N, typename F>
void read_contract_object(const Json& v, std::string_view record, const std::array<std::string_view, N>& keys,
                          F&& read) {
  // The message names the expected record, as in "struct RcaDraft", so a nested failure shows
  // which level had the wrong type.
  if (!v.is_object()) throw ContractError{types::invalid_type_message(v, fmt::format("struct {}", record))};
  std::array<bool, N> seen{};
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (size_t k = 0; k < N; ++k) {
      if (it.key() == keys[k]) {
        // `read` may throw, so a mistyped member is reported before any missing field; keys not in
        // the list are ignored.
        read(k, it.value());
        seen[k] = true;
      }
    }
  }
  for (size_t k = 0; k < N; ++k) {
    if (!seen[k]) throw ContractError{fmt::format("missing field `{}`", keys[k])};
  }
}

// Elements are read in order and the first bad one stops the whole list with its error.
template <typename F>
void read_contract_list(const Json& v, F&& element) {
  if (!v.is_array()) throw ContractError{types::invalid_type_message(v, "a sequence")};
  for (const Json& e : v) element(e);
}

RcaDraft draft_from_json(const Json& v) {
  // The case numbers in the switch below are positions in this array; reordering one without the
  // other assigns members to the wrong fields.
  static constexpr std::array<std::string_view, 7> kKeys = {"summary",      "impact",     "root_cause",   "timeline",
                                                            "action_items", "confidence", "evidence_refs"};
  RcaDraft d;
  read_contract_object(v, "RcaDraft", kKeys, [&](size_t k, const Json& m) {
    switch (k) {
      case 0:
        d.summary = contract_text(m);
        break;
      case 1:
        d.impact = contract_text(m);
        break;
      case 2:
        d.root_cause = contract_text(m);
        break;
      case 3:
        // Lists are cleared before filling, so each draft holds only the entries from this reply.
        d.timeline.clear();
        read_contract_list(m, [&](const Json& e) {
          static constexpr std::array<std::string_view, 2> kEntry = {"time", "event"};
          TimelineEntry t;
          read_contract_object(e, "TimelineEntry", kEntry,
                               [&](size_t i, const Json& f) { (i == 0 ? t.time : t.event) = contract_text(f); });
          d.timeline.push_back(std::move(t));
        });
        break;
      case 4:
        d.action_items.clear();
        read_contract_list(m, [&](const Json& e) {
          static constexpr std::array<std::string_view, 3> kItem = {"assignee", "action", "priority"};
          ActionItem a;
          read_contract_object(e, "ActionItem", kItem, [&](size_t i, const Json& f) {
            (i == 0 ? a.assignee : i == 1 ? a.action : a.priority) = contract_text(f);
          });
          d.action_items.push_back(std::move(a));
        });
        break;
      case 5:
        d.confidence = contract_text(m);
        break;
      case 6:
        d.evidence_refs.clear();
        read_contract_list(m, [&](const Json& e) { d.evidence_refs.push_back(contract_text(e)); });
        break;
    }
  });
  return d;
}

// The draft in `text`, or the first problem's description.
std::variant<RcaDraft, std::string> read_contract(std::string_view text) {
  Json value;
  try {
    // A syntax error returns the parser's message text instead of propagating.
    value = types::parse_json(text);
  } catch (const types::JsonError& e) {
    return std::string(e.what());
  }
  try {
    return draft_from_json(value);
  } catch (const ContractError& e) {
    return e.message;
  }
}

}  // namespace

std::variant<RcaDraft, std::string> parse_rca_draft(std::string_view text) {
  std::string_view t = types::trim_unicode_white_space(text);
  // A reply that is already one valid object is accepted without any slicing.
  if (auto whole = read_contract(t); std::holds_alternative<RcaDraft>(whole)) return whole;
  // For `Here: {"summary":…} done` the whole parse fails, and the span from '{' to the final '}'
  // is parsed instead; only the second attempt's error is returned.
  size_t s = t.find('{');
  size_t e = t.rfind('}');
  // "} {" has its last '}' before its first '{', so it counts as having no object.
  if (s == std::string_view::npos || e == std::string_view::npos || e < s) {
    return std::string("reply contains no JSON object");
  }
  return read_contract(t.substr(s, e - s + 1));
}

// Comparison is after trimming and ASCII lower-casing, so " High " scores 0.9; empty or unknown
// words score 0.5.
double confidence_score(std::string_view text) {
  std::string t(types::trim_unicode_white_space(text));
  if (t.empty()) return 0.5;
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t == "low") return 0.3;
  if (t == "medium") return 0.6;
  if (t == "high") return 0.9;
  return 0.5;
}

Json action_items_to_json(const std::vector<ActionItem>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    Json o = Json::object();
    o["assignee"] = item.assignee;
    o["action"] = item.action;
    o["priority"] = item.priority;
    out.push_back(std::move(o));
  }
  return out;
}

std::string analyst_prompt(const Incident& incident) {
  std::string payload = types::to_json_text(incident.raw_payload);
  std::string marker;
  // The payload is limited in bytes; when the byte at the limit is a UTF-8 continuation byte, the
  // cut moves back to that sequence's lead byte and removes it too, so no partial character
  // remains.
  if (payload.size() > kPromptPayloadLimit) {
    size_t cut = kPromptPayloadLimit;
    while (cut > 0 && (static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80) --cut;
    payload.resize(cut);
    marker = "\n[payload truncated]";
  }
  // Doubled braces are fmt escapes for the literal braces of the JSON template; the arguments
  // follow the placeholder order, and the marker goes straight after the payload.
  return fmt::format(
      "You are the incident Analyst. Investigate the incident below using your read-only tools and produce a "
      "root-cause analysis. You cannot and must not mutate anything in this phase.\n"
      "\n"
      "Incident:\n"
      "- id: {}\n"
      "- source: {} ({})\n"
      "- title: {}\n"
      "- severity: {}\n"
      "- project: {}\n"
      "- environment: {}\n"
      "- occurred_at: {}\n"
      "\n"
      "Raw alert payload:\n"
      "{}{}\n"
      "\n"
      "Reply with ONLY one JSON object \xE2\x80\x94 no prose before or after, no markdown fences \xE2\x80\x94 with "
      "exactly these fields:\n"
      "{{\n"
      "\"summary\": \"one-paragraph incident summary\",\n"
      "\"impact\": \"who/what was affected and for how long\",\n"
      "\"root_cause\": \"the underlying cause\",\n"
      "\"timeline\": [{{\"time\": \"ISO-8601\", \"event\": \"what happened\"}}],\n"
      "\"action_items\": [{{\"assignee\": \"who\", \"action\": \"what to do\", \"priority\": \"P0|P1|P2\"}}],\n"
      "\"confidence\": \"high|medium|low\",\n"
      "\"evidence_refs\": [\"commit:..., log:..., etc.\"]\n"
      "}}",
      types::uuid_to_string(incident.id), incident.source, incident.external_id, incident.title,
      display_name(incident.severity), incident.project, incident.environment.value_or("unknown"),
      human_utc(incident.occurred_at), payload, marker);
}

std::string executor_prompt(const Incident& incident, const IncidentRca& rca) {
  // `{:.2f}` prints the confidence with two decimals, so 0.9 appears as "0.90"; the action items
  // are included as JSON text.
  return fmt::format(
      "You are the incident Executor. The owner has APPROVED repairing the incident below according to the "
      "root-cause analysis. Apply the action items using your tools.\n"
      "\n"
      "Incident:\n"
      "- id: {}\n"
      "- title: {}\n"
      "- severity: {}\n"
      "- project: {}\n"
      "- environment: {}\n"
      "\n"
      "Approved RCA (confidence {:.2f}):\n"
      "- summary: {}\n"
      "- root cause: {}\n"
      "\n"
      "Action items:\n"
      "{}\n"
      "\n"
      "Safety contract:\n"
      "1. BEFORE any mutation, create a workspace checkpoint with the checkpoint tool (when available) so the "
      "change can be rolled back.\n"
      "2. Apply only what the action items require \xE2\x80\x94 no opportunistic changes.\n"
      "3. Finish with a plain-text report of exactly what was done and how to verify it.",
      types::uuid_to_string(incident.id), incident.title, display_name(incident.severity), incident.project,
      incident.environment.value_or("unknown"), rca.confidence, rca.summary, rca.root_cause,
      types::to_json_text(rca.action_items));
}

}  // namespace kestrune::incidents
