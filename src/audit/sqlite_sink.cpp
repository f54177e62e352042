/*
 * Appends entries to the audit chain and decides whether personal data is masked first. prepare
 * masks the entry when redacting, stamps the tenant and checks its nesting. append_on then links
 * and inserts it in one immediate transaction on a pooled connection. The async and blocking
 * appends share both steps and differ only in how the pool runs the job. Store errors leave them
 * as AuditError Database through rethrow_as_audit_error. SqliteHotlAuditSink turns those errors
 * into a failure result.
 */
#include "audit/sqlite_sink.h"

#include <cstdlib>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "audit/audit_error.h"
#include "audit/audit_reader.h"
#include "storage/connection.h"
#include "types/redact.h"
#include "types/utf8.h"

namespace kestrune::audit {
namespace {

// The row with the highest id is the chain head; it is read again inside every append's
// transaction.
constexpr std::string_view kHeadSql = "SELECT hmac FROM audit_log ORDER BY id DESC LIMIT 1";
constexpr std::string_view kInsertSql =
    "INSERT INTO audit_log (ts, actor, action, resource, details, prev_hmac, hmac) "
    "VALUES (?, ?, ?, ?, ?, ?, ?) RETURNING id";

// Strings are masked in place; arrays and objects are walked recursively, so only values change
// and object keys stay as they were.
void redact_json(types::Json& value) {
  if (value.is_string()) {
    value = types::redact_text(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& element : value) redact_json(element);
  }
}

// True when `value` nests more than `limit` arrays and objects; stops
// descending past the limit, so any depth is safe to check.
bool nests_deeper_than(const types::Json& value, size_t limit) {
  if (!value.is_array() && !value.is_object()) return false;
  // Each container step uses up one level. Example: {"a":[1]} with limit 1 descends into [1] with
  // limit 0, which is a container, so it returns true (two levels nest deeper than one).
  if (limit == 0) return true;
  for (const auto& element : value) {
    if (nests_deeper_than(element, limit - 1)) return true;
  }
  return false;
}

// One append inside one job. `entry` is already masked and stamped.
AuditLogRow append_on(storage::Connection& conn, std::string_view key, AuditEntry entry) {
  // Taking the write lock before the head is read means no other writer can insert between this
  // read and the insert below.
  storage::Transaction tx(conn, storage::TxMode::Immediate);
  // With no row yet, the first entry links to the genesis value.
  Hmac prev = kGenesisHmac;
  {
    auto head = conn.prepare(kHeadSql);
    if (head.step()) {
      storage::Blob bytes = head.get_blob(0);
      // Throwing here, before the commit, leaves the transaction uncommitted, so nothing is
      // written.
      if (bytes.size() != kHmacBytes) throw AuditError::invalid_hmac_length();
      prev = hmac_of(bytes);
    }
  }
  const Hmac hmac = compute_record_hmac(key, prev, entry);
  std::string details;
  try {
    // Details are rendered after the hmac is computed; a rendering failure becomes Canonical and
    // the uncommitted insert never happens.
    details = audit_details_column_text(entry.details);
  } catch (const std::exception& e) {
    throw AuditError::canonical(e.what());
  }
  int64_t id = 0;
  {
    auto insert = conn.prepare(kInsertSql);
    insert.bind_all(audit_ts_column_text(entry.ts), entry.actor, entry.action, entry.resource, details, prev, hmac);
    // RETURNING yields one row on success; no row is reported as a store error, which callers turn
    // into Database.
    if (!insert.step()) throw storage::DbError::row_not_found();
    id = insert.get_int(0);
  }
  tx.commit();
  // The caller gets the id the store assigned, the prepared entry and both links as blobs.
  return AuditLogRow{id, std::move(entry), storage::Blob(prev.begin(), prev.end()),
                     storage::Blob(hmac.begin(), hmac.end())};
}

// The store's errors become Database; our own pass through.
[[noreturn]] void rethrow_as_audit_error(std::exception_ptr e) {
  // Rethrowing the captured exception lets the catch clauses sort it by type: AuditError leaves
  // unchanged, DbError is wrapped with the original kept as its cause.
  try {
    std::rethrow_exception(e);
  } catch (const AuditError&) {
    throw;
  } catch (const storage::DbError& db) {
    throw AuditError::database(db.display(), e);
  }
}

}  // namespace

bool audit_redact_pii_switch(std::optional<std::string_view> value) {
  // Unset or non-UTF-8 values keep masking on.
  if (!value || !types::is_valid_utf8(*value)) return true;
  std::string word(types::trim_unicode_white_space(*value));
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Example: " OFF " trims and lowers to "off", which turns masking off; "offf" or "" keeps it on.
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

bool audit_redact_pii_enabled() {
  // The environment is read on every call, not cached.
  const char* value = std::getenv(std::string(kAuditRedactPiiEnv).c_str());
  return audit_redact_pii_switch(value ? std::optional<std::string_view>(value) : std::nullopt);
}

AuditEntry redact_audit_entry(AuditEntry entry) {
  entry.actor = types::redact_text(entry.actor);
  if (entry.resource) entry.resource = types::redact_text(*entry.resource);
  redact_json(entry.details);
  return entry;
}

SqliteAuditSink::SqliteAuditSink(std::string signing_key, storage::StorePool pool, bool redact_pii)
    : signing_key_(std::move(signing_key)), pool_(std::move(pool)), redact_pii_(redact_pii) {}

AuditEntry SqliteAuditSink::prepare(AuditEntry entry) const {
  // Masking precedes validation and linking, so the hmac covers the masked text.
  if (redact_pii_) entry = redact_audit_entry(std::move(entry));
  entry.tenant_id = std::string(kAuditTenantId);
  validate_audit_entry(entry);
  // The reader refuses deeper details; a row it could not decode would make
  // the whole chain unverifiable.
  if (nests_deeper_than(entry.details, kAuditDetailsMaxDepth)) {
    throw AuditError::canonical(fmt::format("details nest deeper than {} levels", kAuditDetailsMaxDepth));
  }
  return entry;
}

asio::awaitable<AuditLogRow> SqliteAuditSink::append_audit_entry(AuditEntry entry) const {
  // prepare runs before the job is queued, so a Canonical error throws before any connection is
  // taken; the job holds its own copy of the key.
  auto job = [key = signing_key_, entry = prepare(std::move(entry))](storage::Connection& c) mutable {
    return append_on(c, key, std::move(entry));
  };
  try {
    // AuditError thrown inside append_on passes this catch untouched; only store errors are
    // converted.
    co_return co_await pool_.run_raw(std::move(job));
  } catch (const storage::DbError&) {
    rethrow_as_audit_error(std::current_exception());
  }
}

AuditLogRow SqliteAuditSink::append_audit_entry_blocking(AuditEntry entry) const {
  auto prepared = prepare(std::move(entry));
  try {
    // Capturing by reference is enough because this call waits for the job to finish; append_on
    // receives its own copy of the prepared entry.
    return pool_.run_blocking_raw([&](storage::Connection& c) { return append_on(c, signing_key_, prepared); });
  } catch (const storage::DbError&) {
    rethrow_as_audit_error(std::current_exception());
  }
}

std::string SqliteAuditSink::describe() const {
  return std::string("SqliteAuditSink { redact_pii: ") + (redact_pii_ ? "true" : "false") + ", .. }";
}

SqliteHotlAuditSink::SqliteHotlAuditSink(std::shared_ptr<const SqliteAuditSink> inner) : inner_(std::move(inner)) {}

std::string SqliteHotlAuditSink::describe() const {
  return "SqliteHotlAuditSink { inner: " + inner_->describe() + " }";
}

asio::awaitable<AuditAppendResult> SqliteHotlAuditSink::append(AuditEntry entry) {
  // The sink stays alive for the whole append even if this object goes.
  auto inner = inner_;
  try {
    // The stored row is discarded. Only AuditError becomes a failure result; any other exception
    // propagates.
    co_await inner->append_audit_entry(std::move(entry));
  } catch (const AuditError& e) {
    co_return AuditAppendResult::failure(e.display());
  }
  co_return AuditAppendResult::success();
}

}  // namespace kestrune::audit
