#include "api/services/turn_stream.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "api/services/audit_util.h"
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
  return "completed";
}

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

struct Silence {};
// The server stops: the stream ends with its closing event.
struct Closing {};
template <typename V>
using Next = std::variant<V, Silence, Closing>;

async::Task<void> wait_silence(std::chrono::milliseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor, interval);
  co_await timer.async_wait(asio::use_awaitable);
}

// What `work` yields, Silence after `interval` without it, or Closing once
// `close_early` is cancelled. An item is never lost to the others: a receive
// cancelled while it waits has not taken its item, and one already woken by
// its item when another side ends (the same instant) is past cancelling; it
// takes the item and completes after the winner. Its item is returned then,
// whichever side ended first; a stop is seen at the next wait.
template <typename V>
async::Task<Next<V>> first_of(async::Task<V> work, std::chrono::milliseconds interval,
                              async::CancellationToken close_early) {
  if (close_early.is_cancelled()) co_return Next<V>(Closing{});
  auto ex = co_await asio::this_coro::executor;
  auto silence = wait_silence(interval);
  auto closing = close_early.wait();
  auto [order, work_error, value, silence_error, closing_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(work), asio::deferred),
                                                       asio::co_spawn(ex, std::move(silence), asio::deferred),
                                                       asio::co_spawn(ex, std::move(closing), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0 || !work_error) {
    if (work_error) std::rethrow_exception(work_error);
    co_return Next<V>(std::in_place_index<0>, std::move(value));
  }
  if (order[0] == 1) {
    if (silence_error) std::rethrow_exception(silence_error);
    co_return Next<V>(Silence{});
  }
  if (closing_error) std::rethrow_exception(closing_error);
  co_return Next<V>(Closing{});
}

// The relay's end of the frame channel: numbers the events and sends the
// keep-alives and the closing event. The send operations answer false once
// the client has gone.
class FrameOut {
 public:
  explicit FrameOut(async::Sender<std::string> frames) : frames_(std::move(frames)) {}

  template <typename E, typename FrameOf>
  async::Task<bool> event(const E& event, FrameOf frame_of) {
    std::string frame = frame_of(event, ++counter_);
    co_return co_await frames_.send(std::move(frame));
  }
  async::Task<bool> keep_alive() {
    std::string frame(kSseKeepAliveFrame);
    co_return co_await frames_.send(std::move(frame));
  }
  async::Task<void> closing() {
    std::string frame = sse_frame("error", kShutdownEventData, ++counter_);
    co_await frames_.send(std::move(frame));
  }

 private:
  async::Sender<std::string> frames_;
  uint64_t counter_ = 0;
};

bool is_terminal(const agent::AgentEvent& event) {
  return event.get_if<agent::AgentEvent::Done>() != nullptr || event.get_if<agent::AgentEvent::Error>() != nullptr;
}
bool is_terminal(const SseEvent&) { return false; }

using PendingReport = std::optional<async::OneShotReceiver<TurnFinalize>>;

// Waits for the turn task's report, with keep-alives meanwhile; false when
// the stream is to end instead (the client left, or the server stops and
// the closing event went out).
async::Task<bool> await_report(async::OneShotReceiver<TurnFinalize>& finalize, FrameOut& out,
                               std::chrono::milliseconds keep_alive, async::CancellationToken close_early) {
  for (;;) {
    auto report = finalize.recv();
    Next<std::optional<TurnFinalize>> next = co_await first_of(std::move(report), keep_alive, close_early);
    if (next.index() == 0) co_return true;
    if (std::holds_alternative<Closing>(next)) {
      co_await out.closing();
      co_return false;
    }
    bool sent = co_await out.keep_alive();
    if (!sent) co_return false;
  }
}

// Relays `events` as frames (`frame_of(event, id)`) until the channel
// closes, the client leaves or the server stops. With `finalize`, the
// terminal event and the end of the body wait for the turn task's report.
template <typename E, typename FrameOf>
async::Task<void> relay(async::Receiver<E> events, async::Sender<std::string> frames,
                        std::chrono::milliseconds keep_alive, async::CancellationToken close_early, FrameOf frame_of,
                        PendingReport finalize) {
  FrameOut out(std::move(frames));
  for (;;) {
    auto receive = events.recv();
    Next<std::optional<E>> next = co_await first_of(std::move(receive), keep_alive, close_early);
    if (std::holds_alternative<Closing>(next)) {
      co_await out.closing();
      co_return;
    }
    bool sent;
    if (std::holds_alternative<Silence>(next)) {
      sent = co_await out.keep_alive();
    } else {
      std::optional<E>& event = std::get<0>(next);
      if (!event) break;
      if (finalize && is_terminal(*event)) {
        bool reported = co_await await_report(*finalize, out, keep_alive, close_early);
        if (!reported) co_return;
        finalize.reset();
      }
      sent = co_await out.event(*event, frame_of);
    }
    if (!sent) co_return;
  }
  if (finalize) co_await await_report(*finalize, out, keep_alive, close_early);
}

std::string agent_event_frame(const agent::AgentEvent& event, uint64_t id) {
  return sse_frame(event.type(), agent_event_json(event), id);
}

std::string sse_event_frame(const SseEvent& event, uint64_t id) { return sse_frame(event.name, event.data, id); }

}  // namespace

std::string agent_event_json(const agent::AgentEvent& event) {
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
  out.reserve(event_name.size() + data.size() + 32);
  out += "event: ";
  out += event_name;
  out += "\ndata: ";
  out += data;
  out += "\nid: ";
  out += std::to_string(id);
  out += "\n\n";
  return out;
}

web::BodyStream turn_event_stream(const async::Executor& executor, agent::AgentEventReceiver events,
                                  std::chrono::milliseconds keep_alive) {
  auto [tx, rx] = async::make_channel<std::string>(kFrameBuffer);
  async::CancellationToken close_early;
  auto producer = async::spawn_task(
      executor, relay(std::move(events), std::move(tx), keep_alive, close_early, &agent_event_frame, PendingReport()));
  return web::BodyStream(std::move(rx), std::move(producer), std::move(close_early));
}

web::BodyStream turn_event_stream(const async::Executor& executor, agent::AgentEventReceiver events,
                                  async::OneShotReceiver<TurnFinalize> finalize, std::chrono::milliseconds keep_alive) {
  auto [tx, rx] = async::make_channel<std::string>(kFrameBuffer);
  async::CancellationToken close_early;
  PendingReport report(std::move(finalize));
  auto producer = async::spawn_task(executor, relay(std::move(events), std::move(tx), keep_alive, close_early,
                                                    &agent_event_frame, std::move(report)));
  return web::BodyStream(std::move(rx), std::move(producer), std::move(close_early));
}

web::BodyStream sse_event_stream(const async::Executor& executor, async::Receiver<SseEvent> events,
                                 std::chrono::milliseconds keep_alive) {
  auto [tx, rx] = async::make_channel<std::string>(kFrameBuffer);
  async::CancellationToken close_early;
  auto producer = async::spawn_task(
      executor, relay(std::move(events), std::move(tx), keep_alive, close_early, &sse_event_frame, PendingReport()));
  return web::BodyStream(std::move(rx), std::move(producer), std::move(close_early));
}

}  // namespace kestrune::api
