/*
 * Runs the newline-delimited JSON-RPC agent loop. LineReader splits standard input into lines, and
 * Server::handle_line parses each one. Answers to the agent's own requests go to ClientRequests;
 * everything else is dispatched to initialize, session/new, session/prompt or session/cancel. An
 * admitted prompt becomes a task of its own in run_acp_prompt_turn, which relays the delegate's
 * updates through a bounded channel and then writes the answer. The loop and every turn share one
 * AcpOutput, whose request-ordered Lock keeps lines whole, and one InFlight map, whose tokens let
 * session/cancel and end of input stop running turns.
 */
#include "acp/server.h"

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/oneshot.h"
#include "async/task.h"
#include "log/log.h"
#include "types/utf8.h"

namespace kestrune::acp {

namespace {

using types::Json;

constexpr std::string_view kTarget = "kestrune_acp::server";
// Bytes asked of read_some per call; a longer line is simply assembled over several reads.
constexpr size_t kReadBuffer = 8192;
// Updates waiting between the delegate and the writer of one turn.
constexpr size_t kUpdateQueue = 8;

// The standard JSON-RPC 2.0 error codes: parse error, invalid request, method not found, invalid
// params.
constexpr int64_t kParseError = -32700;
constexpr int64_t kInvalidRequest = -32600;
constexpr int64_t kMethodNotFound = -32601;
constexpr int64_t kInvalidParams = -32602;

// A record reader's refusal (the text after the error's prefix).
struct ReadFailure {
  std::string text;
};

// Standard input, one line at a time: "\n" ends a line, one "\r" before it
// is dropped, the bytes after the last "\n" form a last line.
class LineReader {
 public:
  explicit LineReader(std::unique_ptr<async::ByteReader> in) : in_(std::move(in)) {}

  // Returns the next line without its terminator, or nullopt once input has ended and nothing is
  // buffered. Example: the bytes "ab\r\ncd" followed by end of input give "ab", then "cd", then
  // nullopt.
  asio::awaitable<std::optional<std::string>> next() {
    for (;;) {
      // Searching from scanned_ skips bytes already known to hold no newline, so a long line
      // arriving in many chunks is not rescanned from its start on every read.
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      // No newline yet: every buffered byte has now been searched.
      scanned_ = buf_.size();
      if (eof_) {
        if (buf_.empty()) co_return std::nullopt;
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        co_return line;
      }
      std::array<char, kReadBuffer> chunk{};
      size_t n = 0;
      try {
        n = co_await in_->read_some(std::span<char>(chunk));
      } catch (const boost::system::system_error& e) {
        // Cancellation passes through untouched so an abort still reads as cancellation; any other
        // stream error becomes AcpIoError, which ends the loop.
        if (e.code() == asio::error::operation_aborted) throw;
        throw AcpIoError(e.code().message());
      }
      // A zero-byte read marks end of input; the loop goes round once more to hand back whatever
      // is left in the buffer.
      if (n == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk.data(), n);
      }
    }
  }

 private:
  std::unique_ptr<async::ByteReader> in_;
  std::string buf_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

struct Incoming {
  std::optional<Json> id;
  std::string method;
  Json params;
};

// Only the member's type is checked: any string or null passes, whatever its text.
void check_jsonrpc(const Json& v) {
  if (!v.is_string() && !v.is_null()) throw ReadFailure{types::invalid_type_message(v, "a string")};
}

// Accepts the object form and a positional array [jsonrpc, id, method, params]; in the object form
// any other member is ignored. Example: ["2.0", 7, "session/new"] reads as id 7, method
// session/new, params left default-constructed.
Incoming read_incoming(const Json& v) {
  Incoming in;
  bool has_method = false;
  auto take_method = [&](const Json& m) {
    if (!m.is_string()) throw ReadFailure{types::invalid_type_message(m, "a string")};
    in.method = m.get<std::string>();
    has_method = true;
  };
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "jsonrpc") {
        check_jsonrpc(it.value());
      } else if (it.key() == "id") {
        // Keeping null ids out of `id` makes dispatch treat {"id":null,...} like a notification,
        // so it is never answered.
        if (!it.value().is_null()) in.id = it.value();
      } else if (it.key() == "method") {
        take_method(it.value());
      } else if (it.key() == "params") {
        in.params = it.value();
      }
    }
    if (!has_method) throw ReadFailure{"missing field `method`"};
    return in;
  }
  if (v.is_array()) {
    if (v.size() > 0) check_jsonrpc(v[0]);
    if (v.size() > 1 && !v[1].is_null()) in.id = v[1];
    // Fewer than three elements cannot name a method; this check comes after the first two
    // elements so a wrong jsonrpc type is reported first.
    if (v.size() < 3) throw ReadFailure{fmt::format("invalid length {}, expected struct Incoming with 4 elements", v.size())};
    take_method(v[2]);
    if (v.size() > 3) in.params = v[3];
    if (v.size() > 4) throw ReadFailure{fmt::format("invalid length {}, expected 4 elements in sequence", v.size())};
    return in;
  }
  throw ReadFailure{types::invalid_type_message(v, "struct Incoming")};
}

