/*
 * Implements the incident store on SQLite through a connection pool; every database job runs
 * inside incident_call, which turns failures into IncidentStoreError. Jobs read rows into plain
 * structs with text columns, and status, severity and JSON are decoded only after the job returns,
 * so corrupt data surfaces as Backend errors outside the connection. Alert deduplication pairs a
 * lookup of the live row by source and external id with treating a unique or primary-key violation
 * on insert as a concurrent writer having stored that row first. Status changes go through a
 * compare-and-set on the expected current status, so a lost race shows up as zero changed rows.
 */
#include "incidents/store.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

#include "storage/repositories/timestamps.h"
#include "storage/repositories/uuid_blob.h"
#include "types/ids.h"

namespace kestrune::incidents {

namespace {

using storage::Connection;
using storage::Statement;

// Column order here fixes the indices read_incident_row uses; adding or moving a column means
// updating those reads.
constexpr std::string_view INCIDENT_COLUMNS =
    "id, source, external_id, title, severity, project, environment, occurred_at, raw_payload, status, "
    "created_at, updated_at";
// Order matches the reads in incident_history's RCA loop, indices 0 to 8.
constexpr std::string_view RCA_COLUMNS =
    "id, incident_id, session_id, summary, root_cause, confidence, action_items, raw_markdown, created_at";
// Order matches the repair reads in incident_history, indices 0 to 6.
constexpr std::string_view REPAIR_COLUMNS = "id, incident_id, rca_id, session_id, ok, summary, created_at";

// Built once at static initialisation from the column list.
const std::string kSelectById = fmt::format("SELECT {} FROM incidents WHERE id = ?", INCIDENT_COLUMNS);
// Live means any status outside the three literals, the same three that is_terminal reports.
const std::string kSelectLive = fmt::format(
    "SELECT {} FROM incidents WHERE source = ? AND external_id = ? AND status NOT IN ('resolved', 'failed', "
    "'dismissed')",
    INCIDENT_COLUMNS);
// Twelve placeholders in INCIDENT_COLUMNS order; the bind_all in upsert_incident follows it.
constexpr std::string_view kInsertIncident =
    "INSERT INTO incidents (id, source, external_id, title, severity, project, environment, occurred_at, "
    "raw_payload, status, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Only a live row is refreshed: a twin closed since the lookup keeps its
// payload, and the alert opens a new incident instead.
constexpr std::string_view kRefreshLive =
    "UPDATE incidents SET raw_payload = ?, severity = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
    "WHERE id = ? AND status NOT IN ('resolved', 'failed', 'dismissed')";
// Newest first; rowid breaks ties between rows with equal created_at texts.
const std::string kListAll =
    fmt::format("SELECT {} FROM incidents ORDER BY created_at DESC, rowid DESC", INCIDENT_COLUMNS);
const std::string kListStatus =
    fmt::format("SELECT {} FROM incidents WHERE status = ? ORDER BY created_at DESC, rowid DESC", INCIDENT_COLUMNS);
// Binds new status, id, then expected status; it changes nothing when the row has moved on or no
// longer exists, and callers read that as a lost race.
constexpr std::string_view kCompareAndSet =
    "UPDATE incidents SET status = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE id = ? AND "
    "status = ?";
constexpr std::string_view kInsertRca =
    "INSERT INTO incident_rcas (id, incident_id, session_id, summary, root_cause, confidence, action_items, "
    "raw_markdown, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertRepair =
    "INSERT INTO incident_repairs (id, incident_id, rca_id, session_id, ok, summary, created_at) VALUES (?, ?, "
    "?, ?, ?, ?, ?)";
const std::string kRcasOf =
    fmt::format("SELECT {} FROM incident_rcas WHERE incident_id = ? ORDER BY created_at DESC, rowid DESC", RCA_COLUMNS);
const std::string kRepairsOf = fmt::format(
    "SELECT {} FROM incident_repairs WHERE incident_id = ? ORDER BY created_at DESC, rowid DESC", REPAIR_COLUMNS);
// Only the two in-progress statuses that boot recovery moves are selected.
constexpr std::string_view kSelectStuck = "SELECT id, status FROM incidents WHERE status IN ('analyzing', 'repairing')";

// Compared with the extended result code of a SQLite DbError to tell foreign-key, unique and
// primary-key failures apart.
constexpr int kForeignKey = 787;
constexpr int kUnique = 2067;
constexpr int kPrimaryKey = 1555;

// Runs one job on a pooled connection: an IncidentStoreError passes as it
// is, a cancelled wait stays a cancellation, anything else is Backend with
// the database layer's text.
template <typename F>
auto incident_call(const storage::StorePool& pool, F fn)
    -> async::Task<std::invoke_result_t<F&, storage::Connection&>> {
  // run_raw's result is passed through unchanged; only exceptions are mapped.
  try {
    co_return co_await pool.run_raw(std::move(fn));
  } catch (const IncidentStoreError&) {
    throw;
  } catch (const std::exception& e) {
    // A cancellation that derives from std::exception is rethrown as it is rather than wrapped as
    // Backend.
    if (async::is_cancellation(std::current_exception())) throw;
    throw IncidentStoreError::backend(e.what());
  }
}

// Errors of any other kind give nullopt, so comparing the result with a code is false.
std::optional<int> sqlite_code(const storage::DbError& e) {
  if (e.kind() != storage::DbError::Kind::Sqlite) return std::nullopt;
  return e.code();
}

// The columns of an incidents row, severity, status and payload still text.
struct IncidentRow {
  IncidentId id;
  std::string source, external_id, title, severity, project;
  std::optional<std::string> environment;
  types::Timestamp occurred_at;
  std::string raw_payload, status;
  types::Timestamp created_at, updated_at;
};

// Indices follow INCIDENT_COLUMNS; environment is read as optional because the column may be NULL.
IncidentRow read_incident_row(const Statement& st) {
  IncidentRow r;
  r.id = storage::read_uuid(st, 0);
  r.source = st.get_text(1);
  r.external_id = st.get_text(2);
  r.title = st.get_text(3);
  r.severity = st.get_text(4);
  r.project = st.get_text(5);
  r.environment = st.get<std::optional<std::string>>(6);
  r.occurred_at = storage::read_timestamp(st, 7);
  r.raw_payload = st.get_text(8);
  r.status = st.get_text(9);
  r.created_at = storage::read_timestamp(st, 10);
  r.updated_at = storage::read_timestamp(st, 11);
  return r;
}

// A parse failure names the column, for example "corrupt JSON in incidents.raw_payload: ...", and
// is reported as Backend.
types::Json parse_stored_json(std::string_view column, const std::string& text) {
  try {
    return types::parse_json(text);
  } catch (const types::JsonError& e) {
    throw IncidentStoreError::backend(fmt::format("corrupt JSON in {}: {}", column, e.what()));
  }
}

// Status and severity are checked before anything is moved, so an unknown stored text throws
// Backend quoting it; the payload parse can also throw.
Incident incident_from_row(IncidentRow row) {
  auto status = parse_incident_status(row.status);
  if (!status) throw IncidentStoreError::backend("unknown incident status in DB: " + row.status);
  auto severity = parse_incident_severity(row.severity);
  if (!severity) throw IncidentStoreError::backend("unknown severity in DB: " + row.severity);
  Incident out;
  out.raw_payload = parse_stored_json("incidents.raw_payload", row.raw_payload);
  out.id = row.id;
  out.source = std::move(row.source);
  out.external_id = std::move(row.external_id);
  out.title = std::move(row.title);
  out.severity = *severity;
  out.project = std::move(row.project);
  out.environment = std::move(row.environment);
  out.occurred_at = row.occurred_at;
  out.status = *status;
  out.created_at = row.created_at;
  out.updated_at = row.updated_at;
  return out;
}

// The rows of one statement, converted only after the connection is
// released.
std::vector<IncidentRow> read_incident_rows(Statement& st) {
  // The rows stay as text here; callers decode them with incident_from_row after incident_call
  // returns.
  std::vector<IncidentRow> rows;
  while (st.step()) rows.push_back(read_incident_row(st));
  return rows;
}

// A value that cannot be serialised is the caller's input, so it becomes InvalidArgument labelled
// with `what`, for example "raw payload: ...".
std::string json_text(const types::Json& value, std::string_view what) {
  try {
    return types::to_json_text(value);
  } catch (const std::exception& e) {
    throw IncidentStoreError::invalid_argument(fmt::format("{}: {}", what, e.what()));
  }
}

// One compare-and-set; the number of rows changed.
int64_t compare_and_set(Connection& c, const IncidentId& id, IncidentStatus from, IncidentStatus to) {
  // Bind order follows kCompareAndSet: new status, id, expected status.
  return c.prepare(kCompareAndSet).bind_all(to_string(to), id, to_string(from)).execute();
}

}  // namespace

// after_live_lookup_ may be empty; when set, upsert_incident awaits it between finding a live twin
// and refreshing it.
SqliteIncidentStore::SqliteIncidentStore(storage::StorePool pool, AfterLiveLookup after_live_lookup)
    : pool_(std::move(pool)), after_live_lookup_(std::move(after_live_lookup)) {}

// The job only reads; a missing row becomes NotFound once the job has returned, and decoding
// happens then too.
async::Task<Incident> SqliteIncidentStore::fetch_incident_by_id(IncidentId id) {
  auto job = [id](Connection& c) -> std::optional<IncidentRow> {
    auto st = c.prepare(kSelectById);
    st.bind(1, id);
    if (!st.step()) return std::nullopt;
    return read_incident_row(st);
  };
  auto row = co_await incident_call(pool_, std::move(job));
  if (!row) throw IncidentStoreError::not_found();
  co_return incident_from_row(std::move(*row));
}

// Only the first matching row is stepped; nullopt when no live incident has this source and
// external id.
async::Task<std::optional<Incident>> SqliteIncidentStore::find_live_incident(std::string source,
                                                                             std::string external_id) {
  auto job = [source = std::move(source),
              external_id = std::move(external_id)](Connection& c) -> std::optional<IncidentRow> {
    auto st = c.prepare(kSelectLive);
    st.bind_all(source, external_id);
    if (!st.step()) return std::nullopt;
    return read_incident_row(st);
  };
  auto row = co_await incident_call(pool_, std::move(job));
  if (!row) co_return std::nullopt;
  co_return incident_from_row(std::move(*row));
}

// Serialises before the job, so a bad payload fails as InvalidArgument without a connection. Zero
// changed rows means the incident is no longer live and gives nullopt, letting upsert fall back to
// inserting; otherwise the row is re-read so the result carries the database's new updated_at.
// Only payload and severity are refreshed, not title or other fields.
async::Task<std::optional<Incident>> SqliteIncidentStore::refresh_live_incident(IncidentId id, const NewIncident& alert,
                                                                                const types::Json& raw_payload) {
  std::string payload = json_text(raw_payload, "raw payload");
  std::string severity(to_string(alert.severity));
  auto job = [id, payload = std::move(payload), severity = std::move(severity)](Connection& c) {
    return c.prepare(kRefreshLive).bind_all(payload, severity, id).execute();
  };
  int64_t changed = co_await incident_call(pool_, std::move(job));
  if (changed == 0) co_return std::nullopt;
  co_return co_await fetch_incident_by_id(id);
}

// The result's flag is true when an existing live incident was refreshed and false when a new one
// was inserted.
async::Task<UpsertResult> SqliteIncidentStore::upsert_incident(NewIncident alert, types::Json raw_payload) {
  // Twice at most: a twin closed between the lookup and its refresh sends
  // the alert back to the insert path once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto twin = co_await find_live_incident(alert.source, alert.external_id);
    if (twin) {
      // The hook runs in the gap where a concurrent close can happen, before the refresh.
      if (after_live_lookup_) co_await after_live_lookup_(*twin);
      auto refreshed = co_await refresh_live_incident(twin->id, alert, raw_payload);
      if (refreshed) co_return UpsertResult{std::move(*refreshed), true};
      // The twin closed after the lookup; go round and look again.
      continue;
    }

    Incident incident;
    // A fresh random id; created_at and updated_at share one timestamp so the new row starts
    // unmodified.
    incident.id = types::random_uuid_bytes();
    incident.source = alert.source;
    incident.external_id = alert.external_id;
    incident.title = alert.title;
    incident.severity = alert.severity;
    incident.project = alert.project;
    incident.environment = alert.environment;
    incident.occurred_at = alert.occurred_at;
    incident.status = IncidentStatus::Open;
    incident.created_at = types::Timestamp::now();
    incident.updated_at = incident.created_at;
    std::string payload = json_text(raw_payload, "raw payload");
    // The job captures incident by reference and runs while this coroutine awaits it. A unique or
    // primary-key violation returns false instead of throwing, so the losing writer can take the
    // refresh path below.
    auto insert = [&incident, payload = std::move(payload)](Connection& c) -> bool {
      std::string now = storage::encode_timestamp(incident.created_at);
      try {
        c.prepare(kInsertIncident)
            .bind_all(incident.id, incident.source, incident.external_id, incident.title, to_string(incident.severity),
                      incident.project, incident.environment, storage::encode_timestamp(incident.occurred_at), payload,
                      to_string(IncidentStatus::Open), now, now)
            .execute();
      } catch (const storage::DbError& e) {
        auto code = sqlite_code(e);
        if (code && (*code == kUnique || *code == kPrimaryKey)) return false;
        // Other database errors propagate and incident_call reports them as Backend.
        throw;
      }
      return true;
    };
    bool inserted = co_await incident_call(pool_, std::move(insert));
    if (inserted) {
      // The payload is moved only after a successful insert, because every other path still needs
      // it for a refresh or the next attempt.
      incident.raw_payload = std::move(raw_payload);
      co_return UpsertResult{std::move(incident), false};
    }
    // Another writer stored the live twin first.
    auto winner = co_await find_live_incident(alert.source, alert.external_id);
    // The insert hit a constraint but no live row matches, so there is nothing to refresh.
    if (!winner) throw IncidentStoreError::backend("dedup index violated but no live row found");
    auto refreshed = co_await refresh_live_incident(winner->id, alert, raw_payload);
    // When the winner closed before the refresh, the loop makes its second and final attempt.
    if (refreshed) co_return UpsertResult{std::move(*refreshed), true};
  }
  // Reached when both attempts ended without an insert or a refresh.
  throw IncidentStoreError::backend("dedup index violated but no live row found");
}

