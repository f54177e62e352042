/*
 * Maps incident statuses and severities to and from their stored texts by array index, so each
 * text table must list its entries in the enum's declaration order. transition_allowed holds the
 * status lifecycle: open to analyzing, analyzing back to open or on to awaiting approval, approval
 * to repairing, repairing to resolved or failed, with dismissal reachable from every live state
 * and no way out of a terminal one. IncidentStoreError's factories fill the display text plus the
 * one or two fields each kind carries, which diagnostic() turns into a structured value.
 */
#include "incidents/records.h"

#include <utility>

#include "types/ids.h"

namespace kestrune::incidents {

namespace {

// Indexed by IncidentStatus value: entry 2 is "awaiting_approval" because AwaitingApproval is the
// third enumerator, so reordering either side breaks both to_string and parsing.
constexpr std::string_view kStatusTexts[] = {"open",     "analyzing", "awaiting_approval", "repairing",
                                             "resolved", "failed",    "dismissed"};
// Both severity tables follow the enum's order; this one holds the stored lower-case texts, the
// next the display names.
constexpr std::string_view kSeverityTexts[] = {"critical", "high", "medium", "low"};
constexpr std::string_view kSeverityNames[] = {"Critical", "High", "Medium", "Low"};

}  // namespace

std::string_view to_string(IncidentStatus status) { return kStatusTexts[static_cast<size_t>(status)]; }

// Linear scan over the seven texts; the matching index is cast back to the enum, so "Open" or "
// open" give nullopt.
std::optional<IncidentStatus> parse_incident_status(std::string_view text) {
  for (size_t i = 0; i < std::size(kStatusTexts); ++i) {
    if (kStatusTexts[i] == text) return static_cast<IncidentStatus>(i);
  }
  return std::nullopt;
}

bool is_terminal(IncidentStatus status) {
  return status == IncidentStatus::Resolved || status == IncidentStatus::Failed || status == IncidentStatus::Dismissed;
}

std::string_view to_string(IncidentSeverity severity) { return kSeverityTexts[static_cast<size_t>(severity)]; }

std::optional<IncidentSeverity> parse_incident_severity(std::string_view text) {
  for (size_t i = 0; i < std::size(kSeverityTexts); ++i) {
    if (kSeverityTexts[i] == text) return static_cast<IncidentSeverity>(i);
  }
  return std::nullopt;
}

std::string_view display_name(IncidentSeverity severity) { return kSeverityNames[static_cast<size_t>(severity)]; }

// Each case lists the targets the lifecycle admits: Analyzing to AwaitingApproval is true, Open to
// Repairing false, and every from == to pair is false.
bool transition_allowed(IncidentStatus from, IncidentStatus to) {
  using S = IncidentStatus;
  switch (from) {
    case S::Open:
      return to == S::Analyzing || to == S::Dismissed;
    case S::Analyzing:
      return to == S::Open || to == S::AwaitingApproval || to == S::Dismissed;
    case S::AwaitingApproval:
      return to == S::Repairing || to == S::Dismissed;
    case S::Repairing:
      return to == S::Resolved || to == S::Failed || to == S::Dismissed;
    case S::Resolved:
    case S::Failed:
    case S::Dismissed:
      return false;
  }
  // Reached only for a value outside the enumerators, such as a cast integer, which is refused
  // like a terminal source.
  return false;
}

IncidentStoreError::IncidentStoreError(Kind kind, std::string display, std::string from, std::string to,
                                       std::string message)
    : Error(std::move(display)),
      kind_(kind),
      from_(std::move(from)),
      to_(std::move(to)),
      message_(std::move(message)) {}

// NotFound carries no from, to or message.
IncidentStoreError IncidentStoreError::not_found() { return {Kind::NotFound, "not found", "", "", ""}; }

IncidentStoreError IncidentStoreError::illegal_transition(std::string from, std::string to) {
  std::string display = "illegal status transition: " + from + " \xE2\x86\x92 " + to;
  return {Kind::IllegalTransition, std::move(display), std::move(from), std::move(to), ""};
}

IncidentStoreError IncidentStoreError::invalid_argument(std::string message) {
  // The bare message is kept apart from the prefixed display text so diagnostic() can report it
  // without the prefix.
  return {Kind::InvalidArgument, "invalid argument: " + message, "", "", message};
}

IncidentStoreError IncidentStoreError::backend(std::string message) {
  return {Kind::Backend, "backend: " + message, "", "", message};
}

// NotFound becomes a bare tuple, IllegalTransition a record of its two status texts, and the other
// two kinds a tuple of their message.
types::Diag IncidentStoreError::diagnostic() const {
  using types::Diag;
  switch (kind_) {
    case Kind::NotFound:
      return Diag::tuple("NotFound");
    case Kind::IllegalTransition:
      return Diag::record("IllegalTransition", {{"from", Diag::text(from_)}, {"to", Diag::text(to_)}});
    case Kind::InvalidArgument:
      return Diag::tuple("InvalidArgument", {Diag::text(message_)});
    case Kind::Backend:
      return Diag::tuple("Backend", {Diag::text(message_)});
  }
  // Only reached for a kind outside the enumerators; reported as Backend.
  return Diag::tuple("Backend", {Diag::text(message_)});
}

std::string incident_session_label(const IncidentId& id) { return "incident:" + types::uuid_to_string(id); }

// With Auto fraction digits and a Z suffix the text has the form YYYY-MM-DDThh:mm:ss[.fff]Z;
// dropping the final Z and overwriting the T at index 10 gives YYYY-MM-DD hh:mm:ss[.fff] UTC.
std::string human_utc(const types::Timestamp& t) {
  std::string text = types::format_rfc3339(t, types::FractionDigits::Auto, types::UtcSuffix::Z);
  text.pop_back();  // "Z"
  text[10] = ' ';
  return text + " UTC";
}

}  // namespace kestrune::incidents
