// MinimaxBackend: the backend for MiniMax's hosted chat-completions service.
//
// The OpenAI-compatible exchange (openai_compat.h) with these differences:
//   * URL "<endpoint>/v1/chat/completions" (every trailing "/" removed);
//   * "authorization: Bearer <key>" always sent, also with an empty key;
//   * each delta's `reasoning_content` is passed on in ChatChunk::reasoning
//     (text in `content`, think tags included, stays in `delta`);
//   * an event with no text, no reasoning and no finish reason yields nothing;
//   * a streamed tool call without an id gets "call_minimax_<index>";
//   * no bound on the number of tool calls or the size of their arguments.
//
// Immutable after construction; any number of calls may run at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"
#include "llm/backend.h"
#include "llm/minimax_endpoints.h"

namespace kestrune::llm {

class MinimaxBackend final : public LlmBackend {
 public:
  // Checks neither value and contacts nothing. Without `client` the backend
  // makes its own with the client's default settings.
  MinimaxBackend(std::string endpoint, std::string api_key, std::shared_ptr<http::Client> client = nullptr);

  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override;
  std::string_view backend_name() const override { return "minimax"; }

 private:
  std::string endpoint_;
  std::string api_key_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace kestrune::llm
