// The audit chain as seen from local commands: the signing key they use and
// the scheduler's append interface over a local audit sink.
//
// Commands that append to the chain themselves (`code`, `schedule`,
// `demo-seed`) sign with the key resolve_audit_signing_key returns, never
// with the built-in development key, so their rows verify against the
// server's chain on the same store.
#pragma once

#include <memory>
#include <string>

#include "async/awaitable.h"
#include "audit/sqlite_sink.h"
#include "scheduler/executor.h"
#include "settings/settings.h"
#include "storage/db.h"
#include "types/env.h"

namespace kestrune::cli {

// The key that signs records written by this process:
// 1. the variable named by `signing_key_env`, when set, valid UTF-8 and not
//    empty (returned as is, no trimming); an empty or non-UTF-8 value is
//    ignored silently;
// 2. else `hmac_key`, with one WARN (target "kestrune_cli::commands"),
//    unless it is empty or the built-in development key, which is refused
//    with a types::Error naming the variable.
std::string resolve_audit_signing_key(const settings::AuditSettings& audit,
                                      const types::EnvLookup& env = types::process_env());

// The sink local commands write through: the store's pool, the resolved key,
// personal-data redaction off (the owner's own records stay as written).
std::shared_ptr<const audit::SqliteAuditSink> local_audit_sink(storage::StorePool pool, std::string key);

// The scheduler's audit interface for local commands, appending straight
// into the store through `sink`. append() returns a lazy coroutine: nothing
// is written until it is awaited. A failure throws
// scheduler::AuditAppendError carrying the audit error's display text
// ("invalid hmac length", ...); the log is left unchanged.
class CliAuditAppender final : public scheduler::SchedulerAuditAppender {
 public:
  explicit CliAuditAppender(std::shared_ptr<const audit::SqliteAuditSink> sink);

  boost::asio::awaitable<void> append(audit::AuditEntry entry) override;

  const std::shared_ptr<const audit::SqliteAuditSink>& sink() const noexcept { return sink_; }

 private:
  std::shared_ptr<const audit::SqliteAuditSink> sink_;
};

}  // namespace kestrune::cli
