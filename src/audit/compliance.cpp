/*
 * Maps user-given framework and format names to enums, decides which audit actions each framework
 * includes, and renders a compliance bundle as JSON, CSV or PDF. export_compliance_bundle checks
 * the request before reading anything, then fetches every row in the inclusive window and walks
 * their HMAC chain. The chain proof covers all fetched rows, and only then are rows filtered by
 * framework and their details summarized into bundle rows. The JSON and CSV renderers share
 * bundle_header_json, so both forms carry the same header.
 */
#include "audit/compliance.h"

#include <algorithm>
#include <array>
#include <utility>

#include "audit/audit_error.h"
#include "audit/audit_reader.h"
#include "audit/bundle_pdf.h"
#include "audit/sqlite_sink.h"

namespace kestrune::audit {
namespace {

// info_of indexes kFrameworks by the enum's numeric value, so entry i must describe the enumerator
// whose value is i.
struct FrameworkInfo {
  ComplianceFramework framework;
  std::string_view id;
  std::string_view label;
  std::array<std::string_view, 3> accepted;
};

// Only the `accepted` spellings are matched by parse_framework, after ASCII lowering; `id` is the
// name written into bundles and is matched only if it is also listed there.
constexpr std::array<FrameworkInfo, 3> kFrameworks{{
    {ComplianceFramework::Soc2Cc72, "soc2-cc72", "SOC2 CC7.2 (System Monitoring)", {"soc2", "soc2cc72", "soc2-cc7.2"}},
    {ComplianceFramework::GdprArt30, "gdpr-art30", "GDPR Art. 30 (Records of Processing)",
     {"gdpr", "gdprart30", "gdpr-art30"}},
    {ComplianceFramework::Hipaa164312, "hipaa164312", "HIPAA \u00a7164.312 (Technical Safeguards)",
     {"hipaa", "hipaa164312", "hipaa-164.312"}},
}};

// Both escalation names: the gate writes "hotl.escalation", and rows
// already stored under "hotl.escalate" stay in bundles.
constexpr std::array<std::string_view, 11> kSoc2Actions{
    "auth.login",   "auth.failure",    "tool.invoke",    "tool.deny",      "policy.deny",   "cost.charge",
    "audit.verify", "hotl.escalate",   "hotl.escalation", "session.create", "session.cancel"};
constexpr std::array<std::string_view, 10> kGdprActions{
    "data.purge",    "data.export",   "memory.create",  "memory.update",  "memory.delete",
    "memory.recall", "consent.grant", "consent.revoke", "session.create", "session.delete"};
constexpr std::array<std::string_view, 5> kHipaaActions{"auth.login", "auth.failure", "audit.verify", "policy.deny",
                                                        "session.create"};

// Any value outside the table's three entries would index past its end.
const FrameworkInfo& info_of(ComplianceFramework f) { return kFrameworks[static_cast<size_t>(f)]; }

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view action) {
  return std::find(set.begin(), set.end(), action) != set.end();
}

// JSON bundles use the "Z" suffix with the fraction printed only as needed, unlike the CSV, which
// uses the stored column form.
std::string json_ts(const types::Timestamp& t) {
  return types::format_rfc3339(t, types::FractionDigits::Auto, types::UtcSuffix::Z);
}

// A value as the summary shows it: strings bare, everything else compact.
std::string rendered_value(const types::Json& v) {
  // A string value is shown without quotes, so "x" gives x, while the number 3 gives 3 and an
  // object or array gives its compact JSON text.
  if (v.is_string()) return v.get<std::string>();
  return types::to_json_text(v);
}

types::Json bundle_row_json(const BundleRow& row) {
  types::Json out = types::Json::object();
  out["id"] = row.id;
  out["ts"] = json_ts(row.ts);
  out["actor"] = row.actor;
  out["action"] = row.action;
  out["resource"] = row.resource ? types::Json(*row.resource) : types::Json(nullptr);
  out["details_summary"] = row.details_summary;
  return out;
}

}  // namespace

std::string_view framework_id(ComplianceFramework f) { return info_of(f).id; }
std::string_view framework_label(ComplianceFramework f) { return info_of(f).label; }

