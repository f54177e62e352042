// Tables of server answers for the client commands' "table" output. Items
// are untyped JSON, so a table keeps working when the server adds or omits
// members (layout and cell rules: table.h). Each returns the whole text for
// standard output, every line ending in LF.
#pragma once

#include <span>
#include <string>

#include "types/json.h"

namespace kestrune::term {

// GET /v1/hotl/policies.
std::string render_hotl_policy_table(std::span<const types::Json> items);
// GET /v1/hotl/pending; "no pending decisions" for an empty list.
std::string render_pending_escalation_table(std::span<const types::Json> items);
// GET /v1/watch.
std::string render_watch_table(std::span<const types::Json> items);
// GET /v1/skills/catalog (the packs).
std::string render_pack_catalog_table(std::span<const types::Json> items);
// GET /v1/skills/installed. The slug is `pack_slug`, else `pack_id` (the
// route's name); the date `installed_at`, else `recorded_at`.
std::string render_installed_pack_table(std::span<const types::Json> items);
// GET /v1/skills/proposals.
std::string render_skill_proposal_table(std::span<const types::Json> items);
// The whole result of POST /v1/anomaly/test.
std::string render_anomaly_report(const types::Json& result);
// GET /v1/outcomes.
std::string render_outcome_table(std::span<const types::Json> items);
// The per-kind rows of GET /v1/outcomes/summary (`kind`, `total`, `count`,
// `avg` per object).
std::string render_outcome_summary_table(std::span<const types::Json> items);

}  // namespace kestrune::term
