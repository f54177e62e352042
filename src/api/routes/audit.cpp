// Reading, verifying and exporting the audit log: thin handlers over the
// AuditReader, AuditVerifier and AuditExporter that serve wires only when
// it has an audit signing key. They write no audit entry of their own.
#include "api/routes/audit.h"

#include <algorithm>

#include "api/routes.h"
#include "api/services/audit_util.h"
#include "audit/compliance.h"
#include "web/error.h"
#include "web/extract.h"

namespace kestrune::api {

namespace {

// These are the default and the ceiling of the list limit; the floor of 1 is applied in
// effective_audit_list_limit.
constexpr int64_t kAuditListDefaultLimit = 100;
constexpr int64_t kMaxListLimit = 1000;

std::optional<types::Timestamp> query_timestamp(const web::QueryParams& query, std::string_view key) {
  auto text = query.text(key);
  // An absent key means no bound. A present value that does not parse is refused rather than
  // ignored.
  if (!text) return std::nullopt;
  auto ts = types::parse_rfc3339(*text);
  if (!ts) web::reject_query(std::string(key) + ": input is not an RFC 3339 timestamp");
  return ts;
}

types::Timestamp body_timestamp(const web::JsonBodyFields& fields, std::string_view key) {
  // Unlike the query bounds, both export bounds are required and are refused as JSON shape errors.
  std::string text = fields.required_text(key);
  auto ts = types::parse_rfc3339(text);
  if (!ts) web::reject_json_shape(std::string(key) + ": input is not an RFC 3339 timestamp");
  return *ts;
}

std::string_view content_type_of(audit::ExportFormat format) {
  switch (format) {
    case audit::ExportFormat::Json: return "application/json";
    case audit::ExportFormat::Csv: return "text/csv";
    case audit::ExportFormat::Pdf: return "application/pdf";
  }
  // Reached only for a value outside the three named formats.
  return "application/octet-stream";
}

}  // namespace

int64_t effective_audit_list_limit(std::optional<int64_t> limit) {
  // For example, limit 0 or -5 becomes 1, 5000 becomes 1000, and no limit becomes 100.
  return limit ? std::clamp(*limit, int64_t{1}, kMaxListLimit) : kAuditListDefaultLimit;
}

types::Json audit_entry_json(const audit::AuditEntryView& view) {
  types::Json out = types::Json::object();
  out["id"] = view.id;
  out["ts"] = api_timestamp(view.ts);
  out["actor"] = view.actor;
  out["action"] = view.action;
  // resource is written as null when absent, so the key always appears.
  out["resource"] = view.resource ? types::Json(*view.resource) : types::Json(nullptr);
  out["details"] = view.details;
  out["prev_hmac"] = view.prev_hmac;
  out["hmac"] = view.hmac;
  return out;
}

types::Json chain_verification_json(const audit::ChainVerification& v) {
  types::Json out = types::Json::object();
  out["ok"] = v.ok;
  // Each optional member is emitted only when present.
  if (v.verified_count) out["verified_count"] = *v.verified_count;
  if (v.broken_at) out["broken_at"] = *v.broken_at;
  return out;
}

async::Task<web::Response> handle_list_audit(AppState state, web::Request request) {
  web::QueryParams query(request.query);
  // Query parsing runs before the wiring check, so a bad query is refused even without an audit
  // reader.
  std::optional<int64_t> limit = query.i64("limit");
  std::optional<types::Timestamp> since = query_timestamp(query, "since");
  std::optional<types::Timestamp> until = query_timestamp(query, "until");
  if (!state.audit_reader) throw web::ApiError::service_unavailable("audit reader not wired");
  std::vector<audit::AuditEntryView> entries;
  try {
    entries = co_await state.audit_reader->list_audit_entries(since, until, effective_audit_list_limit(limit));
  } catch (const audit::AuditQueryError& e) {
    // Query failures become 500 with their display text. Other exceptions go on to the router's
    // mapper.
    throw web::ApiError::internal("audit list: " + e.display());
  }
  types::Json out = types::Json::array();
  for (const auto& entry : entries) out.push_back(audit_entry_json(entry));
  co_return web::Response::json(200, out);
}

async::Task<web::Response> handle_verify_audit(AppState state, web::Request request) {
  (void)request;
  if (!state.audit_verifier) throw web::ApiError::service_unavailable("audit verifier not wired");
  audit::ChainVerification verification;
  try {
    verification = co_await state.audit_verifier->verify_audit_chain();
  } catch (const audit::AuditQueryError& e) {
    throw web::ApiError::internal("audit verify: " + e.display());
  }
  co_return web::Response::json(200, chain_verification_json(verification));
}

async::Task<web::Response> handle_export_audit(AppState state, web::Request request) {
  // The whole body is read and validated before the exporter check. A malformed body is therefore
  // refused with its own error rather than a 503.
  types::Json body = web::read_json_body(request);
  web::JsonBodyFields fields(body, "AuditExportRequest");
  audit::AuditExportRequest export_request;
  export_request.framework = fields.required_text("framework");
  // format defaults to "json" and is validated only after the wiring, framework and range checks.
  export_request.format = fields.optional_text("format").value_or("json");
  export_request.from = body_timestamp(fields, "from");
  export_request.to = body_timestamp(fields, "to");

  if (!state.audit_exporter) throw web::ApiError::service_unavailable("audit chain exporter not wired");
  if (export_request.framework.empty()) throw web::ApiError::invalid_request("framework must not be empty");
  // Equal bounds are allowed: from == to passes.
  if (export_request.from > export_request.to) {
    throw web::ApiError::invalid_request("from must be <= to (RFC3339 timestamps)");
  }
  // The format is parsed before export_request is moved into the exporter. The parsed value is
  // kept for the content type afterwards.
  const auto format = audit::parse_export_format(export_request.format);
  if (!format) {
    throw web::ApiError::invalid_request("unknown format: " + audit::ascii_lower(export_request.format) +
                                         " (expected json|csv|pdf)");
  }

  std::string bytes;
  try {
    bytes = co_await state.audit_exporter->export_compliance_bundle(std::move(export_request));
  } catch (const audit::AuditExportError& e) {
    switch (e.kind()) {
      // A broken chain answers 409 with a JSON body naming the first broken entry, not an
      // ApiError.
      case audit::AuditExportError::Kind::ChainBroken: {
        types::Json broken = types::Json::object();
        broken["error"] = "chain_broken";
        broken["first_broken_id"] = e.first_broken_id();
        broken["first_broken_ts"] = api_timestamp(e.first_broken_ts());
        co_return web::Response::json(409, broken);
      }
      case audit::AuditExportError::Kind::InvalidArgument: throw web::ApiError::invalid_request(e.message());
      case audit::AuditExportError::Kind::Backend: throw web::ApiError::internal("export backend: " + e.message());
    }
    // Rethrows any kind outside the three cases instead of dropping it.
    throw;
  }
  // Every format, PDF included, is sent through Response::text with its own content type.
  co_return web::Response::text(200, std::move(bytes), std::string(content_type_of(*format)));
}

void register_audit_routes(web::Router& router, const AppState& state) {
  // The list and verify routes sit under /v1/admin; the export route sits under /v1/audit.
  router.route("/v1/admin/audit", web::MethodRouter().get(web::with_state(state, handle_list_audit)));
  router.route("/v1/admin/audit/verify", web::MethodRouter().get(web::with_state(state, handle_verify_audit)));
  router.route("/v1/audit/exports", web::MethodRouter().post(web::with_state(state, handle_export_audit)));
}

}  // namespace kestrune::api
