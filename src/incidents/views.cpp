/*
 * Turns incident, RCA and repair records into JSON objects, one member per field in a fixed order,
 * with ids written by uuid_to_string and every instant by view_time.
 */
#include "incidents/views.h"

#include <cmath>

#include "types/ids.h"

namespace kestrune::incidents {

namespace {

// Every instant in the three views goes through this one call, so all of them share one RFC 3339
// form.
std::string view_time(const types::Timestamp& t) {
  return types::format_rfc3339(t, types::FractionDigits::Auto, types::UtcSuffix::Z);
}

}  // namespace

types::Json incident_view(const Incident& incident) {
  types::Json v = types::Json::object();
  v["id"] = types::uuid_to_string(incident.id);
  v["source"] = incident.source;
  v["external_id"] = incident.external_id;
  v["title"] = incident.title;
  v["severity"] = std::string(to_string(incident.severity));
  v["project"] = incident.project;
  // An absent environment becomes JSON null rather than a missing member, so the object always has
  // the same members.
  v["environment"] = incident.environment ? types::Json(*incident.environment) : types::Json(nullptr);
  v["occurred_at"] = view_time(incident.occurred_at);
  v["raw_payload"] = incident.raw_payload;
  v["status"] = std::string(to_string(incident.status));
  v["created_at"] = view_time(incident.created_at);
  v["updated_at"] = view_time(incident.updated_at);
  return v;
}

types::Json rca_view(const IncidentRca& rca) {
  types::Json v = types::Json::object();
  v["id"] = types::uuid_to_string(rca.id);
  v["incident_id"] = types::uuid_to_string(rca.incident_id);
  v["session_id"] = rca.session_id;
  v["summary"] = rca.summary;
  v["root_cause"] = rca.root_cause;
  // JSON numbers cannot hold NaN or infinity, so a confidence of NaN is written as null while 0.8
  // stays 0.8.
  v["confidence"] = std::isfinite(rca.confidence) ? types::Json(rca.confidence) : types::Json(nullptr);
  v["action_items"] = rca.action_items;
  v["raw_markdown"] = rca.raw_markdown;
  v["created_at"] = view_time(rca.created_at);
  return v;
}

types::Json repair_view(const IncidentRepair& repair) {
  types::Json v = types::Json::object();
  v["id"] = types::uuid_to_string(repair.id);
  v["incident_id"] = types::uuid_to_string(repair.incident_id);
  v["rca_id"] = types::uuid_to_string(repair.rca_id);
  v["session_id"] = repair.session_id;
  v["ok"] = repair.ok;
  v["summary"] = repair.summary;
  v["created_at"] = view_time(repair.created_at);
  return v;
}

}  // namespace kestrune::incidents