struct PromptRequest {
  std::string session_id;
  std::vector<ContentBlock> prompt;
};

std::string read_session_id(const Json& v) {
  if (!v.is_string()) throw ReadFailure{types::invalid_type_message(v, "a string")};
  return v.get<std::string>();
}

// Content-block read errors are rewrapped so admit_prompt reports them under its own prefix.
std::vector<ContentBlock> read_prompt(const Json& v) {
  try {
    return read_acp_content_blocks(v);
  } catch (const AcpReadError& e) {
    throw ReadFailure{e.what()};
  }
}

// The object form needs both sessionId and prompt. The array form is [sessionId, prompt] with at
// most one further element, which is not read. Example: ["acp-0"] fails with the length-1 message,
// and a four-element array with the length-4 message.
PromptRequest read_prompt_request(const Json& v) {
  PromptRequest r;
  bool has_session = false;
  bool has_prompt = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "sessionId") {
        r.session_id = read_session_id(it.value());
        has_session = true;
      } else if (it.key() == "prompt") {
        r.prompt = read_prompt(it.value());
        has_prompt = true;
      }
    }
    if (!has_session) throw ReadFailure{"missing field `sessionId`"};
    if (!has_prompt) throw ReadFailure{"missing field `prompt`"};
    return r;
  }
  if (v.is_array()) {
    if (v.empty()) throw ReadFailure{"invalid length 0, expected struct PromptRequest with 3 elements"};
    r.session_id = read_session_id(v[0]);
    if (v.size() < 2) throw ReadFailure{"invalid length 1, expected struct PromptRequest with 3 elements"};
    r.prompt = read_prompt(v[1]);
    if (v.size() > 3) throw ReadFailure{fmt::format("invalid length {}, expected 3 elements in sequence", v.size())};
    return r;
  }
  throw ReadFailure{types::invalid_type_message(v, "struct PromptRequest")};
}

// Any unreadable form yields nullopt rather than an error, because session/cancel is answered with
// nothing either way; the array form takes one or two elements with the session id first.
std::optional<std::string> read_cancel(const Json& v) {
  try {
    if (v.is_object()) {
      auto it = v.find("sessionId");
      if (it == v.end()) return std::nullopt;
      return read_session_id(*it);
    }
    if (v.is_array() && !v.empty() && v.size() <= 2) return read_session_id(v[0]);
  } catch (const ReadFailure&) {
  }
  return std::nullopt;
}

// The prompt's text blocks joined with "\n"; other blocks add nothing.
std::string prompt_text(const std::vector<ContentBlock>& blocks) {
  // Example: a text block "a", an image, then a text block "b" give "a\nb"; with no text block the
  // result is empty.
  std::string text;
  bool first = true;
  for (const auto& b : blocks) {
    const auto* t = std::get_if<TextContent>(&b);
    if (!t) continue;
    if (!first) text += "\n";
    text += t->text;
    first = false;
  }
  return text;
}

// Session id -> the running turn's token.
struct InFlight {
  std::mutex mu;
  // admit_prompt adds an entry and the turn removes it just before writing its answer; a failed
  // emplace here is the busy test.
  std::map<std::string, async::CancellationToken> turns;
};

