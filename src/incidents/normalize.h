// Alert normalisers: a Sentry, Datadog or manual delivery body becomes a
// NewIncident, or is ignored, refused with a message, or names no source.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "incidents/records.h"
#include "types/json.h"

namespace kestrune::incidents {

// The route id under which ingest tokens are registered.
inline constexpr std::string_view INCIDENT_INGEST_ROUTE_ID = "incidents";

struct Accepted {
  NewIncident incident;
};
// Well formed, but not an alert to open: the Sentry action or Datadog
// alert type received.
struct Ignored {
  std::string action;
};
struct Invalid {
  std::string message;
};
struct UnknownSource {};

using NormalizeOutcome = std::variant<Accepted, Ignored, Invalid, UnknownSource>;

// "sentry", "datadog" and "manual" (byte for byte); anything else is
// UnknownSource.
NormalizeOutcome normalize_alert(std::string_view source, const types::Json& body);
// Only ever Accepted or Invalid.
NormalizeOutcome normalize_manual_alert(const types::Json& body);

// "fatal" critical, "error" high, "info"/"debug" low, else medium.
IncidentSeverity severity_from_sentry_level(std::string_view level);
// Exactly "P1" critical, "P2" high, "P4"/"P5" low, else medium.
IncidentSeverity severity_from_datadog_priority(std::string_view priority);
// "k:v, k2:v2": pieces split at commas, trimmed, split at the first colon;
// no colon or an empty key skips the piece; a later key wins.
std::map<std::string, std::string> parse_datadog_tags(std::string_view tags);
// The first {"key":"environment","value":<string>} element's value.
std::optional<std::string> sentry_environment_tag(const types::Json& tags);
// A severity name, or an object with one such member whose value is null.
// Throws types::JsonError (Data) with the reader's message otherwise.
IncidentSeverity parse_severity_name(const types::Json& value);

}  // namespace kestrune::incidents
