// Fakes and helpers for tests of agent turns: a scripted tool source, a gate
// answering from a function, backends that record or hold their replies,
// events rendered as short texts, and a thread-safe log capture.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/config.h"
#include "agent/events.h"
#include "agent/hotl_gate.h"
#include "agent/react_loop.h"
#include "agent/tool_source.h"
#include "agent/toolbox.h"
#include "async/cancellation.h"
#include "async/channel.h"
#include "async/runtime.h"
#include "llm/backend.h"
#include "llm/mock.h"
#include "log/log.h"
#include "types/json.h"

namespace kestrune::agent::testing {

// An event as a short text: "text:<delta>", "started:<id>:<name>:<args>",
// "finished:<id>:ok|err:<error>:<output>" (absent parts as "-"),
// "pending:<tool>:<scope>:<args>", "resolved:<verdict>:<decided_by>",
// "iteration:<n>", "done:<reason>", "error:<message>".
inline std::string show(const AgentEvent& event) {
  auto opt = [](const std::optional<std::string>& s) { return s ? *s : std::string("-"); };
  if (auto* e = event.get_if<AgentEvent::TextDelta>()) return "text:" + e->delta;
  if (auto* e = event.get_if<AgentEvent::ToolCallStarted>()) {
    return "started:" + e->id + ":" + e->name + ":" + types::to_json_text(e->arguments);
  }
  if (auto* e = event.get_if<AgentEvent::ToolCallFinished>()) {
    return "finished:" + e->id + ":" + (e->ok ? "ok" : "err") + ":" + opt(e->error) + ":" + opt(e->output_text);
  }
  if (auto* e = event.get_if<AgentEvent::HotlPending>()) {
    return "pending:" + e->tool + ":" + e->scope + ":" + types::to_json_text(e->args_redacted);
  }
  if (auto* e = event.get_if<AgentEvent::HotlResolved>()) {
    return "resolved:" + std::string(to_string(e->verdict)) + ":" + opt(e->decided_by);
  }
  if (auto* e = event.get_if<AgentEvent::IterationCompleted>()) return "iteration:" + std::to_string(e->iteration);
  if (auto* e = event.get_if<AgentEvent::Done>()) return "done:" + std::string(to_string(e->stop_reason));
  if (auto* e = event.get_if<AgentEvent::Error>()) return "error:" + e->message;
  return "?";
}

inline std::vector<std::string> show_all(const std::vector<AgentEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(show(e));
  return out;
}

// A tool source whose tools answer from a table. Each tool's behaviour:
// reply with a text (optionally flagged as an error), throw an McpError, or
// hold until released. Records every call.
class FakeTools final : public McpClient {
 public:
  struct Call {
    std::string name;
    types::Json arguments;
  };

  // Replies `text` to tool `name` (is_error when `flagged`).
  void reply(const std::string& name, std::string text, bool flagged = false) {
    std::lock_guard lk(mu_);
    behaviours_[name] = Behaviour{Kind::Reply, std::move(text), flagged, {}};
  }
  void fail(const std::string& name, std::string message) {
    std::lock_guard lk(mu_);
    behaviours_[name] = Behaviour{Kind::Fail, std::move(message), false, {}};
  }
  // The tool parks (honouring cancellation) until `release` is sent; it then
  // replies with the text sent. `entered` gets one item when it starts.
  void hold(const std::string& name, std::shared_ptr<async::Channel<std::string>> release) {
    std::lock_guard lk(mu_);
    behaviours_[name] = Behaviour{Kind::Hold, {}, false, std::move(release)};
  }
  // The tool blocks a blocking-pool thread until `gate` is set: it ignores
  // cancellation entirely.
  void block(const std::string& name, std::shared_future<void> gate) {
    std::lock_guard lk(mu_);
    behaviours_[name] = Behaviour{Kind::Block, {}, false, {}};
    block_gate_ = std::move(gate);
  }

  // One item per tool that started holding or blocking, and one per such
  // tool when it returns (also after the turn abandoned it).
  async::Channel<std::string> entered = async::make_channel<std::string>(64);
  async::Channel<std::string> left = async::make_channel<std::string>(64);

  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  asio::awaitable<ToolSourceIdentity> connect() override { co_return ToolSourceIdentity{"fake", "0"}; }
  asio::awaitable<std::vector<ToolDescriptor>> list_tools() override { co_return std::vector<ToolDescriptor>{}; }
  asio::awaitable<void> shutdown() override { co_return; }

