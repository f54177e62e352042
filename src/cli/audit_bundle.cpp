/*
 * Decodes the export route's compliance bundle JSON into audit structs and renders it as a
 * Markdown transcript. The readers check each member as they reach it and throw a Data-category
 * JsonError through fail at the first problem, so the reported error is the first bad field in
 * read order. read_compliance_bundle parses with duplicate keys refused, then read_header and
 * read_row fill the structs. render_audit_transcript builds its cells with transcript_time and
 * escape_markdown_cell.
 */
#include "cli/audit_bundle.h"

#include <fmt/format.h>

#include "types/json.h"
#include "types/time.h"

namespace kestrune::cli {

namespace {

using types::Json;

[[noreturn]] void fail(std::string message) {
  throw types::JsonError(std::move(message), types::JsonError::Category::Data);
}

// The container is checked first, so a non-object gets an invalid-type message naming the struct,
// such as "struct ChainProof", before any missing key is reported.
const Json& field(const Json& object, std::string_view key, std::string_view record) {
  if (!object.is_object()) fail(types::invalid_type_message(object, fmt::format("struct {}", record)));
  auto it = object.find(key);
  if (it == object.end()) fail(fmt::format("missing field `{}`", key));
  return *it;
}

std::string text_field(const Json& object, std::string_view key, std::string_view record) {
  const Json& v = field(object, key, record);
  if (!v.is_string()) fail(types::invalid_type_message(v, "a string"));
  return v.get<std::string>();
}

int64_t i64_field(const Json& object, std::string_view key, std::string_view record) {
  const Json& v = field(object, key, record);
  // Tested before is_number_integer because an unsigned value above INT64_MAX cannot fit int64_t:
  // 9223372036854775808 fails with the value message, while 1.5 or a string fails the type check.
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    fail(fmt::format("invalid value: integer `{}`, expected i64", v.get<uint64_t>()));
  }
  if (!v.is_number_integer()) fail(types::invalid_type_message(v, "i64"));
  return v.get<int64_t>();
}

uint64_t u64_field(const Json& object, std::string_view key, std::string_view record) {
  const Json& v = field(object, key, record);
  // Negative signed integers get the value message; for example, -1 gives "invalid value: integer
  // `-1`, expected u64". Non-integers such as 2.0 fall through to the type check.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() < 0) {
    fail(fmt::format("invalid value: integer `{}`, expected u64", v.get<int64_t>()));
  }
  if (!v.is_number_integer()) fail(types::invalid_type_message(v, "u64"));
  return v.get<uint64_t>();
}

types::Timestamp time_field(const Json& object, std::string_view key, std::string_view record) {
  std::string text = text_field(object, key, record);
  auto t = types::parse_rfc3339(text);
  // The message names the key rather than the record and quotes the text as it was read.
  if (!t) fail(fmt::format("invalid RFC 3339 date-time `{}` in `{}`", text, key));
  return *t;
}

audit::BundleHeader read_header(const Json& h) {
  audit::BundleHeader out;
  std::string framework = text_field(h, "framework", "BundleHeader");
  bool known = false;
  // Each of the three frameworks is compared with the id. A string matching none leaves known
  // false and fails with the fixed list of accepted ids.
  for (auto f : {audit::ComplianceFramework::Soc2Cc72, audit::ComplianceFramework::GdprArt30,
                 audit::ComplianceFramework::Hipaa164312}) {
    if (audit::framework_id(f) == framework) out.framework = f, known = true;
  }
  if (!known) fail(fmt::format("unknown variant `{}`, expected one of `soc2-cc72`, `gdpr-art30`, `hipaa164312`",
                               framework));
  out.tenant_id = text_field(h, "tenant_id", "BundleHeader");
  const Json& window = field(h, "window", "BundleHeader");
  out.window.from = time_field(window, "from", "ExportWindow");
  out.window.to = time_field(window, "to", "ExportWindow");
  out.generated_at = time_field(h, "generated_at", "BundleHeader");
  const Json& proof = field(h, "chain_proof", "BundleHeader");
  out.chain_proof.first_id = i64_field(proof, "first_id", "ChainProof");
  out.chain_proof.last_id = i64_field(proof, "last_id", "ChainProof");
  out.chain_proof.count = u64_field(proof, "count", "ChainProof");
  out.chain_proof.start_prev_hmac_hex = text_field(proof, "start_prev_hmac_hex", "ChainProof");
  out.chain_proof.end_hmac_hex = text_field(proof, "end_hmac_hex", "ChainProof");
  return out;
}