asio::awaitable<void> write_session_update(AcpOutput& output, const std::string& session_id,
                                           const SessionUpdate& update) {
  // An update that fails to serialise has already been logged and is skipped; the turn goes on.
  std::optional<Json> message = session_update_notification(session_id, update);
  if (!message) co_return;
  // A failed write is only logged, so one lost notification does not end the turn, and the answer
  // is still attempted.
  try {
    co_await write_acp_message(output, *message);
  } catch (const AcpIoError& e) {
    log::warn(kTarget, "failed to write session/update", {{"error", e.what()}});
  }
}

asio::awaitable<void> run_acp_prompt_turn(std::string session_id, std::string text, Json request_id,
                                          std::shared_ptr<AcpDelegate> delegate, std::shared_ptr<AcpOutput> output,
                                          async::CancellationToken cancel, std::shared_ptr<InFlight> in_flight) {
  auto ex = co_await asio::this_coro::executor;
  // Bounded at kUpdateQueue: once it is full, the delegate's sends wait until this loop has
  // written earlier updates.
  async::Channel<SessionUpdate> queue = async::make_channel<SessionUpdate>(kUpdateQueue);
  // The delegate runs as its own task so this coroutine can drain the queue while it works. The
  // sender is moved in, so the queue closes once the delegate drops it.
  auto run = async::spawn_task(ex, delegate->prompt(session_id, std::move(text), std::move(queue.sender), cancel));
  // An abandoned turn takes its delegate's run with it.
  struct AbortRun {
    async::JoinHandle<PromptStopReason>& run;
    ~AbortRun() { run.abort(); }
  } abort_run{run};
  for (;;) {
    // recv gives nullopt once every sender is gone, which by the delegate's contract happens by
    // the time prompt returns.
    std::optional<SessionUpdate> update = co_await queue.receiver.recv();
    if (!update) break;
    co_await write_session_update(*output, session_id, *update);
  }
  PromptStopReason reason = PromptStopReason::EndTurn;
  try {
    // A delegate failure other than cancellation is logged, and the turn still answers end_turn; a
    // cancellation is rethrown.
    reason = co_await run.join();
  } catch (...) {
    auto failure = std::current_exception();
    if (async::is_cancellation(failure)) std::rethrow_exception(failure);
    log::warn(kTarget, "prompt delegate failed", {{"error", types::error_chain(failure).front()}});
  }
  Json result = Json::object();
  result["stopReason"] = std::string(wire_text(reason));
  // The session is free again before its answer goes out: a client that sends
  // its next prompt as soon as it reads the answer must not find it busy.
  {
    std::lock_guard lk(in_flight->mu);
    in_flight->turns.erase(session_id);
  }
  try {
    co_await write_acp_message(*output, jsonrpc_result_response(std::move(request_id), std::move(result)));
  } catch (const AcpIoError& e) {
    log::warn(kTarget, "failed to write prompt response", {{"error", e.what()}});
  }
}

// The agent's own requests and their waiters.
class ClientRequests final : public AcpClient {
 public:
  explicit ClientRequests(std::shared_ptr<AcpOutput> output) : output_(std::move(output)) {}

  static constexpr std::string_view kIdPrefix = "kestrune-";

