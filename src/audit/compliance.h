// Compliance bundles: one window of the audit log, verified, filtered to
// the actions one framework cares about, rendered as JSON, CSV or a
// one-page PDF report.
//
// The export reads at most kExportRowLimit rows of the window (lowest ids
// first), walks their chain from the first row's own link (the link into
// the window is not checked; every link inside it and every row's hmac
// is), and proves what it read with the chain proof. A broken chain gives
// no document: AuditExportError ChainBroken names the first failing row.
//
// The JSON form is the bundle format the command-line client reads back
// field by field; its layout, key order and timestamp forms are fixed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "audit/audit_services.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::audit {

class SqliteAuditSink;

// In this order (the order is the index).
enum class ComplianceFramework { Soc2Cc72, GdprArt30, Hipaa164312 };
enum class ExportFormat { Json, Csv, Pdf };

inline constexpr int64_t kExportRowLimit = 100000;

// "soc2-cc72", "gdpr-art30", "hipaa164312".
std::string_view framework_id(ComplianceFramework f);
// "SOC2 CC7.2 (System Monitoring)", ... (the HIPAA label holds "§").
std::string_view framework_label(ComplianceFramework f);
// The text with ASCII letters lowered looked up among the accepted forms
// (soc2, soc2cc72, soc2-cc7.2; gdpr, gdprart30, gdpr-art30; hipaa,
// hipaa164312, hipaa-164.312); nullopt when none matches.
std::optional<ComplianceFramework> parse_framework(std::string_view text);
// json, csv or pdf after lowering ASCII letters.
std::optional<ExportFormat> parse_export_format(std::string_view text);
// ASCII letters A-Z to a-z, every other byte unchanged, no trimming.
std::string ascii_lower(std::string_view text);
// Whether a row with this action and resource belongs to the framework's
// bundle (exact, case-sensitive; HIPAA keeps tool.invoke only on "phi:"
// resources).
bool framework_includes(ComplianceFramework f, std::string_view action, const std::optional<std::string>& resource);

struct ExportWindow {
  types::Timestamp from;
  types::Timestamp to;
};

struct ChainProof {
  int64_t first_id = 0;
  int64_t last_id = 0;
  uint64_t count = 0;
  std::string start_prev_hmac_hex = std::string(64, '0');
  std::string end_hmac_hex = std::string(64, '0');
};

struct BundleHeader {
  ComplianceFramework framework = ComplianceFramework::Soc2Cc72;
  std::string tenant_id;
  ExportWindow window;
  types::Timestamp generated_at;
  ChainProof chain_proof;
};

struct BundleRow {
  int64_t id = 0;
  types::Timestamp ts;
  std::string actor;
  std::string action;
  std::optional<std::string> resource;
  std::string details_summary;
};

struct ComplianceBundle {
  BundleHeader header;
  std::vector<BundleRow> rows;  // ascending id
};

// One line of text per details value: members of an object as "key=value"
// sorted by their bytes and joined by "; " ({} gives ""); any other value
// as itself. A string value is its text, unquoted; numbers, arrays and
// objects in their compact JSON form. Nothing is cut.
std::string summarize_details(const types::Json& details);

// A text as one CSV cell: a leading tab, CR, "@", "+", "-" or "=" gets an
// apostrophe in front (so spreadsheets do not run it as a formula); a cell
// holding a comma, a double quote, LF or CR is quoted with its quotes
// doubled.
std::string escape_csv_cell(std::string_view text);

// The JSON form of the header (compact in CSV, inside the pretty document).
types::Json bundle_header_json(const BundleHeader& header);
// Pretty JSON: {"header": ..., "rows": [...]}, two-blank indent, no final
// newline; timestamps in the "Z" form.
std::string render_bundle_json(const ComplianceBundle& bundle);
// "# bundle-header: <compact header>", the column line, one line per row,
// every line ended by CR LF; row timestamps in the stored "+00:00" form.
std::string render_bundle_csv(const ComplianceBundle& bundle);

// What an export depends on besides the store, for tests to fix.
struct ExportOptions {
  int64_t row_limit = kExportRowLimit;
  std::function<types::Timestamp()> clock = [] { return types::Timestamp::now(); };
};

// The whole export over the sink's pool and key: refusals (unknown
// framework or format, from after to) before anything is read, then the
// window read, verification, filtering and rendering. Throws
// AuditExportError.
asio::awaitable<std::string> export_compliance_bundle(const SqliteAuditSink& sink, AuditExportRequest request,
                                                      const ExportOptions& options);

}  // namespace kestrune::audit