async::Task<Incident> SqliteIncidentStore::get_incident(IncidentId id) { co_return co_await fetch_incident_by_id(id); }

// With no filter every incident is listed, otherwise only those whose stored status text matches;
// rows are decoded after the job.
async::Task<std::vector<Incident>> SqliteIncidentStore::list_incidents(std::optional<IncidentStatus> status) {
  auto job = [status](Connection& c) {
    if (!status) {
      auto st = c.prepare(kListAll);
      return read_incident_rows(st);
    }
    auto st = c.prepare(kListStatus);
    st.bind(1, to_string(*status));
    return read_incident_rows(st);
  };
  auto rows = co_await incident_call(pool_, std::move(job));
  std::vector<Incident> out;
  out.reserve(rows.size());
  for (auto& row : rows) out.push_back(incident_from_row(std::move(row)));
  co_return out;
}

// Reads the current status, checks the table, then writes with a compare-and-set on that status:
// Open to Analyzing passes the check and updates only if the row is still open when the write
// runs.
async::Task<Incident> SqliteIncidentStore::transition_incident(IncidentId id, IncidentStatus to) {
  Incident current = co_await fetch_incident_by_id(id);
  IncidentStatus from = current.status;
  if (!transition_allowed(from, to)) {
    throw IncidentStoreError::illegal_transition(std::string(to_string(from)), std::string(to_string(to)));
  }
  auto job = [id, from, to](Connection& c) { return compare_and_set(c, id, from, to); };
  int64_t changed = co_await incident_call(pool_, std::move(job));
  // Re-read so the caller gets the updated_at the database set.
  if (changed > 0) co_return co_await fetch_incident_by_id(id);
  // Another writer moved it first (or removed it).
  Incident now = co_await fetch_incident_by_id(id);
  // Reports the status that actually won; if the row disappeared, the fetch above has already
  // thrown NotFound.
  throw IncidentStoreError::illegal_transition(std::string(to_string(now.status)), std::string(to_string(to)));
}