  // The waiter is registered under the lock before the request is written, so an answer read right
  // after the write already finds it. Ids run kestrune-0, kestrune-1, … for the life of the
  // object.
  asio::awaitable<Json> request(std::string method, Json params) override {
    async::OneShot<Json> channel = async::make_oneshot<Json>();
    std::string id;
    std::shared_ptr<AcpOutput> output;
    {
      std::lock_guard lk(mu_);
      if (closed_) throw AcpClientError("the client's input has ended");
      // The output pointer is copied out under the lock because close() resets output_ from the
      // loop.
      output = output_;
      id = std::string(kIdPrefix) + std::to_string(next_++);
      waiters_.emplace(id, std::move(channel.sender));
    }
    // Forgets the waiter however this request ends.
    struct Forget {
      ClientRequests* self;
      std::string id;
      ~Forget() {
        std::lock_guard lk(self->mu_);
        self->waiters_.erase(id);
      }
    } forget{this, id};
    Json message = Json::object();
    message["jsonrpc"] = "2.0";
    message["id"] = id;
    message["method"] = std::move(method);
    message["params"] = std::move(params);
    // If this write throws, Forget still removes the waiter as the coroutine unwinds.
    co_await write_acp_message(*output, message);
    std::optional<Json> answer = co_await channel.receiver.recv();
    if (!answer) throw AcpClientError("the client's input ended before it answered");
    // An error member wins over result. Its text is error.message when that is a string, otherwise
    // the whole error serialised as JSON.
    if (answer->contains("error")) {
      const Json& error = (*answer)["error"];
      std::string text = error.is_object() && error.contains("message") && error["message"].is_string()
                             ? error["message"].get<std::string>()
                             : types::to_json_text(error);
      throw AcpClientError("the client answered with an error: " + text);
    }
    if (!answer->contains("result")) throw AcpClientError("the client's answer has no result");
    co_return (*answer)["result"];
  }

  // True when `value` answers one of our requests (delivered, or dropped
  // when nothing waits any more).
  bool take_answer(const Json& value) {
    // Requests and notifications carry method, and only string ids can be ours; a numeric id from
    // the client is never taken here.
    if (!value.is_object() || value.contains("method") || !value.contains("id") || !value["id"].is_string()) {
      return false;
    }
    const std::string id = value["id"].get<std::string>();
    // rfind from position 0 tests that the id starts with the prefix.
    if (id.rfind(kIdPrefix, 0) != 0) return false;
    async::OneShotSender<Json> sender;
    {
      std::lock_guard lk(mu_);
      auto it = waiters_.find(id);
      if (it != waiters_.end()) {
        sender = std::move(it->second);
        waiters_.erase(it);
      }
    }
    // The send happens after mu_ is released. When no waiter held the id or the send is refused,
    // the answer is logged and still counts as taken, so it is never handled as a malformed
    // request.
    if (sender.is_closed() || !sender.send(value)) {
      log::debug(kTarget, "dropping an answer nothing waits for", {{"id", id}});
    }
    return true;
  }

  // End of the loop: every waiting request fails, later ones at once.
  void close() {
    // The waiters are swapped into this local map and destroyed when the function returns, after
    // mu_ is released; closed_ makes every later request throw at once.
    std::map<std::string, async::OneShotSender<Json>> waiters;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      waiters.swap(waiters_);
      // The output belongs to the loop: a delegate that outlives the loop
      // must not keep standard output open.
      output_.reset();
    }
  }

 private:
  std::shared_ptr<AcpOutput> output_;
  std::mutex mu_;
  bool closed_ = false;
  uint64_t next_ = 0;
  std::map<std::string, async::OneShotSender<Json>> waiters_;
};

// State of one loop. Only in_flight is shared with the turns, under its own mutex.
struct Server {
  std::shared_ptr<AcpOutput> output;
  std::shared_ptr<ClientRequests> client;
  std::shared_ptr<AcpDelegate> delegate;
  // Ids handed out by session/new. None is ever removed, so an id stays valid for prompts for the
  // loop's whole life.
  std::set<std::string> sessions;
  std::atomic<uint64_t> next_session{0};
  std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
  std::vector<async::JoinHandle<void>> turns;

  asio::awaitable<void> write(const Json& message) { co_await write_acp_message(*output, message); }

  asio::awaitable<void> new_session(Json id) {
    // Ids are acp-0, acp-1, … in the order of session/new requests.
    std::string sid = "acp-" + std::to_string(next_session.fetch_add(1));
    sessions.insert(sid);
    Json result = Json::object();
    serialize_field_session_id(result, sid);
    co_await write(jsonrpc_result_response(std::move(id), std::move(result)));
  }

