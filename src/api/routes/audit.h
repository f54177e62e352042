// Audit routes: listing a window of the audit log, verifying the whole
// chain, exporting a compliance bundle. Thin handlers over the services of
// AppState (audit_reader, audit_verifier, audit_exporter), which serve
// wires only with an audit signing key: without them each route answers 503
// once its request has been read. They write no audit entry of their own;
// service failures answer 500 "internal error" with the detail logged.
#pragma once

#include <cstdint>
#include <optional>

#include "api/app_state.h"
#include "audit/audit_services.h"
#include "types/json.h"
#include "web/http_types.h"

namespace kestrune::api {

// GET /v1/admin/audit?limit&since&until: the oldest entries of the window
// (both bounds inclusive), ascending id; limit 100 by default, clamped to
// 1..1000. since/until are RFC 3339 timestamps (a "+" must be sent as %2B).
async::Task<web::Response> handle_list_audit(AppState state, web::Request request);
// GET /v1/admin/audit/verify: {"ok":true,"verified_count":N} or
// {"ok":false,"broken_at":id}; a broken chain is a 200 answer.
async::Task<web::Response> handle_verify_audit(AppState state, web::Request request);
// POST /v1/audit/exports {"framework","format"?,"from","to"}: the bundle's
// bytes with the format's content type; 409 {"error":"chain_broken",
// "first_broken_id","first_broken_ts"} when the window's chain is broken.
async::Task<web::Response> handle_export_audit(AppState state, web::Request request);

// The list route's effective limit.
int64_t effective_audit_list_limit(std::optional<int64_t> limit);
// {"id","ts" (Z form),"actor","action","resource" (null when none),
// "details","prev_hmac","hmac"}.
types::Json audit_entry_json(const audit::AuditEntryView& view);
// {"ok"} with "verified_count" or "broken_at", whichever is present.
types::Json chain_verification_json(const audit::ChainVerification& verification);

}  // namespace kestrune::api
