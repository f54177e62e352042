// The model's side of a turn as abandonable work (agent/cancellable_wait.h):
// opening a reply and reading its next chunk, each owning what it touches.
#pragma once

#include <memory>
#include <optional>

#include "agent/cancellable_wait.h"
#include "llm/backend.h"
#include "llm/stream.h"

namespace kestrune::agent::detail {

// A reply stream shared with reads that a cancellation may have abandoned.
using SharedChatStream = std::shared_ptr<llm::ChatStream>;

inline asio::awaitable<SharedChatStream> open_reply(std::shared_ptr<llm::LlmBackend> backend,
                                                    llm::ChatRequest request) {
  llm::ChatStreamPtr stream = co_await backend->stream_chat(std::move(request));
  co_return SharedChatStream(std::move(stream));
}

inline asio::awaitable<std::optional<llm::ChatChunk>> read_reply(SharedChatStream stream) {
  co_return co_await stream->next();
}

}  // namespace kestrune::agent::detail