  // This only cancels the turn's token, and the turn still writes its own answer; a session with
  // no running turn is left alone.
  void cancel(const Json& params) {
    std::optional<std::string> sid = read_cancel(params);
    if (!sid) {
      log::debug(kTarget, "ignoring malformed session/cancel");
      return;
    }
    std::lock_guard lk(in_flight->mu);
    auto it = in_flight->turns.find(*sid);
    if (it != in_flight->turns.end()) it->second.cancel();
  }

  // Checks run in this order: the params' shape, then whether the session exists (both -32602),
  // then whether a turn is already running (-32600).
  asio::awaitable<void> admit_prompt(const Json& params, Json id) {
    PromptRequest request;
    std::optional<std::string> refused;
    // The error is written after the catch because co_await is not allowed inside a handler.
    try {
      request = read_prompt_request(params);
    } catch (const ReadFailure& f) {
      refused = "invalid session/prompt params: " + f.text;
    }
    if (refused) {
      co_await write(jsonrpc_error_response(std::move(id), kInvalidParams, std::move(*refused)));
      co_return;
    }
    if (!sessions.contains(request.session_id)) {
      co_await write(jsonrpc_error_response(
          std::move(id), kInvalidParams, fmt::format("unknown session `{}`; call session/new first", request.session_id)));
      co_return;
    }
    std::string text = prompt_text(request.prompt);
    async::CancellationToken token;
    bool busy = false;
    {
      std::lock_guard lk(in_flight->mu);
      // The token is in the map before the task starts, so a session/cancel arriving at once
      // already finds it.
      busy = !in_flight->turns.emplace(request.session_id, token).second;
    }
    if (busy) {
      co_await write(jsonrpc_error_response(
          std::move(id), kInvalidRequest, fmt::format("a turn is already in flight for session `{}`", request.session_id)));
      co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    turns.push_back(async::spawn_task(ex, run_acp_prompt_turn(request.session_id, std::move(text), std::move(id),
                                                              delegate, output, token, in_flight)));
    // Finished turns are pruned on each admission, so the list does not grow with every prompt.
    std::erase_if(turns, [](const auto& t) { return t.is_finished(); });
  }

  asio::awaitable<void> dispatch(const Incoming& in) {
    const std::string& m = in.method;
    // Messages without an id are never answered, even for methods that expect one.
    if (!in.id) {
      if (m == "session/cancel") {
        cancel(in.params);
      } else if (m == "initialize" || m == "session/new" || m == "session/prompt") {
        log::debug(kTarget, "ignoring request-only method sent as a notification", {{"method", m}});
      } else {
        log::debug(kTarget, "ignoring unsupported notification", {{"method", m}});
      }
      co_return;
    }
    if (m == "initialize") {
      co_await write(handle_acp_initialize(in.params, *in.id));
    } else if (m == "session/new") {
      co_await new_session(*in.id);
    } else if (m == "session/prompt") {
      co_await admit_prompt(in.params, *in.id);
    } else if (m == "session/cancel") {
      // A session/cancel sent with an id still gets no response.
      cancel(in.params);
    } else {
      co_await write(jsonrpc_error_response(
          *in.id, kMethodNotFound,
          fmt::format("method `{}` is not supported; this agent handles initialize, session/new, session/prompt, "
                      "session/cancel",
                      m)));
    }
  }

  // A parse error is answered with a null id, since no id could be read.
  asio::awaitable<void> handle_line(const std::string& line) {
    Json value;
    std::optional<std::string> refused;
    try {
      value = types::parse_json(line);
    } catch (const types::JsonError& e) {
      refused = std::string("invalid JSON: ") + e.what();
    }
    if (refused) {
      co_await write(jsonrpc_error_response(nullptr, kParseError, std::move(*refused)));
      co_return;
    }
    // Answers to our own requests are routed before validation, because they have no method and
    // would fail as requests.
    if (client->take_answer(value)) co_return;
    // The invalid-request error echoes the raw id whenever the message is an object that carries
    // one, whatever its type.
    Json error_id = (value.is_object() && value.contains("id")) ? value["id"] : Json(nullptr);
    Incoming in;
    try {
      in = read_incoming(value);
    } catch (const ReadFailure& f) {
      refused = "not a valid JSON-RPC request: " + f.text;
    }
    if (refused) {
      co_await write(jsonrpc_error_response(std::move(error_id), kInvalidRequest, std::move(*refused)));
      co_return;
    }
    co_await dispatch(in);
  }

  // End of input: every turn cancelled, then awaited.
  asio::awaitable<void> finish() {
    // Closing the client first makes a turn's pending client requests fail instead of waiting for
    // input that has already ended.
    client->close();
    {
      std::lock_guard lk(in_flight->mu);
      for (auto& [_, token] : in_flight->turns) token.cancel();
    }
    for (auto& t : turns) {
      try {
        co_await t.join();
      } catch (...) {
        auto failure = std::current_exception();
        // A turn that ended by cancellation is expected here. Only a cancellation seen while the
        // turn is still unfinished, which is aimed at finish itself, is passed on.
        if (async::is_cancellation(failure) && !t.is_finished()) std::rethrow_exception(failure);
      }
    }
    turns.clear();
  }
};

}  // namespace

