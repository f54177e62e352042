/*
 * Encodes agent events as JSON, wraps them in server-sent event frames and streams them as an HTTP
 * body. Each stream spawns a relay task that races the next event against a keep-alive timer. The
 * relay frames each arrival with a running id and pushes the text into a bounded channel that the
 * BodyStream reads. It stops when the event channel closes or a frame send fails. Agent events and
 * pre-encoded SseEvents share this relay and differ only in their framing function.
 */
#include "api/turn_stream.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "api/audit_util.h"
#include "async/channel.h"
#include "async/task.h"

namespace kestrune::api {

namespace {

// Room of the frame channel between the relay and the connection.
constexpr size_t kFrameBuffer = 16;

std::string_view stop_reason_text(agent::StopReason reason) {
  switch (reason) {
    case agent::StopReason::Completed:
      return "completed";
    case agent::StopReason::MaxIterations:
      return "max_iterations";
    case agent::StopReason::Cancelled:
      return "cancelled";
  }
  // The fallback for a reason outside the three enumerators, which then reports as "completed".
  return "completed";
}

// A std::visit visitor that adds each kind's fields to an object already holding "type". The
// optional members error, output_text and decided_by are added only when present. Timestamps go
// through api_timestamp.
struct EventFields {
  types::Json& out;
  void operator()(const agent::AgentEvent::TextDelta& e) const { out["delta"] = e.delta; }
  void operator()(const agent::AgentEvent::ToolCallStarted& e) const {
    out["id"] = e.id;
    out["name"] = e.name;
    out["arguments"] = e.arguments;
  }
  void operator()(const agent::AgentEvent::ToolCallFinished& e) const {
    out["id"] = e.id;
    out["name"] = e.name;
    out["ok"] = e.ok;
    if (e.error) out["error"] = *e.error;
    if (e.output_text) out["output_text"] = *e.output_text;
  }
  void operator()(const agent::AgentEvent::IterationCompleted& e) const { out["iteration"] = e.iteration; }
  void operator()(const agent::AgentEvent::Done& e) const {
    out["stop_reason"] = std::string(stop_reason_text(e.stop_reason));
  }
  void operator()(const agent::AgentEvent::Error& e) const { out["message"] = e.message; }
  void operator()(const agent::AgentEvent::HotlPending& e) const {
    out["escalation_id"] = e.escalation_id;
    out["tool"] = e.tool;
    out["args_redacted"] = e.args_redacted;
    out["scope"] = e.scope;
    out["expires_at"] = api_timestamp(e.expires_at);
  }
  void operator()(const agent::AgentEvent::HotlResolved& e) const {
    out["escalation_id"] = e.escalation_id;
    out["verdict"] = std::string(agent::to_string(e.verdict));
    if (e.decided_by) out["decided_by"] = *e.decided_by;
    out["recorded_at"] = api_timestamp(e.recorded_at);
  }
};

// Silence marks a keep-alive interval passing; Next holds either a receive result (nullopt once
// the channel is closed) or Silence.
struct Silence {};
template <typename E>
using Next = std::variant<std::optional<E>, Silence>;

template <typename E>
async::Task<Next<E>> recv_event(async::Receiver<E>* events) {
  co_return Next<E>(co_await events->recv());
}

template <typename E>
async::Task<Next<E>> wait_silence(std::chrono::milliseconds interval) {
  // The timer lives inside this coroutine, so cancelling the coroutine when the receive wins also
  // cancels the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
  co_return Next<E>(Silence{});
}

// The next event, the end of the channel (nullopt), or Silence after
// `interval` without one. An event is never lost to the timer: a receive
// that loses the race has not taken its item.
template <typename E>
async::Task<Next<E>> next_event(async::Receiver<E>& events, std::chrono::milliseconds interval) {
  auto ex = co_await asio::this_coro::executor;
  auto recv = recv_event<E>(&events);
  auto silence = wait_silence<E>(interval);
  // wait_for_one completes when either task finishes and cancels the other; order[0] is the index
  // of the task that finished first, and 0 means the receive.
  auto [order, recv_error, received, silence_error, silent] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(recv), asio::deferred),
                                                       asio::co_spawn(ex, std::move(silence), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    // A failed receive is rethrown to the relay rather than treated as silence.
    if (recv_error) std::rethrow_exception(recv_error);
    co_return std::move(received);
  }
  if (silence_error) std::rethrow_exception(silence_error);
  co_return Next<E>(Silence{});
}

// `frame_of(event, id)` is the event's frame.
template <typename E, typename FrameOf>
async::Task<void> relay(async::Receiver<E> events, async::Sender<std::string> frames,
                        std::chrono::milliseconds keep_alive, FrameOf frame_of) {
  // Only events advance the counter, so the first event gets id 1 and keep-alives take none; the
  // sequence event, silence, event gives ids 1 and 2.
  uint64_t counter = 0;
  for (;;) {
    Next<E> next = co_await next_event(events, keep_alive);
    std::string frame;
    if (std::holds_alternative<Silence>(next)) {
      frame = std::string(kSseKeepAliveFrame);
    } else {
      auto& event = std::get<std::optional<E>>(next);
      // A closed event channel ends the relay, and returning drops both channel ends the relay
      // owns.
      if (!event) co_return;
      frame = frame_of(*event, ++counter);
    }
    // A failed send ends the relay instead of letting it go on reading events that no one will
    // take.
    if (!co_await frames.send(std::move(frame))) co_return;
  }
}

std::string agent_event_frame(const agent::AgentEvent& event, uint64_t id) {
  // The event's type() names the frame, so the SSE event name matches the JSON's "type", for
  // example "text_delta".
  return sse_frame(event.type(), agent_event_json(event), id);
}

std::string sse_event_frame(const SseEvent& event, uint64_t id) { return sse_frame(event.name, event.data, id); }

}  // namespace

