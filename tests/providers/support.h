// Helpers shared by the provider tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "async/runtime.h"
#include "llm/backend.h"
#include "llm/drain.h"

namespace kestrune::llm {

// Readable test failures.
inline void PrintTo(const ChatChunk& c, std::ostream* os) {
  *os << "{delta=\"" << c.delta << "\"";
  for (const auto& t : c.tool_calls) *os << " call(" << t.id << "," << t.name << "," << t.arguments << ")";
  if (c.reasoning) *os << " reasoning=\"" << *c.reasoning << "\"";
  if (c.finish_reason) *os << " finish=" << static_cast<int>(c.finish_reason->kind) << c.finish_reason->other;
  if (c.done) *os << " done";
  *os << "}";
}
inline void PrintTo(const LlmError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace kestrune::llm

namespace kestrune::providers_test {

using llm::ChatChunk;
using llm::ChatItem;
using llm::FinishReason;
using llm::LlmError;
using llm::ToolCall;

inline ChatChunk text(std::string delta, std::optional<std::string> reasoning = std::nullopt) {
  ChatChunk c;
  c.delta = std::move(delta);
  c.reasoning = std::move(reasoning);
  return c;
}

inline ChatChunk final_chunk(std::vector<ToolCall> calls, FinishReason reason, std::string delta = "") {
  ChatChunk c;
  c.delta = std::move(delta);
  c.tool_calls = std::move(calls);
  c.finish_reason = std::move(reason);
  c.done = true;
  return c;
}

// Opens one reply on `backend` and reads it to its end, error items kept in
// place. A failure of the call itself is thrown.
inline std::vector<ChatItem> ask(async::Runtime& rt, std::shared_ptr<llm::LlmBackend> backend,
                                 llm::ChatRequest request) {
  return rt.run([](std::shared_ptr<llm::LlmBackend> b,
                   llm::ChatRequest r) -> asio::awaitable<std::vector<ChatItem>> {
    auto stream = co_await b->stream_chat(std::move(r));
    co_return co_await llm::testing::drain(*stream);
  }(std::move(backend), std::move(request)));
}

// The error a call fails with; a test failure when it does not fail.
inline LlmError ask_fails(async::Runtime& rt, std::shared_ptr<llm::LlmBackend> backend, llm::ChatRequest request) {
  try {
    ask(rt, std::move(backend), std::move(request));
  } catch (const LlmError& e) {
    return e;
  }
  ADD_FAILURE() << "the call did not fail";
  return LlmError::network("");
}

}  // namespace kestrune::providers_test