// ------------------------------------------------------------- output

// A lock granted in request order.
struct AcpOutput::Lock {
  std::mutex mu;
  // held stays true while the lock passes straight from one owner to the next waiter; it turns
  // false only when release finds no waiter to take it.
  bool held = false;
  std::deque<async::OneShotSender<bool>> waiters;

  // A free lock is taken at once. Otherwise a one-shot grant is queued and awaited, so waiters are
  // served in the order they queued.
  asio::awaitable<void> acquire() {
    std::optional<async::OneShotReceiver<bool>> wait;
    {
      std::lock_guard lk(mu);
      if (!held) {
        held = true;
        co_return;
      }
      async::OneShot<bool> grant = async::make_oneshot<bool>();
      waiters.push_back(std::move(grant.sender));
      wait.emplace(std::move(grant.receiver));
    }
    std::exception_ptr failure;
    try {
      co_await wait->recv();
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Cancelled while waiting: a grant that arrived meanwhile is passed on.
      if (wait->try_recv()) release();
      std::rethrow_exception(failure);
    }
  }

  void release() {
    std::lock_guard lk(mu);
    while (!waiters.empty()) {
      async::OneShotSender<bool> next = std::move(waiters.front());
      waiters.pop_front();
      // A waiter whose receiver is gone refuses the grant and is skipped.
      if (next.send(true)) return;
    }
    held = false;
  }
};

AcpOutput::AcpOutput(std::unique_ptr<async::ByteWriter> out) : out_(std::move(out)), lock_(std::make_shared<Lock>()) {}
AcpOutput::~AcpOutput() = default;

asio::awaitable<void> AcpOutput::write_line(std::string line) {
  line += '\n';
  // This local shared_ptr keeps the Lock alive for the whole call.
  auto lock = lock_;
  co_await lock->acquire();
  std::exception_ptr failure;
  try {
    co_await out_->write_all(std::move(line));
  } catch (...) {
    failure = std::current_exception();
  }
  // The lock is released before any rethrow, so a failed write never leaves it held against later
  // writers.
  lock->release();
  if (!failure) co_return;
  // Cancellation passes through as is; any other failure becomes AcpIoError carrying the
  // underlying message.
  if (async::is_cancellation(failure)) std::rethrow_exception(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    throw AcpIoError(e.code().message());
  } catch (const std::exception& e) {
    throw AcpIoError(e.what());
  }
}

asio::awaitable<void> write_acp_message(AcpOutput& output, const Json& message) {
  co_await output.write_line(types::to_json_text(message));
}

types::Diag AcpIoError::diagnostic() const { return types::Diag::tuple("AcpIoError", {types::Diag::text(display_)}); }

std::string_view wire_text(PromptStopReason reason) {
  // Indexed by the enum's value, so the texts follow PromptStopReason's declaration order.
  static constexpr std::array<std::string_view, 5> texts = {"end_turn", "max_tokens", "max_turn_requests", "refusal",
                                                            "cancelled"};
  return texts[static_cast<size_t>(reason)];
}

Json jsonrpc_result_response(Json id, Json result) {
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = std::move(id);
  m["result"] = std::move(result);
  return m;
}