  asio::awaitable<CallToolResult> call_tool(std::string name, types::Json arguments) override {
    Behaviour b;
    std::shared_future<void> gate;
    async::Sender<std::string> entered_tx;
    async::Sender<std::string> left_tx;
    {
      std::lock_guard lk(mu_);
      calls_.push_back(Call{name, arguments});
      auto it = behaviours_.find(name);
      if (it != behaviours_.end()) b = it->second;
      gate = block_gate_;
      entered_tx = entered.sender;
      left_tx = left.sender;
    }
    CallToolResult result;
    switch (b.kind) {
      case Kind::Reply:
        result.text = b.text;
        result.is_error = b.flagged;
        co_return result;
      case Kind::Fail:
        throw McpError(McpError::Kind::ServerError, b.text);
      case Kind::Hold: {
        (void)entered_tx.try_send(name);
        auto released = co_await b.release->receiver.recv();
        result.text = released.value_or("");
        co_return result;
      }
      case Kind::Block: {
        (void)entered_tx.try_send(name);
        auto wait = [gate] { gate.wait(); };
        co_await async::run_blocking(wait);
        (void)left_tx.try_send(name);
        result.text = "unblocked";
        co_return result;
      }
    }
    co_return result;
  }

 private:
  enum class Kind { Reply, Fail, Hold, Block };
  struct Behaviour {
    Kind kind = Kind::Reply;
    std::string text;
    bool flagged = false;
    std::shared_ptr<async::Channel<std::string>> release;
  };
  mutable std::mutex mu_;
  std::map<std::string, Behaviour> behaviours_;
  std::shared_future<void> block_gate_;
  std::vector<Call> calls_;
};

inline ToolDescriptor descriptor(std::string name, bool changes_state = false) {
  ToolDescriptor d;
  d.name = std::move(name);
  d.description = "test tool";
  d.parameters = types::Json::object({{"type", "object"}});
  d.changes_state = changes_state;
  return d;
}

// A gate answering through a function of the scope and the arguments;
// records what it was asked.
class FnGate final : public HotlGate {
 public:
  using Answer = std::function<GateDecision(const std::string& scope, const types::Json& arguments)>;
  explicit FnGate(Answer answer) : answer_(std::move(answer)) {}

  std::string debug() const override { return "FnGate"; }
  asio::awaitable<GateDecision> check_scope(std::string scope, double amount) override {
    types::Json none;
    co_return ask(scope, none, amount);
  }
  asio::awaitable<GateDecision> check_tool_call(std::string scope, const types::Json& arguments,
                                                double amount) override {
    co_return ask(scope, arguments, amount);
  }

  std::vector<std::string> scopes() const {
    std::lock_guard lk(mu_);
    return scopes_;
  }
  std::vector<double> amounts() const {
    std::lock_guard lk(mu_);
    return amounts_;
  }

 private:
  GateDecision ask(const std::string& scope, const types::Json& arguments, double amount) {
    {
      std::lock_guard lk(mu_);
      scopes_.push_back(scope);
      amounts_.push_back(amount);
    }
    return answer_(scope, arguments);
  }
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<std::string> scopes_;
  std::vector<double> amounts_;
};

// Wraps a backend; records every request.
class RecordingBackend final : public llm::LlmBackend {
 public:
  explicit RecordingBackend(std::shared_ptr<llm::LlmBackend> inner) : inner_(std::move(inner)) {}
  asio::awaitable<llm::ChatStreamPtr> stream_chat(llm::ChatRequest request) override {
    {
      std::lock_guard lk(mu_);
      requests_.push_back(request);
    }
    co_return co_await inner_->stream_chat(std::move(request));
  }
  std::string_view backend_name() const override { return "recording"; }

