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
// Server mode (neither option) talks to a running server through the remote
// client, which this build does not have: it fails with a not-available
// error naming the two local modes.
//
// Errors (the dispatcher prints the chain and exits 1):
//   "backend chat_stream failed"  the backend refused the call (cause: its error)
//   "stream chunk error"          the reply failed half-way (cause: its error)
#pragma once

#include "async/awaitable.h"
#include "cli/command_values.h"

namespace kestrune::cli {

async::Task<void> run_chat_once(CliCommand::Chat chat);

}  // namespace kestrune::cli