// Action items are serialised before the job, so a bad value fails as InvalidArgument; a
// foreign-key failure means no incident has this incident_id and becomes NotFound.
async::Task<void> SqliteIncidentStore::insert_rca(IncidentRca rca) {
  std::string items = json_text(rca.action_items, "action items");
  auto job = [&rca, items = std::move(items)](Connection& c) {
    try {
      c.prepare(kInsertRca)
          .bind_all(rca.id, rca.incident_id, rca.session_id, rca.summary, rca.root_cause, rca.confidence, items,
                    rca.raw_markdown, storage::encode_timestamp(rca.created_at))
          .execute();
    } catch (const storage::DbError& e) {
      // The optional comparison is false for non-SQLite errors, which are rethrown.
      if (sqlite_code(e) == kForeignKey) throw IncidentStoreError::not_found();
      throw;
    }
  };
  co_await incident_call(pool_, std::move(job));
}

// ok is stored as the integer 1 or 0; a foreign-key failure on incident_id or rca_id becomes
// NotFound.
async::Task<void> SqliteIncidentStore::insert_repair(IncidentRepair repair) {
  auto job = [&repair](Connection& c) {
    try {
      c.prepare(kInsertRepair)
          .bind_all(repair.id, repair.incident_id, repair.rca_id, repair.session_id, int64_t{repair.ok ? 1 : 0},
                    repair.summary, storage::encode_timestamp(repair.created_at))
          .execute();
    } catch (const storage::DbError& e) {
      if (sqlite_code(e) == kForeignKey) throw IncidentStoreError::not_found();
      throw;
    }
  };
  co_await incident_call(pool_, std::move(job));
}

