// Audit records of the tool calls a server turn executes.
//
// audited_toolbox wraps every client of a turn's toolbox so that each call
// it runs appends one "tool.invoke" entry after the call has returned:
//   actor "agent", resource "tool:<name>",
//   details {"session_id": ..., "tool_name": ..., "arguments": ...}
// with the arguments as the tool received them (the parsed JSON value, or
// the raw text as a JSON string when it did not parse). Calls the gate
// refused never reach a client and are not recorded here. A failed append
// is logged (WARN "audit append failed (non-blocking)") and the tool's
// result stands; a call that failed to run is recorded, then its error goes
// on. The session transcript, cases cut from sessions and compliance
// bundles read these rows.
#pragma once

#include <memory>
#include <string>

#include "agent/toolbox.h"
#include "audit/audit_entry.h"
#include "audit/audit_sink.h"

namespace kestrune::audit {

inline constexpr std::string_view kToolInvokeAction = "tool.invoke";

// The entry recorded for one call of tool `tool_name` in `session_id`.
AuditEntry tool_invoke_entry(std::string session_id, std::string tool_name, types::Json arguments);

// A copy of `toolbox` (same names and descriptors) whose clients record
// each call through `sink`. With no sink, the copy's clients are the
// original ones.
std::shared_ptr<const agent::Toolbox> audited_toolbox(const agent::Toolbox& toolbox,
                                                      std::shared_ptr<HotlAuditSink> sink, std::string session_id);

}  // namespace kestrune::audit
