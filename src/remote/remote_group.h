// The operations of the `remote` command group against a running server:
// health probe, one chat turn in a fresh session, a session's messages,
// cancelling a session's turn, and a team run with live progress. Results go
// to standard output; the new session's id and a team run's progress go to
// standard error. Nothing here is painted.
//
// Errors carry the contexts of the client (client.h); a stream ends as
// follow_event_stream says, and an "error" event in it is printed and ends
// the operation successfully.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "async/awaitable.h"
#include "remote/client.h"
#include "term/console.h"
#include "types/json.h"

namespace kestrune::remote {

// GET /healthz; prints the answer and a line break.
Task<void> remote_healthz(const RemoteClient& client, term::Console& console);

struct RemoteChat {
  std::string user_id;
  std::string model;  // for the session; the message carries none
  std::string prompt;
  std::optional<std::string> title;
};
// A session, "session: {id}" on standard error, then POST messages with
// {"content": prompt} and the turn's events through print_turn_event.
Task<void> remote_chat(const RemoteClient& client, RemoteChat chat, term::Console& console);

// GET messages of `session`; the JSON array printed pretty.
Task<void> remote_messages(const RemoteClient& client, std::string session, term::Console& console);

// POST cancel of `session` with {}; prints "cancelled=true|false".
Task<void> remote_cancel(const RemoteClient& client, std::string session, term::Console& console);

struct RemoteOrchestrate {
  std::string user_id;
  std::string goal;
  std::optional<std::string> team;
  std::optional<uint64_t> max_members;
};
// A session (no model, no title), "session: {id}", then POST orchestrate
// with {"goal"[, "team_id"][, "max_members"]} and its events through
// print_orchestration_event until "final" or "error". A refusal fails with
// "orchestrate returned {status}: {message}".
Task<void> remote_orchestrate(const RemoteClient& client, RemoteOrchestrate run, term::Console& console);

// Prints one event of a team run: run_started, member_completed,
// synthesis_started, final (its text on standard output) and error.
void print_orchestration_event(std::string_view name, const types::Json& data,
                               term::Console& console = term::std_console());

}  // namespace kestrune::remote
