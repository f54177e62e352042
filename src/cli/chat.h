// `kestrune chat`: one prompt, one reply, then exit.
//
// Local modes bypass any server (no session, tools, gating or audit):
//   --mock            an in-process mock answers "Hello from Kestrune!";
//   --ollama-url URL  an Ollama server is asked directly at URL.
// Both send one user message with the prompt, the model from --model or
// "qwen2.5-coder", and temperature 0.2; the reply's text is gathered and
// printed raw with one "\n" to standard output, in one write, once the
// reply has ended. Nothing of a reply that fails half-way is printed.
//
// Server mode (neither option, the default) runs one turn on the server at
// --server, so its providers, gates and audit apply: a health check, a new
// session (user, model as given, even empty; no title), "session: {id}" on
// standard error, then the message {"content": prompt} and the turn's events
// printed as they arrive (remote_chat, remote_group.h) until "done" or
// "error". An "error" event is printed and still ends successfully; the
// session stays on the server.
//
// Errors (the dispatcher prints the chain and exits 1):
//   "could not reach the server at {server} — start it with `kestrune
//   serve`, or pass --mock / --ollama-url for a direct backend"
//                                 the health check failed (cause: its error)
//   the errors of create_remote_session and remote_chat: "POST messages",
//   "remote returned status {}", "sse event", "decode sse data: {raw}"
//   "backend chat_stream failed"  the backend refused the call (cause: its error)
//   "stream chunk error"          the reply failed half-way (cause: its error)
#pragma once

#include "async/awaitable.h"
#include "cli/command_values.h"

namespace kestrune::cli {

async::Task<void> run_chat_once(CliCommand::Chat chat);

}  // namespace kestrune::cli