Json jsonrpc_error_response(Json id, int64_t code, std::string message) {
  Json err = Json::object();
  err["code"] = code;
  err["message"] = std::move(message);
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["id"] = std::move(id);
  m["error"] = std::move(err);
  return m;
}

std::optional<Json> session_update_notification(const std::string& session_id, const SessionUpdate& update) {
  Json params = Json::object();
  serialize_field_session_id(params, session_id);
  // serialize_session_update throws AcpWriteError, for example for a path that is not UTF-8. The
  // update is then logged and dropped rather than sent half-built.
  try {
    params["update"] = serialize_session_update(update);
  } catch (const AcpWriteError& e) {
    log::warn(kTarget, "failed to serialize session/update", {{"error", e.what()}});
    return std::nullopt;
  }
  Json m = Json::object();
  m["jsonrpc"] = "2.0";
  m["method"] = "session/update";
  m["params"] = std::move(params);
  return m;
}

// ------------------------------------------------------------- initialize

namespace {

// A protocol version as the request gives it: an unsigned integer that
// fits 16 bits.
std::optional<uint64_t> protocol_version(const Json& v) {
  // Both integer storages are accepted; negatives, fractions and other types read as absent.
  // Example: 70000 is over 65535 and reads as absent, so the answer uses version 1.
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<int64_t>() >= 0)) return std::nullopt;
  uint64_t n = v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>());
  if (n > 65535) return std::nullopt;
  return n;
}

}  // namespace

Json handle_acp_initialize(const Json& params, Json id) {
  std::optional<uint64_t> asked;
  if (params.is_object()) {
    if (auto it = params.find("protocolVersion"); it != params.end()) asked = protocol_version(*it);
  } else if (params.is_array() && !params.empty() && params.size() <= 4) {
    asked = protocol_version(params[0]);
  }
  // Example: a client asking for 0 gets 0, and one asking for 3 gets 1.
  uint64_t version = asked ? std::min<uint64_t>(*asked, 1) : 1;
  Json prompt = Json::object();
  prompt["image"] = false;
  prompt["audio"] = false;
  prompt["embeddedContext"] = false;
  Json mcp = Json::object();
  mcp["http"] = false;
  mcp["sse"] = false;
  Json caps = Json::object();
  caps["loadSession"] = false;
  caps["promptCapabilities"] = std::move(prompt);
  caps["mcpCapabilities"] = std::move(mcp);
  caps["sessionCapabilities"] = Json::object();
  caps["auth"] = Json::object();
  Json info = Json::object();
  info["name"] = "kestrune";
  info["version"] = "1.35.0";
  Json result = Json::object();
  result["protocolVersion"] = version;
  result["agentCapabilities"] = std::move(caps);
  result["authMethods"] = Json::array();
  result["agentInfo"] = std::move(info);
  return jsonrpc_result_response(std::move(id), std::move(result));
}

// ------------------------------------------------------------- the loop

asio::awaitable<void> run_acp_server(std::unique_ptr<async::ByteReader> in, std::unique_ptr<async::ByteWriter> out,
                                     std::shared_ptr<AcpDelegate> delegate) {
  Server server;
  server.output = std::make_shared<AcpOutput>(std::move(out));
  server.client = std::make_shared<ClientRequests>(server.output);
  server.delegate = std::move(delegate);
  server.delegate->attach_client(server.client);
  LineReader lines(std::move(in));
  std::exception_ptr failure;
  try {
    for (;;) {
      std::optional<std::string> line = co_await lines.next();
      if (!line) break;
      // Input that is not UTF-8 ends the whole loop with an error, not just that line.
      if (!types::is_valid_utf8(*line)) throw AcpIoError("stream did not contain valid UTF-8");
      // Lines holding only white space are skipped without any answer.
      if (types::trim_unicode_white_space(*line).empty()) continue;
      co_await server.handle_line(*line);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // The loop's own I/O failed: the turns are abandoned where they stand.
    server.client->close();
    for (auto& t : server.turns) t.abort();
    std::rethrow_exception(failure);
  }
  co_await server.finish();
}

}  // namespace kestrune::acp
