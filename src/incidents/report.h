// The Markdown report of one incident: its status, the latest RCA (the
// analyst's reply read back through the contract, else a draft rebuilt from
// the stored row) and the repair attempts.
#pragma once

#include <string>

#include "incidents/rca.h"
#include "incidents/records.h"

namespace kestrune::incidents {

// The draft the report prints for `rca`: its reply read as the contract,
// else summary, root cause, confidence ("0.60") and action items from the
// row.
RcaDraft report_draft(const IncidentRca& rca);

// The whole document; `version` goes into the footer of the RCA section.
std::string render_incident_report(const IncidentHistory& history, std::string_view version);

}  // namespace kestrune::incidents
