// The turn event stream: every agent event as one server-sent event. This is
// the system's one turn-event format; every client that follows a turn reads
// it.
//
//   event: text_delta
//   data: {"type":"text_delta","delta":"Hello"}
//   id: 1
//   <empty line>
//
// Lines end with LF only; ids count the response's events from 1. After
// each interval of silence a keep-alive comment ":\n\n" goes out (no id).
//
// The streams built here can end early in good order (BodyStream's
// `close_early`): when the server stops, the stream's last event is
//
//   event: error
//   data: {"type":"error","message":"server is shutting down"}
//
// with the next id, and the body ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/events.h"
#include "async/awaitable.h"
#include "async/channel.h"
#include "async/oneshot.h"
#include "web/http_types.h"

namespace kestrune::api {

enum class TurnFinalize : uint8_t;  // api/services/turn.h

inline constexpr std::string_view kSseKeepAliveFrame = ":\n\n";
inline constexpr std::chrono::milliseconds kSseKeepAliveInterval = std::chrono::seconds(15);

// The event's JSON text: "type" first, then the kind's fields in order;
// absent optional fields are left out; times in the API's RFC 3339 form.
// When the object cannot be built: {"type":"error","message":"encode: ..."}.
std::string agent_event_json(const agent::AgentEvent& event);

// "event: <name>\ndata: <data>\nid: <id>\n\n".
std::string sse_frame(std::string_view event_name, std::string_view data, uint64_t id);

// The data of the event that ends a stream cut short because the server stops.
inline constexpr std::string_view kShutdownEventData = R"({"type":"error","message":"server is shutting down"})";

// A chunked body relaying `events` as frames, with a keep-alive after every
// `keep_alive` of silence. It ends when the event channel closes; when the
// client leaves, the relay stops and drops the receiver (the run goes on).
web::BodyStream turn_event_stream(const async::Executor& executor, agent::AgentEventReceiver events,
                                  std::chrono::milliseconds keep_alive = kSseKeepAliveInterval);

// As above for a turn whose task reports on `finalize`: the run's terminal
// event (done or error) goes out only once that report has come (the turn's
// messages are stored and its slot is free), so a client may send its next
// message as soon as it reads it. The body ends after the report too.
// Keep-alives continue while the report is awaited.
web::BodyStream turn_event_stream(const async::Executor& executor, agent::AgentEventReceiver events,
                                  async::OneShotReceiver<TurnFinalize> finalize,
                                  std::chrono::milliseconds keep_alive = kSseKeepAliveInterval);

// One event of another stream, before framing: its name and its data.
struct SseEvent {
  std::string name;
  std::string data;
};

// As turn_event_stream, for events that are already encoded.
web::BodyStream sse_event_stream(const async::Executor& executor, async::Receiver<SseEvent> events,
                                 std::chrono::milliseconds keep_alive = kSseKeepAliveInterval);

}  // namespace kestrune::api
