// The incident records: the incident, its root-cause analyses (RCAs) and
// repair attempts, the two enumerations, the normalised alert that opens an
// incident, and the store's error.
//
// Ids are UUIDs held as their 16 bytes (storage::Uuid); outside the store
// they are shown hyphenated and lower case (types::uuid_to_string).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::incidents {

using IncidentId = std::array<uint8_t, 16>;

// Declaration order is part of the interface. resolved, failed and
// dismissed are terminal; the other four are live.
enum class IncidentStatus { Open, Analyzing, AwaitingApproval, Repairing, Resolved, Failed, Dismissed };
enum class IncidentSeverity { Critical, High, Medium, Low };

// "open", "analyzing", "awaiting_approval", ...; parsing is exact.
std::string_view to_string(IncidentStatus status);
std::optional<IncidentStatus> parse_incident_status(std::string_view text);
bool is_terminal(IncidentStatus status);

// "critical", "high", "medium", "low"; parsing is exact.
std::string_view to_string(IncidentSeverity severity);
std::optional<IncidentSeverity> parse_incident_severity(std::string_view text);
// "Critical", "High", "Medium", "Low".
std::string_view display_name(IncidentSeverity severity);

// True when the transition table admits from -> to (never from == to).
bool transition_allowed(IncidentStatus from, IncidentStatus to);

struct Incident {
  IncidentId id{};
  std::string source;
  std::string external_id;
  std::string title;
  IncidentSeverity severity = IncidentSeverity::Medium;
  std::string project;
  std::optional<std::string> environment;
  types::Timestamp occurred_at;
  types::Json raw_payload;
  IncidentStatus status = IncidentStatus::Open;
  types::Timestamp created_at;
  types::Timestamp updated_at;
};

// A normalised alert; the alert body travels beside it.
struct NewIncident {
  std::string source;
  std::string external_id;
  std::string title;
  IncidentSeverity severity = IncidentSeverity::Medium;
  std::string project;
  std::optional<std::string> environment;
  types::Timestamp occurred_at;
};

struct IncidentRca {
  IncidentId id{};
  IncidentId incident_id{};
  std::string session_id;
  std::string summary;
  std::string root_cause;
  double confidence = 0;
  types::Json action_items;
  std::string raw_markdown;
  types::Timestamp created_at;
};

struct IncidentRepair {
  IncidentId id{};
  IncidentId incident_id{};
  IncidentId rca_id{};
  std::string session_id;
  bool ok = false;
  std::string summary;
  types::Timestamp created_at;
};

// The incident with its RCAs and repairs, each list newest first.
struct IncidentHistory {
  Incident incident;
  std::vector<IncidentRca> rcas;
  std::vector<IncidentRepair> repairs;
};

// One incident moved by the boot recovery.
struct ReconciledIncident {
  IncidentId id{};
  IncidentStatus from = IncidentStatus::Analyzing;
  IncidentStatus to = IncidentStatus::Open;
};

// Display texts: "not found", "illegal status transition: {from} → {to}",
// "invalid argument: {}", "backend: {}".
class IncidentStoreError : public types::Error {
 public:
  enum class Kind { NotFound, IllegalTransition, InvalidArgument, Backend };

  static IncidentStoreError not_found();
  static IncidentStoreError illegal_transition(std::string from, std::string to);
  static IncidentStoreError invalid_argument(std::string message);
  static IncidentStoreError backend(std::string message);

  Kind kind() const noexcept { return kind_; }
  // IllegalTransition: the two status texts.
  const std::string& from() const noexcept { return from_; }
  const std::string& to() const noexcept { return to_; }
  // InvalidArgument and Backend: the message.
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

 private:
  IncidentStoreError(Kind kind, std::string display, std::string from, std::string to, std::string message);
  Kind kind_;
  std::string from_;
  std::string to_;
  std::string message_;
};

// "incident:" + the hyphenated id: the session of the incident's agent
// turns and the resource of its audit entries.
std::string incident_session_label(const IncidentId& id);

// The date-time of prompts and reports: "2026-05-01 12:00:00 UTC", with 3, 6
// or 9 fraction digits after the seconds only when they are not zero.
std::string human_utc(const types::Timestamp& t);

}  // namespace kestrune::incidents
