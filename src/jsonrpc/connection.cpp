/*
 * Runs one JSON-RPC connection from a shared State whose mutex guards the pending answer slots,
 * the outgoing channel sender and the handler task handles. read_loop reads messages one at a
 * time. For each one, dispatch runs a notification inline, gives a request its own spawned task,
 * or hands an answer to the waiting request() through deliver. Every outgoing text goes through
 * the channel to write_loop, the one writer. finish closes the state once, swapping the shared
 * maps out under the lock and aborting tasks after releasing it.
 */
#include "jsonrpc/connection.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include <boost/asio/strand.hpp>

#include "async/channel.h"
#include "async/oneshot.h"
#include "async/task.h"
#include "log/log.h"

namespace kestrune::jsonrpc {

namespace {

constexpr std::string_view kTarget = "kestrune_jsonrpc";
// Capacity of the channel that every outgoing message passes through: requests, notifications and
// this side's answers.
constexpr std::size_t kOutgoingQueue = 64;

using types::Json;

// An answer as request() receives it.
using Reply = std::variant<Json, RpcError>;

std::string envelope(Json body) { return types::to_json_text(body); }

std::string request_text(std::int64_t id, const std::string& method, const std::optional<Json>& params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["method"] = method;
  if (params) m["params"] = *params;
  return envelope(std::move(m));
}

std::string notification_text(const std::string& method, const std::optional<Json>& params) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = method;
  if (params) m["params"] = *params;
  return envelope(std::move(m));
}

std::string error_text(const Json& id, int code, const std::string& message, const std::optional<Json>& data) {
  return envelope(error_message(id, code, message, data));
}

// Builds the RpcError that request() rethrows, keeping whichever members are well formed:
// {"code":"x","message":"m"} gives code -32603 and message "m", and a non-object error gives
// -32603 "malformed error object". data is kept whatever its type.
RpcError error_from_answer(const Json& err) {
  int code = kInternalError;
  std::string message = "malformed error object";
  std::optional<Json> data;
  if (err.is_object()) {
    auto c = err.find("code");
    if (c != err.end() && c->is_number_integer()) code = c->get<int>();
    auto m = err.find("message");
    if (m != err.end() && m->is_string()) message = m->get<std::string>();
    auto d = err.find("data");
    if (d != err.end()) data = *d;
  }
  return RpcError(code, std::move(message), std::move(data));
}

}  // namespace

Json result_message(const Json& id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["result"] = std::move(result);
  return m;
}

Json error_message(const Json& id, int code, const std::string& message, const std::optional<Json>& data) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = message;
  if (data) err["data"] = *data;
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = id;
  m["error"] = std::move(err);
  return m;
}

// An RpcError becomes an error answer with its own code, message and data. Any other exception is
// captured and handled after the try: a cancellation is rethrown so no answer is built for it, and
// anything else is logged and answered -32603.
asio::awaitable<Json> answer_request(RequestHandler& handler, Json id, std::string method, Json params) {
  std::exception_ptr failure;
  try {
    Json result = co_await handler.handle_request(method, std::move(params));
    co_return result_message(id, std::move(result));
  } catch (const RpcError& e) {
    co_return error_message(id, e.code(), e.message(), e.data());
  } catch (...) {
    failure = std::current_exception();
  }
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  log::warn(kTarget, "request handler failed", {{"method", method}, {"error", types::error_chain(failure).front()}});
  co_return error_message(id, kInternalError, "Internal error");
}

RpcError::RpcError(int code, std::string message, std::optional<types::Json> data)
    : Error("JSON-RPC error " + std::to_string(code) + ": " + message),
      code_(code),
      message_(std::move(message)),
      data_(std::move(data)) {}

types::Diag RpcError::diagnostic() const {
  return types::Diag::record("RpcError", {{"code", types::Diag::integer(code_)}, {"message", types::Diag::text(message_)}});
}

types::Diag ConnectionError::diagnostic() const {
  return types::Diag::tuple("ConnectionError", {types::Diag::text(display_)});
}

asio::awaitable<void> RequestHandler::handle_notification(std::string, types::Json) { co_return; }

asio::awaitable<types::Json> BasicHandler::handle_request(std::string method, types::Json) {
  if (method == "ping") co_return Json::object();
  throw RpcError(kMethodNotFound, "Method not found");
}

// ---------------------------------------------------------------- state

