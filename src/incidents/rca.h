// The RCA contract the analyst's reply must follow, its reader, and the two
// prompts of the incident pipeline (analyst and executor).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "incidents/records.h"
#include "types/json.h"

namespace kestrune::incidents {

struct TimelineEntry {
  std::string time;
  std::string event;
};

struct ActionItem {
  std::string assignee;
  std::string action;
  std::string priority;
};

// Every key required at every level (null refused), lists may be empty,
// other keys ignored.
struct RcaDraft {
  std::string summary;
  std::string impact;
  std::string root_cause;
  std::vector<TimelineEntry> timeline;
  std::vector<ActionItem> action_items;
  std::string confidence;
  std::vector<std::string> evidence_refs;
};

// The draft, or the reader's error text. The whole reply (trimmed) is read
// first; failing that, the span from its first "{" to its last "}" ("reply
// contains no JSON object" when there is none).
std::variant<RcaDraft, std::string> parse_rca_draft(std::string_view text);

// "low" 0.3, "medium" 0.6, "high" 0.9 (trimmed, ASCII case ignored), else 0.5.
double confidence_score(std::string_view text);

// [{"assignee","action","priority"}, ...] in list order.
types::Json action_items_to_json(const std::vector<ActionItem>& items);

// The most raw-payload bytes the analyst prompt carries.
inline constexpr size_t kPromptPayloadLimit = 8192;

// The analyst's prompt for `incident` (no trailing newline).
std::string analyst_prompt(const Incident& incident);
// The executor's prompt for `incident` and its approved `rca`.
std::string executor_prompt(const Incident& incident, const IncidentRca& rca);

}  // namespace kestrune::incidents