// The incident is fetched first, so an unknown id throws NotFound before any listing; both lists
// are then read in one job on the same connection, newest first.
async::Task<IncidentHistory> SqliteIncidentStore::incident_history(IncidentId id) {
  IncidentHistory history;
  history.incident = co_await fetch_incident_by_id(id);
  struct RcaRow {
    IncidentRca rca;
    std::string action_items;
  };
  struct Rows {
    std::vector<RcaRow> rcas;
    std::vector<IncidentRepair> repairs;
  };
  auto job = [id](Connection& c) {
    Rows rows;
    auto rs = c.prepare(kRcasOf);
    rs.bind(1, id);
    while (rs.step()) {
      RcaRow r;
      r.rca.id = storage::read_uuid(rs, 0);
      r.rca.incident_id = storage::read_uuid(rs, 1);
      r.rca.session_id = rs.get_text(2);
      r.rca.summary = rs.get_text(3);
      r.rca.root_cause = rs.get_text(4);
      r.rca.confidence = rs.get_double(5);
      // Kept as text and parsed only after the connection is released.
      r.action_items = rs.get_text(6);
      r.rca.raw_markdown = rs.get_text(7);
      r.rca.created_at = storage::read_timestamp(rs, 8);
      rows.rcas.push_back(std::move(r));
    }
    auto ps = c.prepare(kRepairsOf);
    ps.bind(1, id);
    while (ps.step()) {
      IncidentRepair p;
      p.id = storage::read_uuid(ps, 0);
      p.incident_id = storage::read_uuid(ps, 1);
      p.rca_id = storage::read_uuid(ps, 2);
      p.session_id = ps.get_text(3);
      p.ok = ps.get_bool(4);
      p.summary = ps.get_text(5);
      p.created_at = storage::read_timestamp(ps, 6);
      rows.repairs.push_back(std::move(p));
    }
    return rows;
  };
  Rows rows = co_await incident_call(pool_, std::move(job));
  for (auto& r : rows.rcas) {
    // Corrupt stored action items throw Backend and fail the whole history.
    r.rca.action_items = parse_stored_json("incident_rcas.action_items", r.action_items);
    history.rcas.push_back(std::move(r.rca));
  }
  history.repairs = std::move(rows.repairs);
  co_return history;
}

// Reads every incident stuck in analyzing or repairing, then moves analyzing back to open and
// repairing to failed, each by a compare-and-set on the status just read, all on one connection. A
// row changed by another writer since the select is skipped and left out of the result.
async::Task<std::vector<ReconciledIncident>> SqliteIncidentStore::recover_stuck_incidents() {
  auto job = [](Connection& c) {
    std::vector<ReconciledIncident> moved;
    std::vector<std::pair<IncidentId, std::string>> stuck;
    auto st = c.prepare(kSelectStuck);
    while (st.step()) stuck.emplace_back(storage::read_uuid(st, 0), st.get_text(1));
    for (auto& [id, status] : stuck) {
      // Any text other than "analyzing" is taken as repairing, which holds because the select
      // returns only these two statuses.
      IncidentStatus from = status == "analyzing" ? IncidentStatus::Analyzing : IncidentStatus::Repairing;
      IncidentStatus to = from == IncidentStatus::Analyzing ? IncidentStatus::Open : IncidentStatus::Failed;
      if (compare_and_set(c, id, from, to) > 0) moved.push_back({id, from, to});
    }
    return moved;
  };
  co_return co_await incident_call(pool_, std::move(job));
}

}  // namespace kestrune::incidents