struct Connection::State {
  async::Executor ex;
  std::unique_ptr<MessageTransport> transport;  // one reader (read_loop), one writer (write_loop)
  std::shared_ptr<RequestHandler> handler;
  async::JoinHandle<void> reader;  // set once at start
  async::JoinHandle<void> writer;  // set once at start

  mutable std::mutex mu;
  bool closed = false;                                                      // guarded by mu
  std::string close_reason = "connection closed";                           // guarded by mu
  std::int64_t next_id = 0;                                                 // guarded by mu
  std::unordered_map<std::int64_t, async::OneShotSender<Reply>> pending;    // guarded by mu
  async::Sender<std::string> outgoing;                                      // guarded by mu; copied to send
  std::uint64_t next_task = 0;                                              // guarded by mu
  std::unordered_map<std::uint64_t, async::JoinHandle<void>> handler_tasks;  // guarded by mu
  // Guarded by mu like the fields above; task_done adds to it only while the connection is open,
  // and start_handler removes the number it finds.
  std::unordered_set<std::uint64_t> finished_early;  // tasks that ended before their handle was stored

  std::string reason() const {
    std::lock_guard lk(mu);
    return close_reason;
  }

  // A sender for one message, or nothing once the connection has ended.
  std::optional<async::Sender<std::string>> sender() {
    std::lock_guard lk(mu);
    if (closed) return std::nullopt;
    return outgoing;
  }

  // Ends the connection once: fails the requests in flight, stops the
  // writer and the handler tasks. The reader stops on its own or is
  // aborted by close().
  void finish(std::string why) {
    // Setting closed under the lock makes a second call return at once and makes sender(),
    // request() and start_handler refuse new work. The pending slots, task handles and outgoing
    // sender are moved into locals, so they are released and the tasks aborted with mu unlocked.
    std::unordered_map<std::int64_t, async::OneShotSender<Reply>> failed;
    std::unordered_map<std::uint64_t, async::JoinHandle<void>> tasks;
    async::Sender<std::string> out;
    {
      std::lock_guard lk(mu);
      if (closed) return;
      closed = true;
      close_reason = std::move(why);
      failed.swap(pending);
      tasks.swap(handler_tasks);
      out = std::move(outgoing);
    }
    writer.abort();
    for (auto& [_, t] : tasks) t.abort();
    // `failed` goes here, outside the lock: each waiting request wakes with
    // no answer and reports the reason.
  }

  void forget_request(std::int64_t id) {
    // Declared before the lock guard, so the removed slot is destroyed after mu is released;
    // request() calls this on every exit, and an id already answered is simply absent.
    async::OneShotSender<Reply> dropped;
    std::lock_guard lk(mu);
    auto it = pending.find(id);
    if (it != pending.end()) {
      dropped = std::move(it->second);
      pending.erase(it);
    }
  }

  // The slot is removed under the lock and filled outside it. Because the entry is erased, a
  // second answer with the same id, or one for an abandoned request, is logged and dropped.
  void deliver(std::int64_t id, Reply reply) {
    async::OneShotSender<Reply> to;
    {
      std::lock_guard lk(mu);
      auto it = pending.find(id);
      if (it == pending.end()) {
        log::debug(kTarget, "dropping an answer nobody waits for", {{"id", id}});
        return;
      }
      to = std::move(it->second);
      pending.erase(it);
    }
    to.send(std::move(reply));
  }

  // Runs from a handler task's guard. If start_handler has not stored the handle yet, the number
  // is recorded so it will not store one for a task already over. Once closed, finish has taken
  // the map and nothing is recorded.
  void task_done(std::uint64_t task) {
    async::JoinHandle<void> done;
    std::lock_guard lk(mu);
    auto it = handler_tasks.find(task);
    if (it == handler_tasks.end()) {
      if (!closed) finished_early.insert(task);
      return;
    }
    done = std::move(it->second);
    handler_tasks.erase(it);
  }
};