audit::BundleRow read_row(const Json& r) {
  audit::BundleRow out;
  out.id = i64_field(r, "id", "BundleRow");
  out.ts = time_field(r, "ts", "BundleRow");
  out.actor = text_field(r, "actor", "BundleRow");
  out.action = text_field(r, "action", "BundleRow");
  // resource may be absent or null, and both leave it unset. Any other non-string value fails.
  if (auto it = r.find("resource"); it != r.end() && !it->is_null()) {
    if (!it->is_string()) fail(types::invalid_type_message(*it, "a string"));
    out.resource = it->get<std::string>();
  }
  out.details_summary = text_field(r, "details_summary", "BundleRow");
  return out;
}

// "2026-01-02 03:04:05 UTC", with 3, 6 or 9 fraction digits when the
// seconds have a fraction.
std::string transcript_time(const types::Timestamp& t) {
  std::string text = types::format_rfc3339(t, types::FractionDigits::Auto, types::UtcSuffix::Z);
  // Index 10 is the 'T' between date and time in the RFC 3339 text, and the last character is the
  // Z suffix requested just above.
  text[10] = ' ';
  text.pop_back();  // "Z"
  return text + " UTC";
}

}  // namespace

audit::ComplianceBundle read_compliance_bundle(std::string_view text) {
  // Repeated keys are refused at every level; blanks only after the value.
  Json doc = types::parse_json(text, types::JsonReadOptions{types::kJsonMaxDepth, types::DuplicateKeys::Reject});
  audit::ComplianceBundle out;
  out.header = read_header(field(doc, "header", "ComplianceBundle"));
  const Json& rows = field(doc, "rows", "ComplianceBundle");
  if (!rows.is_array()) fail(types::invalid_type_message(rows, "a sequence"));
  // Rows are read in array order, and the first bad row stops the read. An empty array gives a
  // bundle with no rows.
  for (const auto& row : rows) out.rows.push_back(read_row(row));
  return out;
}

std::string escape_markdown_cell(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only '|' and LF are changed, so "a|b\nc" becomes "a\|b c". The reserve is only a lower bound,
  // since each '|' adds a byte.
  for (char c : text) {
    if (c == '|') {
      out += "\\|";
    } else if (c == '\n') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// substr clamps the count, so a hex text of 10 characters comes back whole.
std::string_view short_hmac(std::string_view hex) { return hex.substr(0, 16); }

std::string render_audit_transcript(const audit::ComplianceBundle& bundle) {
  const auto& h = bundle.header;
  const auto& proof = h.chain_proof;
  std::string out = "# Agent run \u2014 compliance evidence bundle\n\n";
  out += fmt::format("- **Framework:** {}\n", audit::framework_label(h.framework));
  out += fmt::format("- **Window:** {} \u2192 {}\n", transcript_time(h.window.from), transcript_time(h.window.to));
  out += fmt::format("- **Generated:** {}\n", transcript_time(h.generated_at));
  out += fmt::format("- **Chain proof (tamper-evident seal):** rows {}\u2013{} \u00b7 count {} \u00b7 end HMAC `{}`\n\n",
                     proof.first_id, proof.last_id, proof.count, proof.end_hmac_hex);
  // With no rows the table header is skipped too, so the transcript ends with the no-rows note
  // right after the proof line.
  if (bundle.rows.empty()) {
    out += "_No audited actions in this window._\n";
    return out;
  }
  out += "| # | time (UTC) | actor | action | resource | details |\n";
  out += "|---|------------|-------|--------|----------|---------|\n";
  for (const auto& row : bundle.rows) {
    // action is placed in backticks without going through escape_markdown_cell, and an absent
    // resource is shown as an em dash.
    out += fmt::format("| {} | {} | {} | `{}` | {} | {} |\n", row.id, transcript_time(row.ts),
                       escape_markdown_cell(row.actor), row.action,
                       row.resource ? escape_markdown_cell(*row.resource) : std::string("\u2014"),
                       escape_markdown_cell(row.details_summary));
  }
  return out;
}

}  // namespace kestrune::cli