  std::vector<llm::ChatRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::shared_ptr<llm::LlmBackend> inner_;
  mutable std::mutex mu_;
  std::vector<llm::ChatRequest> requests_;
};

// A backend whose replies are fed by the test: every stream_chat hands out
// the next prepared feed (the test keeps its writer), or, when none is
// prepared, parks until the token `never` fires (it never does).
class FeedBackend final : public llm::LlmBackend {
 public:
  llm::ChatStreamWriter prepare() {
    auto feed = llm::make_chat_stream_feed(8);
    std::lock_guard lk(mu_);
    streams_.push_back(std::move(feed.stream));
    return std::move(feed.writer);
  }
  asio::awaitable<llm::ChatStreamPtr> stream_chat(llm::ChatRequest request) override {
    (void)request;
    llm::ChatStreamPtr stream;
    {
      std::lock_guard lk(mu_);
      ++calls_;
      if (!streams_.empty()) {
        stream = std::move(streams_.front());
        streams_.erase(streams_.begin());
      }
    }
    if (!stream) {
      (void)opened.sender.try_send(calls_.load());
      co_await never_.wait();
    }
    co_return stream;
  }
  std::string_view backend_name() const override { return "feed"; }
  int calls() const { return calls_.load(); }

  // One item each time a call parks for want of a prepared reply.
  async::Channel<int> opened = async::make_channel<int>(8);

 private:
  std::mutex mu_;
  std::vector<llm::ChatStreamPtr> streams_;
  std::atomic<int> calls_{0};
  async::CancellationToken never_;
};

// A backend whose stream_chat fails, or throws something that is not a model error.
class FailingBackend final : public llm::LlmBackend {
 public:
  explicit FailingBackend(bool model_error) : model_error_(model_error) {}
  asio::awaitable<llm::ChatStreamPtr> stream_chat(llm::ChatRequest request) override {
    (void)request;
    if (model_error_) throw llm::LlmError::network("connection refused");
    throw std::runtime_error("backend bug");
    co_return nullptr;
  }
  std::string_view backend_name() const override { return "failing"; }

 private:
  bool model_error_;
};

// A mock reply that asks for tools.
inline llm::MockTurn tool_turn(std::vector<llm::ToolCallSpec> calls) {
  llm::MockTurn turn;
  turn.tool_calls = std::move(calls);
  return turn;
}
inline llm::MockTurn text_turn(std::string text) {
  llm::MockTurn turn;
  turn.text = std::move(text);
  return turn;
}
inline std::shared_ptr<llm::MockBackend> script(std::vector<llm::MockTurn> turns) {
  return llm::MockBackend::with_script(turns);
}

// Log lines captured from any thread.
class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "debug") {
    log::set_filter(filter);
    log::set_capture(&LogCapture::add, this);
  }
  ~LogCapture() {
    log::set_capture(nullptr, nullptr);
    log::set_filter("info");
  }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool contains(std::string_view needle) const {
    for (const auto& l : lines()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }

 private:
  static void add(void* self, std::string_view line) {
    auto* me = static_cast<LogCapture*>(self);
    std::lock_guard lk(me->mu_);
    me->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// How one run ended, with every event it sent.
struct TurnResult {
  std::vector<AgentEvent> events;
  std::optional<AgentRun> run;
  std::exception_ptr error;
  std::vector<std::string> shown() const { return show_all(events); }
};

// Reads events into `into` until one whose short text starts with `prefix`
// (included); false when the channel closed first.
inline asio::awaitable<bool> read_until(AgentEventReceiver& rx, std::vector<AgentEvent>& into, std::string prefix) {
  while (auto event = co_await rx.recv()) {
    bool hit = show(*event).starts_with(prefix);
    into.push_back(std::move(*event));
    if (hit) co_return true;
  }
  co_return false;
}

// Reads the rest of a run's events, then joins it.
// (Arguments are never defaulted here: a default built inside a co_await
// expression trips g++ 12.)
inline asio::awaitable<TurnResult> finish(ReactLoop loop, std::vector<AgentEvent> seen) {
  TurnResult out;
  out.events = std::move(seen);
  while (auto event = co_await loop.events.recv()) out.events.push_back(std::move(*event));
  try {
    out.run.emplace(co_await loop.task.join());
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

// Runs one loop to its end.
inline asio::awaitable<TurnResult> drive(async::Executor ex, AgentConfig config, std::vector<types::Message> history,
                                         async::CancellationToken cancel) {
  auto loop = spawn_react_loop(ex, config, std::move(history), std::move(cancel));
  std::vector<AgentEvent> none;
  co_return co_await finish(std::move(loop), std::move(none));
}

// The display text of an exception.
inline std::string what_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "?";
  }
}

}  // namespace kestrune::agent::testing