// Only the bytes 'A' to 'Z' change; every other byte, including UTF-8 bytes, is copied as it is.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<ComplianceFramework> parse_framework(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  for (const auto& info : kFrameworks) {
    if (std::find(info.accepted.begin(), info.accepted.end(), lowered) != info.accepted.end()) return info.framework;
  }
  return std::nullopt;
}

std::optional<ExportFormat> parse_export_format(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  if (lowered == "json") return ExportFormat::Json;
  if (lowered == "csv") return ExportFormat::Csv;
  if (lowered == "pdf") return ExportFormat::Pdf;
  return std::nullopt;
}

bool framework_includes(ComplianceFramework f, std::string_view action, const std::optional<std::string>& resource) {
  switch (f) {
    case ComplianceFramework::Soc2Cc72: return contains(kSoc2Actions, action);
    case ComplianceFramework::GdprArt30: return contains(kGdprActions, action);
    case ComplianceFramework::Hipaa164312:
      // An absent resource excludes the call, as does one without the prefix: "phi:records" is
      // included and "records" is not; every other action is checked against the list.
      if (action == "tool.invoke") return resource && resource->starts_with("phi:");
      return contains(kHipaaActions, action);
  }
  return false;
}

std::string summarize_details(const types::Json& details) {
  // A non-object value, such as an array or a number, is summarized as one rendered value.
  if (!details.is_object()) return rendered_value(details);
  std::vector<std::string> parts;
  parts.reserve(details.size());
  for (const auto& [key, value] : details.items()) parts.push_back(key + "=" + rendered_value(value));
  // The whole "key=value" strings are sorted, so {"b":1,"a":"x"} gives "a=x; b=1", and an empty
  // object gives "".
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

std::string escape_csv_cell(std::string_view text) {
  std::string cell;
  // A cell starting with tab, CR, '@', '+', '-' or '=' gets a leading apostrophe, so spreadsheet
  // programs show it as text rather than evaluating it; the apostrophe is added before the quoting
  // test.
  if (!text.empty() && std::string_view("\t\r@+-=").find(text.front()) != std::string_view::npos) cell += '\'';
  cell += text;
  // Quoting happens only for a comma, a double quote, LF or CR; for example =1,2 becomes "'=1,2"
  // with the quotes included.
  if (cell.find_first_of(",\"\n\r") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (char c : cell) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

types::Json bundle_header_json(const BundleHeader& header) {
  const ChainProof& proof = header.chain_proof;
  types::Json out = types::Json::object();
  out["framework"] = framework_id(header.framework);
  out["framework_label"] = framework_label(header.framework);
  out["tenant_id"] = header.tenant_id;
  types::Json window = types::Json::object();
  window["from"] = json_ts(header.window.from);
  window["to"] = json_ts(header.window.to);
  out["window"] = std::move(window);
  out["generated_at"] = json_ts(header.generated_at);
  types::Json chain = types::Json::object();
  chain["first_id"] = proof.first_id;
  chain["last_id"] = proof.last_id;
  chain["count"] = proof.count;
  chain["start_prev_hmac_hex"] = proof.start_prev_hmac_hex;
  chain["end_hmac_hex"] = proof.end_hmac_hex;
  out["chain_proof"] = std::move(chain);
  return out;
}

std::string render_bundle_json(const ComplianceBundle& bundle) {
  types::Json doc = types::Json::object();
  doc["header"] = bundle_header_json(bundle.header);
  types::Json rows = types::Json::array();
  for (const auto& row : bundle.rows) rows.push_back(bundle_row_json(row));
  doc["rows"] = std::move(rows);
  return types::to_json_pretty(doc);
}

std::string render_bundle_csv(const ComplianceBundle& bundle) {
  // The first CSV line is a comment holding the compact header JSON; all lines end with CRLF.
  std::string out = "# bundle-header: " + types::to_json_text(bundle_header_json(bundle.header)) + "\r\n";
  out += "id,ts,actor,action,resource,details_summary\r\n";
  for (const auto& row : bundle.rows) {
    out += std::to_string(row.id);
    const std::string ts = audit_ts_column_text(row.ts);
    for (std::string_view cell : {std::string_view(ts), std::string_view(row.actor),
                                  std::string_view(row.action),
                                  row.resource ? std::string_view(*row.resource) : std::string_view(),
                                  std::string_view(row.details_summary)}) {
      out += ',';
      out += escape_csv_cell(cell);
    }
    out += "\r\n";
  }
  return out;
}

asio::awaitable<std::string> export_compliance_bundle(const SqliteAuditSink& sink, AuditExportRequest request,
                                                      const ExportOptions& options) {
  // The framework, the format and the window order are all checked before any row is read; the
  // refused name is reported in lowered form.
  const auto framework = parse_framework(request.framework);
  if (!framework) throw AuditExportError::invalid_argument("unknown framework: " + ascii_lower(request.framework));
  const auto format = parse_export_format(request.format);
  if (!format) throw AuditExportError::invalid_argument("unknown format: " + ascii_lower(request.format));
  if (request.from > request.to) throw AuditExportError::invalid_argument("from must be <= to");

  // Everything the rest needs is copied: the sink may go while we wait.
  const std::string key = sink.signing_key();
  std::vector<AuditLogRow> rows;
  try {
    // Both bounds are always given, so the fetch uses the closed window [from, to];
    // options.row_limit caps the rows before any framework filtering.
    rows = co_await fetch_audit_rows(sink.pool(), std::string(kAuditTenantId), request.from, request.to,
                                     options.row_limit);
  } catch (const AuditError& e) {
    throw AuditExportError::backend(e.display(), std::current_exception());
  }

  ComplianceBundle bundle;
  bundle.header.framework = *framework;
  bundle.header.tenant_id = std::string(kAuditTenantId);
  bundle.header.window = ExportWindow{request.from, request.to};
  bundle.header.generated_at = options.clock();
  // An empty window leaves the chain proof at its defaults and renders a bundle with no rows.
  if (!rows.empty()) {
    try {
      // The start link is the first row's own prev_hmac, so that row's link always matches and the
      // walk checks the links within the window and each row's hmac.
      walk_audit_chain(key, hmac_of(rows.front().prev_hmac), rows);
    } catch (const AuditError& e) {
      // Only a link or hmac failure is a broken chain; a bad link length or a canonical-form
      // failure becomes a Backend error.
      if (e.kind() != AuditError::Kind::HmacMismatch && e.kind() != AuditError::Kind::LinkBroken) {
        throw AuditExportError::backend(e.display(), std::current_exception());
      }
      // The row with the id the error reports is looked up to get its timestamp for the
      // ChainBroken error.
      auto broken = std::find_if(rows.begin(), rows.end(), [&](const AuditLogRow& r) { return r.id == e.row_id(); });
      throw AuditExportError::chain_broken(e.row_id(), broken->entry.ts);
    }
    // The proof is built from every fetched row, before framework filtering, so count can be
    // larger than the number of bundle rows.
    ChainProof& proof = bundle.header.chain_proof;
    proof.first_id = rows.front().id;
    proof.last_id = rows.back().id;
    proof.count = rows.size();
    proof.start_prev_hmac_hex = hex_lower(rows.front().prev_hmac);
    proof.end_hmac_hex = hex_lower(rows.back().hmac);
    for (auto& row : rows) {
      if (!framework_includes(*framework, row.entry.action, row.entry.resource)) continue;
      // Entry strings are moved out of `rows`, which is not read again afterwards.
      bundle.rows.push_back(BundleRow{row.id, row.entry.ts, std::move(row.entry.actor), std::move(row.entry.action),
                                      std::move(row.entry.resource), summarize_details(row.entry.details)});
    }
  }

  switch (*format) {
    case ExportFormat::Json: co_return render_bundle_json(bundle);
    case ExportFormat::Csv: co_return render_bundle_csv(bundle);
    case ExportFormat::Pdf: co_return render_bundle_pdf(bundle);
  }
  co_return std::string();
}

}  // namespace kestrune::audit
