/*
 * Reads the audit log back from SQLite, decodes each row and checks its HMAC chain.
 * fetch_audit_rows turns the optional window bounds into stored timestamp text and runs
 * select_rows on a pooled connection; select_rows decodes each row through decode_audit_row as it
 * is read. Storage failures come back as AuditError database errors, and decoding errors pass
 * through unchanged. walk_audit_chain takes the decoded rows in ascending id order and a start
 * link, and each row's recomputed hmac becomes the link expected of the next row. audit_entry_view
 * turns a decoded row into the listed form.
 */
#include "audit/audit_reader.h"

#include <algorithm>
#include <utility>

#include "audit/audit_error.h"
#include "storage/connection.h"
#include "types/json.h"

namespace kestrune::audit {

// An absent bound is bound as NULL, which makes its `?1 IS NULL` or `?2 IS NULL` test true, so
// that side of the window is open; the bounds are compared with ts as text, and under SQLite a
// negative LIMIT returns every row.
const std::string_view kFetchAuditRowsSql =
    "SELECT id, ts, actor, action, resource, details, prev_hmac, hmac FROM audit_log "
    "WHERE (?1 IS NULL OR ts >= ?1) AND (?2 IS NULL OR ts <= ?2) ORDER BY id ASC LIMIT ?3";

namespace {

// Returning nullopt makes the statement bind NULL rather than a timestamp text, which opens that
// side of the window.
std::optional<std::string> bound_text(const std::optional<types::Timestamp>& t) {
  if (!t) return std::nullopt;
  return audit_ts_column_text(*t);
}

types::Timestamp read_ts(const storage::Statement& st, int col) {
  std::string_view text = st.get_text_view(col);
  auto ts = types::parse_rfc3339(text);
  // RFC 3339 is tried first and the lenient parser only if it fails; a text that neither parser
  // accepts becomes a column decode error naming column 1 ("ts") and holding the text itself.
  if (!ts) ts = types::parse_datetime_lenient(text);
  if (!ts) throw storage::DbError::column_decode(col, "ts", "not a timestamp: " + std::string(text));
  return *ts;
}

// Each row is decoded as soon as it is read, so the selected texts of one
// row at a time are held beside the decoded list.
std::vector<AuditLogRow> select_rows(storage::Connection& conn, const std::string& tenant_id,
                                     const std::optional<std::string>& since, const std::optional<std::string>& until,
                                     int64_t limit) {
  auto st = conn.prepare(kFetchAuditRowsSql);
  // The argument order must match the placeholders: since for ?1, until for ?2, limit for ?3.
  st.bind_all(since, until, limit);
  std::vector<AuditLogRow> rows;
  while (st.step()) {
    FetchedAuditRow row;
    row.id = st.get_int(0);
    row.ts = read_ts(st, 1);
    row.actor = st.get_text(2);
    row.action = st.get_text(3);
    row.resource = st.get<std::optional<std::string>>(4);
    row.details = st.get_text(5);
    row.prev_hmac = st.get_blob(6);
    row.hmac = st.get_blob(7);
    // A decode failure throws out of the loop and drops the rows already collected, so callers get
    // all rows or an exception.
    rows.push_back(decode_audit_row(std::move(row), tenant_id));
  }
  return rows;
}

bool equal_link(const std::vector<uint8_t>& stored, const Hmac& expected) {
  // The size test comes first, so std::equal never reads past the end of `expected` when the
  // stored value is longer.
  return stored.size() == expected.size() && std::equal(stored.begin(), stored.end(), expected.begin());
}

}  // namespace

asio::awaitable<std::vector<AuditLogRow>> fetch_audit_rows(storage::StorePool pool, std::string tenant_id,
                                                           std::optional<types::Timestamp> since,
                                                           std::optional<types::Timestamp> until, int64_t limit) {
  // The job runs on a pool connection after this frame suspends, so it owns its tenant string and
  // its bound texts; the bounds are converted to text here, once, before the job is queued.
  auto job = [tenant_id = std::move(tenant_id), since = bound_text(since), until = bound_text(until),
              limit](storage::Connection& c) { return select_rows(c, tenant_id, since, until, limit); };
  try {
    co_return co_await pool.run_raw(std::move(job));
  } catch (const storage::DbError& e) {
    // Only DbError is rewrapped here, with the original kept as the cause; AuditError thrown by
    // decode_audit_row inside the job reaches the caller unchanged.
    throw AuditError::database(e.display(), std::current_exception());
  }
}

AuditLogRow decode_audit_row(FetchedAuditRow row, std::string_view tenant_id) {
  // Both lengths are checked before details are parsed, so a row with a bad link length never
  // reaches the JSON parser.
  if (row.prev_hmac.size() != kHmacBytes || row.hmac.size() != kHmacBytes) throw AuditError::invalid_hmac_length();
  AuditLogRow out;
  try {
    types::JsonReadOptions options;
    // The depth cap is the same one the writer enforces, so any row the writer accepted parses
    // here.
    options.max_depth = kAuditDetailsMaxDepth;
    out.entry.details = types::parse_json(row.details, options);
  } catch (const types::JsonError& e) {
    throw AuditError::canonical("details decode: " + e.display());
  }
  out.id = row.id;
  out.entry.tenant_id = std::string(tenant_id);
  out.entry.actor = std::move(row.actor);
  out.entry.action = std::move(row.action);
  out.entry.resource = std::move(row.resource);
  out.entry.ts = row.ts;
  out.prev_hmac = std::move(row.prev_hmac);
  out.hmac = std::move(row.hmac);
  return out;
}

// last_id starts at 0, so a broken link on the first row is reported as LinkBroken(0, id); with
// ids 5 and 6, a wrong prev_hmac on row 6 gives LinkBroken(5, 6).
void walk_audit_chain(std::string_view key, const Hmac& start_link, const std::vector<AuditLogRow>& rows) {
  Hmac expected = start_link;
  int64_t last_id = 0;
  for (const auto& row : rows) {
    if (row.prev_hmac.size() != kHmacBytes || row.hmac.size() != kHmacBytes) throw AuditError::invalid_hmac_length();
    if (!equal_link(row.prev_hmac, expected)) throw AuditError::link_broken(last_id, row.id);
    // The hmac is computed over the row's own prev_hmac, which the check above has shown to equal
    // `expected`, together with the decoded entry, including the tenant that decode_audit_row
    // stamped.
    const Hmac computed = compute_record_hmac(key, hmac_of(row.prev_hmac), row.entry);
    if (!equal_link(row.hmac, computed)) throw AuditError::hmac_mismatch(row.id);
    expected = computed;
    last_id = row.id;
  }
}

// Each byte becomes its high nibble, then its low nibble, so 0xAB becomes "ab" and an empty vector
// gives "".
std::string hex_lower(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

// The row is taken by value so that its strings and details can be moved into the view rather than
// copied.
AuditEntryView audit_entry_view(AuditLogRow row) {
  return AuditEntryView{row.id,
                        row.entry.ts,
                        std::move(row.entry.actor),
                        std::move(row.entry.action),
                        std::move(row.entry.resource),
                        std::move(row.entry.details),
                        hex_lower(row.prev_hmac),
                        hex_lower(row.hmac)};
}

}  // namespace kestrune::audit
