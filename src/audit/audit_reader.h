// Reading the audit chain back: the window query, row decoding, the chain
// walk, and the reader and verifier built from them.
//
// Window bounds are bound in the stored timestamp form ("+00:00", fraction
// only when non-zero), in which text order is time order, and both are
// inclusive. One SELECT per call on one pooled connection, without a
// transaction: under WAL it reads one consistent snapshot, so rows appended
// meanwhile are not part of the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "audit/audit_entry.h"
#include "audit/audit_services.h"
#include "storage/db.h"
#include "types/time.h"

namespace kestrune::audit {

// Details nest at most this deep: the writer refuses deeper values so that
// every stored row can be read back.
inline constexpr size_t kAuditDetailsMaxDepth = 256;

// "SELECT id, ts, actor, action, resource, details, prev_hmac, hmac FROM
// audit_log WHERE (?1 IS NULL OR ts >= ?1) AND (?2 IS NULL OR ts <= ?2)
// ORDER BY id ASC LIMIT ?3".
extern const std::string_view kFetchAuditRowsSql;

// One stored row as selected, before decoding.
struct FetchedAuditRow {
  int64_t id = 0;
  types::Timestamp ts;
  std::string actor;
  std::string action;
  std::optional<std::string> resource;
  std::string details;
  std::vector<uint8_t> prev_hmac;
  std::vector<uint8_t> hmac;
};

// Rows with since <= ts <= until (absent bound: open), ascending id, at most
// `limit` (negative: all), each decoded with `tenant_id`. Throws AuditError:
// Database when the query fails or a column cannot be read (NULL details or
// prev_hmac, a ts that is not a time), else the first row's decoding error;
// never a partial list.
asio::awaitable<std::vector<AuditLogRow>> fetch_audit_rows(storage::StorePool pool, std::string tenant_id,
                                                           std::optional<types::Timestamp> since,
                                                           std::optional<types::Timestamp> until, int64_t limit);

// Throws InvalidHmacLength when prev_hmac or hmac is not 32 bytes, Canonical
// "details decode: ..." when details is not JSON.
AuditLogRow decode_audit_row(FetchedAuditRow row, std::string_view tenant_id);

// Checks each row's link against the one before it (the first against
// `start_link`) and its hmac against compute_record_hmac under `key`.
// Throws the first failure: InvalidHmacLength, LinkBroken(previous id or 0,
// id), HmacMismatch(id), or Canonical. Pure.
void walk_audit_chain(std::string_view key, const Hmac& start_link, const std::vector<AuditLogRow>& rows);

// Lowercase hex, two digits per byte.
std::string hex_lower(const std::vector<uint8_t>& bytes);

// The view of a decoded row: tenant dropped, hashes in hex.
AuditEntryView audit_entry_view(AuditLogRow row);

}  // namespace kestrune::audit
