// The JSON forms of the incident records every incident route answers
// with: members in a fixed order, UUIDs hyphenated, instants as RFC 3339
// UTC with "Z" (fraction only when not zero), stored JSON embedded as JSON.
#pragma once

#include "incidents/records.h"
#include "types/json.h"

namespace kestrune::incidents {

// {"id","source","external_id","title","severity","project","environment"
// (null when absent),"occurred_at","raw_payload","status","created_at",
// "updated_at"}
types::Json incident_view(const Incident& incident);
// {"id","incident_id","session_id","summary","root_cause","confidence"
// (null when not finite),"action_items","raw_markdown","created_at"}
types::Json rca_view(const IncidentRca& rca);
// {"id","incident_id","rca_id","session_id","ok","summary","created_at"}
types::Json repair_view(const IncidentRepair& repair);

}  // namespace kestrune::incidents
