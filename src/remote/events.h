// Reading a streamed answer (server-sent events) and printing the events of
// one agent turn on the terminal.
//
// A turn's answer text goes to standard output as it arrives, through the
// turn's think filter; tool activity, the end of the turn and errors go to
// standard error as short dimmed or coloured lines. Text that came from the
// server (tool names and output, error messages) is printed without its
// control characters, so it cannot drive the terminal.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/awaitable.h"
#include "http/client.h"
#include "term/console.h"
#include "term/think_filter.h"
#include "types/json.h"

namespace kestrune::remote {

using async::Task;

// Gets each event's name and its data parsed as JSON.
using EventPrinter = std::function<void(const std::string& name, const types::Json& data)>;

// Where a stream's bytes come from: the next piece, or nothing at the end.
// A failure to read throws http::HttpError.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual Task<std::optional<std::string>> next() = 0;
};

// Decodes `response`'s body as an event stream and hands every event to
// `printer`, in order, until an event whose name is one of `terminal_names`
// (exact) has been printed, or the stream ends. Returns that terminal name,
// or nothing when the stream ended without one. Throws "sse event" over a
// transport or framing failure, and "decode sse data: {raw}" over the
// parser's error when an event's data is not JSON (before its name is
// looked at). Events printed before a failure stay printed.
Task<std::optional<std::string>> follow_event_stream(http::Response response, std::vector<std::string> terminal_names,
                                                     EventPrinter printer);
// The same over any source of bytes; `source` must outlive the wait.
Task<std::optional<std::string>> follow_event_chunks(ChunkSource& source, std::vector<std::string> terminal_names,
                                                     EventPrinter printer);

// Prints one event of a turn: text_delta, tool_call_started,
// tool_call_finished, done and error; every other name prints nothing.
// Never fails. `filter` carries the answer text across the turn's events.
void print_turn_event(std::string_view name, const types::Json& data, term::ThinkFilter& filter,
                      term::Console& console = term::std_console());

// The number of output lines tool_call_finished shows before its "more
// lines" note.
inline constexpr size_t kToolOutputLines = 60;

}  // namespace kestrune::remote
