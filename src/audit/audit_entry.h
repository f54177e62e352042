// The audit record and the HMAC-SHA256 chain that links stored records.
//
// Every stored row carries prev_hmac (the hmac of the row before it; 32
// zero bytes for the first row) and
//   hmac = HMAC-SHA256(key, prev_hmac || message)
// where the message is
//   ts (RFC 3339 UTC, nine fraction digits, "Z") 0x00 tenant_id 0x00 actor
//   0x00 action 0x00 resource (nothing when absent) 0x00 canonical_json(details)
// The chain order is the row id order. A single byte of difference in this
// encoding breaks every existing chain: every writer and verifier goes
// through compute_record_hmac.
//
// The fields are joined by 0x00 without escaping, so the writer refuses
// entries that hold 0x00 in a joined field (validate_audit_entry); two
// different records can then never share a message.
//
// Pure functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/json.h"
#include "types/time.h"

namespace kestrune::audit {

// The one tenant of the system. Authenticated in every record, never stored.
inline constexpr std::string_view kAuditTenantId = "ten_local_owner";

inline constexpr size_t kHmacBytes = 32;
using Hmac = std::array<uint8_t, kHmacBytes>;

// The predecessor of the first row.
inline constexpr Hmac kGenesisHmac{};

// The stored bytes of a link as an Hmac. REQUIRES: bytes.size() == kHmacBytes
// (callers check the length and report InvalidHmacLength first).
inline Hmac hmac_of(std::span<const uint8_t> bytes) {
  Hmac h{};
  for (size_t i = 0; i < kHmacBytes && i < bytes.size(); ++i) h[i] = bytes[i];
  return h;
}

struct AuditEntry {
  // Always kAuditTenantId; the writer overwrites whatever is here.
  std::string tenant_id{kAuditTenantId};
  // Who acted: "owner", "agent", "system", "cli:owner", "scheduler:<job>",
  // or an operator's name.
  std::string actor;
  // A dotted verb: "agent.run", "hotl.decision", ...
  std::string action;
  std::optional<std::string> resource;
  // Any JSON value, in practice an object; members keep insertion order.
  types::Json details;
  // The producer's clock when it built the record.
  types::Timestamp ts;
};

// One stored row. prev_hmac and hmac are byte strings as read; the writer
// always stores 32 bytes each.
struct AuditLogRow {
  int64_t id = 0;
  AuditEntry entry;
  std::vector<uint8_t> prev_hmac;
  std::vector<uint8_t> hmac;
};

// Canonical JSON: members of every object at every depth sorted by the
// bytes of their keys, arrays in order, no white space; strings escape
// only '"', '\\' and bytes below 0x20; floats in their shortest round-trip
// form ("1.0", "1e+16", "-0.0"). Integers and floats of equal value render
// differently.
std::string canonical_json(const types::Json& value);

// The bytes after prev_hmac that the record's HMAC covers.
std::string record_hmac_message(const AuditEntry& entry);

// HMAC-SHA256 under `key` (any length, including empty) of `prev_hmac`
// followed by record_hmac_message(entry). Throws AuditError Canonical if
// the details cannot be rendered.
Hmac compute_record_hmac(std::string_view key, const Hmac& prev_hmac, const AuditEntry& entry);

// Refuses (AuditError Canonical) an entry whose tenant_id, actor, action or
// resource holds a 0x00 byte: the HMAC message joins those fields with
// 0x00, so such an entry could share its MAC with a different one. The
// writer calls this before it links an entry; verifiers do not, so chains
// written before the check still verify.
void validate_audit_entry(const AuditEntry& entry);

// The stored forms of an entry's fields: the ts column ("+00:00", fraction
// only when non-zero, 3, 6 or 9 digits) and the details column (compact
// JSON in the value's own member order; null is "null").
std::string audit_ts_column_text(const types::Timestamp& ts);
std::string audit_details_column_text(const types::Json& details);

}  // namespace kestrune::audit