namespace {

using State = Connection::State;

asio::awaitable<void> queue_message(std::shared_ptr<State> st, std::string text) {
  auto out = st->sender();
  if (!out) co_return;
  co_await out->send(std::move(text));
}

// Removes a handler task's entry however the task ends.
struct TaskEntryGuard {
  State* st;
  std::uint64_t task;
  ~TaskEntryGuard() { st->task_done(task); }
};

// The guard lives for the whole coroutine, so the entry goes even when queue_message drops the
// answer on a closed connection.
asio::awaitable<void> answer_in_task(std::shared_ptr<State> st, std::uint64_t task, Json id, std::string method,
                                    Json params) {
  TaskEntryGuard guard{st.get(), task};
  Json reply = co_await answer_request(*st->handler, std::move(id), std::move(method), std::move(params));
  co_await queue_message(st, envelope(std::move(reply)));
}

// The task number is taken under mu, but spawning runs with mu released because the task's guard
// locks mu when it ends. A task that ends first leaves its number in finished_early. For example,
// if task 5 ends at once, task_done inserts 5, and here erasing 5 succeeds, so the handle is
// dropped rather than stored forever. If finish ran meanwhile, the new task is aborted.
void start_handler(const std::shared_ptr<State>& st, Json id, std::string method, Json params) {
  std::uint64_t task;
  {
    std::lock_guard lk(st->mu);
    if (st->closed) return;
    task = st->next_task++;
  }
  auto handle = async::spawn_task(st->ex, answer_in_task(st, task, std::move(id), std::move(method), std::move(params)));
  std::lock_guard lk(st->mu);
  if (st->finished_early.erase(task) != 0) return;
  if (st->closed) {
    handle.abort();
    return;
  }
  st->handler_tasks.emplace(task, std::move(handle));
}

// Checked in order: text that is not JSON is skipped unanswered, and a non-object gets -32600 with
// a null id. A string method with an id member is a request, and without one a notification. An id
// with result or error is an answer, and anything else gets -32600 echoing the id. So
// {"method":"x","id":null} runs as a request answered with id null.
asio::awaitable<void> dispatch(std::shared_ptr<State> st, std::string text) {
  Json msg;
  try {
    msg = types::parse_json(text);
  } catch (const types::JsonError& e) {
    log::warn(kTarget, "skipping a message that is not JSON", {{"error", e.what()}});
    co_return;
  }
  if (!msg.is_object()) {
    std::string why = msg.is_array() ? "batches are not supported" : "Invalid Request";
    std::string reply = error_text(nullptr, kInvalidRequest, why, std::nullopt);
    co_await queue_message(st, std::move(reply));
    co_return;
  }
  auto method = msg.find("method");
  auto id = msg.find("id");
  Json params = msg.contains("params") ? msg["params"] : Json(nullptr);
  if (method != msg.end() && method->is_string()) {
    if (id == msg.end()) {
      std::exception_ptr failure;
      try {
        // Awaited on the reading coroutine, so no further message is read until this handler
        // returns.
        co_await st->handler->handle_notification(method->get<std::string>(), std::move(params));
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) {
        if (async::is_cancellation(failure)) std::rethrow_exception(failure);
        log::warn(kTarget, "notification handler failed", {{"method", method->get<std::string>()}});
      }
      co_return;
    }
    start_handler(st, *id, method->get<std::string>(), std::move(params));
    co_return;
  }
  if (id != msg.end() && (msg.contains("result") || msg.contains("error"))) {
    // request() only issues integer ids from next_id, so an answer whose id is the string "3"
    // cannot match any slot.
    if (!id->is_number_integer()) {
      log::debug(kTarget, "dropping an answer with an id this side never uses", {{"id", types::to_json_text(*id)}});
      co_return;
    }
    auto n = id->get<std::int64_t>();
    auto err = msg.find("error");
    if (err != msg.end()) {
      st->deliver(n, Reply(std::in_place_type<RpcError>, error_from_answer(*err)));
    } else {
      st->deliver(n, Reply(std::in_place_type<Json>, msg["result"]));
    }
    co_return;
  }
  Json reply_id = (id != msg.end()) ? *id : Json(nullptr);
  std::string reply = error_text(reply_id, kInvalidRequest, "Invalid Request", std::nullopt);
  co_await queue_message(st, std::move(reply));
}

// read_message returning nothing means the peer ended its stream. A cancellation, as from close()
// aborting the reader, keeps the plain reason; any other failure is appended to it. finish is then
// called whichever way the loop ended.
asio::awaitable<void> read_loop(std::shared_ptr<State> st) {
  std::string why = "connection closed";
  std::exception_ptr failure;
  try {
    for (;;) {
      std::optional<std::string> text = co_await st->transport->read_message();
      if (!text) break;
      co_await dispatch(st, std::move(*text));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !async::is_cancellation(failure)) {
    why = "connection closed: " + types::error_chain(failure).front();
    log::debug(kTarget, "connection ended", {{"reason", why}});
  }
  st->finish(std::move(why));
}

// Closes the outgoing stream however the writer ends.
struct CloseWriteGuard {
  MessageTransport* t;
  ~CloseWriteGuard() { t->close_write(); }
};

// A write failure closes the connection itself and aborts the reader, which would otherwise keep
// dispatching. A cancellation needs nothing more, since the writer is aborted only from finish,
// which has already closed the state.
asio::awaitable<void> write_loop(std::shared_ptr<State> st, async::Receiver<std::string> queue) {
  CloseWriteGuard guard{st->transport.get()};
  std::exception_ptr failure;
  try {
    while (std::optional<std::string> text = co_await queue.recv()) {
      co_await st->transport->write_message(std::move(*text));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !async::is_cancellation(failure)) {
    std::string why = "connection closed: write failed: " + types::error_chain(failure).front();
    st->finish(why);
    st->reader.abort();
  }
}

}  // namespace

namespace {

// The executor beneath any strands: the connection's tasks make strands of
// their own and need not pass through the caller's.
async::Executor unwrap_strands(async::Executor ex) {
  // Loops because strands may wrap strands; an executor with no strand is returned unchanged.
  while (auto* s = ex.target<asio::strand<async::Executor>>()) {
    async::Executor inner = s->get_inner_executor();
    ex = std::move(inner);
  }
  return ex;
}

}  // namespace

Connection::Connection(async::Executor ex, std::unique_ptr<MessageTransport> transport,
                       std::shared_ptr<RequestHandler> handler)
    : state_(std::make_shared<State>()) {
  ex = unwrap_strands(std::move(ex));
  state_->ex = ex;
  state_->transport = std::move(transport);
  // A null handler is replaced, so dispatch and answer_in_task can always dereference it.
  state_->handler = handler ? std::move(handler) : std::make_shared<BasicHandler>();
  auto queue = async::make_channel<std::string>(kOutgoingQueue);
  state_->outgoing = std::move(queue.sender);
  // Both tasks exist before either can call finish(), which aborts them.
  std::lock_guard lk(state_->mu);
  state_->writer = async::spawn_task(ex, write_loop(state_, std::move(queue.receiver)));
  state_->reader = async::spawn_task(ex, read_loop(state_));
}

Connection::Connection(Connection&&) noexcept = default;
// The current connection is closed before it takes the other's state. The moved-from object keeps
// a null state_, so its close() and destructor do nothing and is_closed() reports true.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Connection::~Connection() { close(); }

// finish stops the writer and handler tasks; the reader is aborted here because finish leaves it
// to end on its own.
void Connection::close() {
  if (!state_) return;
  state_->finish("connection closed");
  state_->reader.abort();
}

bool Connection::is_closed() const {
  if (!state_) return true;
  std::lock_guard lk(state_->mu);
  return state_->closed;
}

// The slot is registered in pending before the text is queued, so an answer arriving at once finds
// it. The Forget guard removes it on every exit, cancellation included, after which deliver drops
// a late answer. Ids count up from 0, so the third request gets id 2.
asio::awaitable<types::Json> Connection::request(std::string method, std::optional<types::Json> params) {
  auto st = state_;
  auto slot = async::make_oneshot<Reply>();
  std::int64_t id = 0;
  async::Sender<std::string> out;
  {
    std::lock_guard lk(st->mu);
    if (st->closed) throw ConnectionError(st->close_reason);
    id = st->next_id++;
    st->pending.emplace(id, std::move(slot.sender));
    out = st->outgoing;
  }
  struct Forget {
    State* st;
    std::int64_t id;
    ~Forget() { st->forget_request(id); }
  } forget{st.get(), id};

  std::string text = request_text(id, method, params);
  bool queued = co_await out.send(std::move(text));
  out.reset();
  if (!queued) throw ConnectionError(st->reason());
  std::optional<Reply> reply = co_await slot.receiver.recv();
  // No reply means finish dropped the slot, so the stored close reason is reported.
  if (!reply) throw ConnectionError(st->reason());
  if (auto* err = std::get_if<RpcError>(&*reply)) throw *err;
  co_return std::move(std::get<Json>(*reply));
}

// Queued through the same channel as everything else, so it is written after messages queued
// earlier; a closed connection fails before anything is queued.
asio::awaitable<void> Connection::notify(std::string method, std::optional<types::Json> params) {
  auto st = state_;
  auto out = st->sender();
  if (!out) throw ConnectionError(st->reason());
  std::string text = notification_text(method, params);
  bool queued = co_await out->send(std::move(text));
  if (!queued) throw ConnectionError(st->reason());
}

}  // namespace kestrune::jsonrpc
