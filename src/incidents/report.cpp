/*
 * Renders one incident's Markdown report from its history: a status line, then either the full RCA
 * section built from the newest RCA or a short placeholder naming the analyze endpoint, then a
 * repairs table. The RCA content comes from report_draft, which re-reads the analyst's stored
 * reply through parse_rca_draft and falls back to the row's own columns when that reply no longer
 * parses. Field texts are inserted as they are; only repair summaries have newlines flattened so
 * each stays on one table row.
 */
#include "incidents/report.h"

#include <fmt/format.h>

#include <algorithm>

#include "types/ids.h"

namespace kestrune::incidents {

namespace {

using types::Json;

// ASCII-only upper-casing: bytes outside a to z, including multi-byte UTF-8, pass through
// unchanged; used to print the severity as "CRITICAL" and so on.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The stored action items when they are a list of {assignee, action,
// priority} objects (or [assignee, action, priority] arrays); else none.
std::vector<ActionItem> stored_action_items(const Json& items) {
  // A stored value that is not an array yields no items.
  if (!items.is_array()) return {};
  std::vector<ActionItem> out;
  for (const Json& e : items) {
    ActionItem a;
    if (e.is_object()) {
      // Fills one field only when the key is present and holds a string.
      auto text = [&](std::string_view key, std::string& into) {
        auto it = e.find(key);
        if (it == e.end() || !it->is_string()) return false;
        into = it->get<std::string>();
        return true;
      };
      // One malformed element discards the whole list rather than printing a partial table; an
      // object lacking "priority" empties the result.
      if (!text("assignee", a.assignee) || !text("action", a.action) || !text("priority", a.priority)) return {};
    } else if (e.is_array() && e.size() == 3 && e[0].is_string() && e[1].is_string() && e[2].is_string()) {
      // Positional form is read as assignee, action, priority.
      a = {e[0].get<std::string>(), e[1].get<std::string>(), e[2].get<std::string>()};
    } else {
      return {};
    }
    out.push_back(std::move(a));
  }
  return out;
}

// Sections are numbered 1 to 5; evidence references print under Root Cause only when there are
// some, while Timeline and Action Items always print their table header, even with no rows.
// Severity is upper-cased here, unlike in the placeholder header.
void append_rca_section(std::string& doc, const Incident& incident, const RcaDraft& d, std::string_view version) {
  doc += fmt::format(
      "# Incident RCA: {}\n\n> **Incident ID**: `{}`  \n> **Source**: {}  \n> **Severity**: {}  \n"
      "> **Environment**: {}  \n> **Project**: {}  \n> **Occurred at**: {}  \n> **RCA confidence**: {}  \n\n"
      "---\n\n## 1. Summary\n\n{}\n\n---\n\n## 2. Impact\n\n{}\n\n---\n\n## 3. Root Cause\n\n{}\n\n",
      incident.title, incident.external_id, incident.source, upper(display_name(incident.severity)),
      incident.environment.value_or("unknown"), incident.project, human_utc(incident.occurred_at), d.confidence,
      d.summary, d.impact, d.root_cause);
  if (!d.evidence_refs.empty()) {
    doc += "**Evidence references:**\n";
    for (const auto& ref : d.evidence_refs) doc += fmt::format("- `{}`\n", ref);
    doc += "\n";
  }
  doc += "---\n\n## 4. Timeline\n\n| Time (UTC) | Event |\n|---|---|\n";
  for (const auto& t : d.timeline) doc += fmt::format("| `{}` | {} |\n", t.time, t.event);
  doc += "\n---\n\n## 5. Action Items\n\n| Priority | Assignee | Action |\n|---|---|---|\n";
  for (const auto& a : d.action_items) doc += fmt::format("| {} | {} | {} |\n", a.priority, a.assignee, a.action);
  doc += fmt::format("\n---\n\n*Generated automatically by kestrune incident-triage pack v{}.*\n", version);
}

}  // namespace

// In the fallback, impact, timeline and evidence_refs stay empty, and confidence becomes the
// stored score with two decimals: 0.6 prints as "0.60".
RcaDraft report_draft(const IncidentRca& rca) {
  auto parsed = parse_rca_draft(rca.raw_markdown);
  if (auto* draft = std::get_if<RcaDraft>(&parsed)) return std::move(*draft);
  RcaDraft d;
  d.summary = rca.summary;
  d.root_cause = rca.root_cause;
  d.confidence = fmt::format("{:.2f}", rca.confidence);
  d.action_items = stored_action_items(rca.action_items);
  return d;
}

std::string render_incident_report(const IncidentHistory& history, std::string_view version) {
  const Incident& incident = history.incident;
  // The status line precedes the title and is printed whether or not an RCA exists.
  std::string doc = fmt::format("> **Status**: {}\n\n", to_string(incident.status));
  // rcas is newest first, so front() is the latest analysis.
  if (!history.rcas.empty()) {
    append_rca_section(doc, incident, report_draft(history.rcas.front()), version);
  } else {
    // The header shows the external id, while the endpoint path uses the hyphenated internal id.
    doc += fmt::format(
        "# Incident RCA: {}\n\n> **Incident ID**: `{}`  \n> **Source**: {}  \n> **Severity**: {}  \n\n"
        "_No RCA recorded yet \xE2\x80\x94 run `POST /v1/incidents/{}/analyze`._\n",
        incident.title, incident.external_id, incident.source, display_name(incident.severity),
        types::uuid_to_string(incident.id));
  }
  doc += "\n## 6. Repairs\n\n";
  // Without repairs the report ends after this note, with no table header.
  if (history.repairs.empty()) {
    doc += "_No repair attempts yet._\n";
    return doc;
  }
  doc += "| Time (UTC) | Outcome | Summary |\n|---|---|---|\n";
  for (const auto& r : history.repairs) {
    std::string summary = r.summary;
    // A newline would end the Markdown table row early, so each one becomes a space.
    std::replace(summary.begin(), summary.end(), '\n', ' ');
    doc += fmt::format("| `{}` | {} | {} |\n", human_utc(r.created_at), r.ok ? "ok" : "failed", summary);
  }
  return doc;
}

}  // namespace kestrune::incidents
