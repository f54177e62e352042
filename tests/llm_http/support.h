// Helpers shared by the tests of the HTTP-backed model layer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "llm/backend.h"
#include "llm/stream.h"
#include "llm/usage.h"
#include "log/log.h"

namespace kestrune::llm {

// Readable test failures.
inline void PrintTo(const ChatChunk& c, std::ostream* os) {
  *os << "{delta=\"" << c.delta << "\"";
  // Each tool call is printed as id, name and arguments.
  for (const auto& t : c.tool_calls) *os << " call(" << t.id << "," << t.name << "," << t.arguments << ")";
  if (c.reasoning) *os << " reasoning=\"" << *c.reasoning << "\"";
  // The finish reason prints as its numeric kind followed by its other text.
  if (c.finish_reason) *os << " finish=" << static_cast<int>(c.finish_reason->kind) << c.finish_reason->other;
  if (c.done) *os << " done";
  *os << "}";
}
// Errors print in their debug form.
inline void PrintTo(const LlmError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace kestrune::llm

namespace kestrune::llm::test {

// A chunk carrying only a text delta.
inline ChatChunk text(std::string delta) {
  ChatChunk c;
  c.delta = std::move(delta);
  return c;
}

// Sets done, which marks the chunk as final; the usage tests record their row when such a chunk
// passes.
inline ChatChunk final_chunk(std::vector<ToolCall> calls, FinishReason reason) {
  ChatChunk c;
  c.tool_calls = std::move(calls);
  c.finish_reason = std::move(reason);
  c.done = true;
  return c;
}

// Reads a whole stream, keeping error items in place.
inline asio::awaitable<std::vector<ChatItem>> drain(ChatStream& stream) {
  std::vector<ChatItem> items;
  for (;;) {
    // An error thrown by next() is kept as an item and reading continues, so only an empty result
    // ends the loop.
    std::optional<LlmError> error;
    try {
      auto chunk = co_await stream.next();
      if (!chunk) break;
      items.emplace_back(std::move(*chunk));
    } catch (const LlmError& e) {
      error = e;
    }
    if (error) items.emplace_back(std::move(*error));
  }
  co_return items;
}

// Collects log lines ("LEVEL target: message k=v") while it lives.
class LogCapture {
 public:
  // Registers add with this object as context, replacing any earlier hook; the destructor clears
  // the hook again.
  LogCapture() { log::set_capture(&LogCapture::add, this); }
  ~LogCapture() { log::set_capture(nullptr, nullptr); }
  // Returns a copy taken under the lock, so count scans it without holding mu_.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain every one of `parts`.
  size_t count(std::initializer_list<std::string_view> parts) const {
    // For example, count({"WARN"}) counts every line containing WARN, and an empty list of parts
    // matches every line.
    size_t n = 0;
    for (const auto& l : lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      n += all;
    }
    return n;
  }

 private:
  // Static trampoline: the log hook hands back the context pointer given at registration.
  static void add(void* self, std::string_view line) {
    auto* c = static_cast<LogCapture*>(self);
    std::lock_guard lock(c->mu_);
    c->lines_.emplace_back(line);
  }
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A clock the test moves by hand.
class FakeClock final : public Clock {
 public:
  Instant now() const override { return Instant(std::chrono::nanoseconds(ns_.load())); }
  void set(std::chrono::nanoseconds t) { ns_.store(t.count()); }

 private:
  // Atomic, so the test thread can move time while runtime threads read it; it starts at instant
  // zero.
  std::atomic<int64_t> ns_{0};
};

// A backend that fails with `error` or answers with `items`, and counts calls.
class FakeBackend final : public LlmBackend {
 public:
  static std::shared_ptr<FakeBackend> failing(LlmError error) {
    auto b = std::make_shared<FakeBackend>();
    b->error_ = std::move(error);
    return b;
  }
  static std::shared_ptr<FakeBackend> answering(std::vector<ChatItem> items) {
    auto b = std::make_shared<FakeBackend>();
    b->items_ = std::move(items);
    return b;
  }

  // Records the request before checking error_, so failing backends also count their calls.
  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(request);
    }
    if (error_) throw *error_;
    // Each call gets a fresh stream over the same stored items.
    co_return make_chat_stream(items_);
  }
  std::string_view backend_name() const override { return "fake"; }

  std::vector<ChatRequest> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::optional<LlmError> error_;
  std::vector<ChatItem> items_;
  mutable std::mutex mu_;
  std::vector<ChatRequest> requests_;
};

// Keeps every usage row in the order recorded; rows returns a snapshot taken under the lock.
class RecordingUsage final : public UsageRecorder {
 public:
  void record(TokenUsage usage) override {
    std::lock_guard lock(mu_);
    rows_.push_back(std::move(usage));
  }
  std::vector<TokenUsage> rows() const {
    std::lock_guard lock(mu_);
    return rows_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<TokenUsage> rows_;
};

}  // namespace kestrune::llm::test
