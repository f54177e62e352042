// The one writer of the audit chain, over the store's audit_log table.
//
// Every append is one "BEGIN IMMEDIATE" transaction on a pooled connection:
// read the head row's hmac (32 zero bytes on an empty table), link the entry
// with compute_record_hmac, insert it, commit. The head is re-read inside
// every append and never cached, because the server's sink and separate
// command-line processes append to the same file; SQLite's write lock
// (held from BEGIN IMMEDIATE to COMMIT, busy time-out 5 s) is what keeps
// the chain from forking. A failed or abandoned append rolls back and
// leaves its connection clean (storage::Transaction).
//
// The sink also carries the key and the pool for the chain's reader,
// verifier and exporter (audit/audit_reader.h).
//
// Thread safety: immutable after construction; any number of tasks may
// append at once. Held as std::shared_ptr<const SqliteAuditSink>.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/awaitable.h"
#include "audit/audit_entry.h"
#include "audit/audit_sink.h"
#include "storage/db.h"

namespace kestrune::audit {

// The switch of the server sink's personal-data masking.
inline constexpr std::string_view kAuditRedactPiiEnv = "KESTRUNE_AUDIT_REDACT_PII";

// The default-on rule: the value trimmed of Unicode white space and
// ASCII-lower-cased turns redaction off only when it is "0", "no", "off" or
// "false"; unset, not UTF-8, empty or any other text leaves it on.
bool audit_redact_pii_switch(std::optional<std::string_view> value);
// The rule applied to the process environment, read at the call.
bool audit_redact_pii_enabled();

// A copy of `entry` with actor, resource (when present) and every string
// inside details passed through types::redact_text; member names, their
// order, array order and every other value are kept. tenant_id, action and
// ts are unchanged.
AuditEntry redact_audit_entry(AuditEntry entry);

class SqliteAuditSink {
 public:
  // `signing_key` is the HMAC key's bytes; callers resolve it and never pass
  // an empty one. With `redact_pii` every entry is masked before it is
  // linked, so the chain authenticates exactly what is stored.
  SqliteAuditSink(std::string signing_key, storage::StorePool pool, bool redact_pii);

  // Appends `entry` and returns the stored row: its id, the entry as linked
  // and stored (masked when redacting, tenant "ten_local_owner", ts
  // unchanged), prev_hmac and hmac. Throws AuditError: Canonical for an
  // entry with 0x00 in a joined field (nothing is written), InvalidHmacLength
  // when the head row's hmac is not 32 bytes, Database for anything the
  // store reports (pool time-out, busy lock, failed insert or commit).
  asio::awaitable<AuditLogRow> append_audit_entry(AuditEntry entry) const;
  // The same append, waiting on the calling thread (command-line tools).
  // REQUIRES: not called on an I/O thread or inside a pool job.
  AuditLogRow append_audit_entry_blocking(AuditEntry entry) const;

  const std::string& signing_key() const noexcept { return signing_key_; }
  const storage::StorePool& pool() const noexcept { return pool_; }
  bool redact_pii() const noexcept { return redact_pii_; }

  // "SqliteAuditSink { redact_pii: true, .. }": never the key.
  std::string describe() const;

 private:
  AuditEntry prepare(AuditEntry entry) const;

  std::string signing_key_;
  storage::StorePool pool_;
  bool redact_pii_;
};

// HotlAuditSink over a SqliteAuditSink: the row is dropped, an AuditError
// becomes its display text.
class SqliteHotlAuditSink final : public HotlAuditSink {
 public:
  explicit SqliteHotlAuditSink(std::shared_ptr<const SqliteAuditSink> inner);

  std::string describe() const override;
  asio::awaitable<AuditAppendResult> append(AuditEntry entry) override;

  const std::shared_ptr<const SqliteAuditSink>& inner() const noexcept { return inner_; }

 private:
  std::shared_ptr<const SqliteAuditSink> inner_;
};

}  // namespace kestrune::audit