std::string agent_event_json(const agent::AgentEvent& event) {
  // Any std::exception thrown while building or serializing becomes an error-shaped object, so a
  // failed encoding still yields a data line.
  try {
    types::Json out = types::Json::object();
    out["type"] = std::string(event.type());
    std::visit(EventFields{out}, event.value);
    return types::to_json_text(out);
  } catch (const std::exception& e) {
    types::Json fallback = types::Json::object();
    fallback["type"] = "error";
    fallback["message"] = std::string("encode: ") + e.what();
    return types::to_json_text(fallback);
  }
}

std::string sse_frame(std::string_view event_name, std::string_view data, uint64_t id) {
  std::string out;
  // The reserve is only a capacity hint: the fixed labels add 21 characters on top of the name and
  // data, and the id adds its digits.
  out.reserve(event_name.size() + data.size() + 32);
  out += "event: ";
  out += event_name;
  out += "\ndata: ";
  out += data;
  out += "\nid: ";
  out += std::to_string(id);
  // For ("text_delta", {"delta":"Hi"}, 3) the result is "event: text_delta\ndata:
  // {"delta":"Hi"}\nid: 3\n\n", where the blank line ends the event.
  out += "\n\n";
  return out;
}

BodyStream turn_event_stream(const async::Executor& executor, agent::AgentEventReceiver events,
                             std::chrono::milliseconds keep_alive) {
  // With room for 16 frames, a slow reader makes the relay wait on send, which stops it from
  // taking further events until space frees.
  auto [tx, rx] = async::make_channel<std::string>(kFrameBuffer);
  auto producer = async::spawn_task(executor, relay(std::move(events), std::move(tx), keep_alive, &agent_event_frame));
  // The body takes both the frame receiver and the relay task it reads from.
  return BodyStream(std::move(rx), std::move(producer));
}

BodyStream sse_event_stream(const async::Executor& executor, async::Receiver<SseEvent> events,
                            std::chrono::milliseconds keep_alive) {
  auto [tx, rx] = async::make_channel<std::string>(kFrameBuffer);
  // The wiring is the same as turn_event_stream; only the framing function differs, using the
  // event's own name and data.
  auto producer = async::spawn_task(executor, relay(std::move(events), std::move(tx), keep_alive, &sse_event_frame));
  return BodyStream(std::move(rx), std::move(producer));
}

}  // namespace kestrune::api
