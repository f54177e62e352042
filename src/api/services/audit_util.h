// The API's audit appends and two renderings several responses share.
//
// Handlers that change something record it after the change, through
// append_audit_best_effort: the entry is always the owner's, and a failing
// or absent sink never changes the handler's outcome.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/hotl_gate.h"
#include "async/awaitable.h"
#include "audit/audit_sink.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::api {

// Appends {tenant "ten_local_owner", actor "owner", action, resource,
// details, now} to `sink`. No sink: returns at once, logging nothing. A
// failed append logs one WARN "audit append failed (non-blocking)" (target
// kestrune_api::audit_util, fields `error`, `action`) and returns normally.
async::Task<void> append_audit_best_effort(std::shared_ptr<audit::HotlAuditSink> sink, std::string action,
                                           std::string resource, types::Json details);

// Sets the member "verdict" of `object` to "allow", "deny" or "timeout".
void insert_verdict_field(types::Json& object, agent::HotlVerdict::Kind verdict);

// The API's date-time text: RFC 3339 in UTC with "Z", fraction digits only
// when needed (none, 3, 6 or 9).
std::string api_timestamp(const types::Timestamp& t);

// A text, or JSON null when absent.
inline types::Json json_text_or_null(const std::optional<std::string>& text) {
  return text ? types::Json(*text) : types::Json(nullptr);
}

}  // namespace kestrune::api
