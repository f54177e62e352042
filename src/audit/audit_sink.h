// The narrow append interface through which components record actions in
// the audit log: the human-on-the-loop gate and decisions, the API's route
// handlers, the tool calls of server turns.
//
// An append never decides the fate of the action it records: the action has
// happened (or is about to), and callers only log a failed append. So the
// failure comes back as a value, the display text of the writer's error,
// not as an exception a caller could forget to catch. A cancelled append
// still throws the cancellation.
//
// Implementations are shared (std::shared_ptr<HotlAuditSink>) and may be
// called from any number of tasks at once.
#pragma once

#include <optional>
#include <string>

#include "async/awaitable.h"
#include "audit/audit_entry.h"

namespace kestrune::audit {

// The answer of an append: nothing on success, else the failure's display
// text ("invalid hmac length", "db: database is locked", ...).
struct AuditAppendResult {
  std::optional<std::string> error;

  bool ok() const noexcept { return !error.has_value(); }
  static AuditAppendResult success() { return {}; }
  static AuditAppendResult failure(std::string text) { return {std::move(text)}; }
};

class HotlAuditSink {
 public:
  virtual ~HotlAuditSink() = default;

  // A debug description naming the implementation; never holds the key.
  virtual std::string describe() const = 0;

  // Records `entry` (taken by value). The writer stamps the tenant and, when
  // it redacts, masks the entry; `ts` is kept as the producer set it.
  [[nodiscard]] virtual asio::awaitable<AuditAppendResult> append(AuditEntry entry) = 0;
};

}  // namespace kestrune::audit
