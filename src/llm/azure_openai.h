// AzureOpenAiBackend: the backend for one Azure OpenAI deployment.
//
// The OpenAI-compatible exchange (openai_compat.h) with these differences:
//   * URL "<endpoint>/chat/completions?api-version=2024-10-21" (every
//     trailing "/" of the endpoint removed; the deployment's path is part of
//     the configured endpoint, and the request's model goes in the body);
//   * the key travels in "api-key" (a secret: never shown, no redirect
//     followed), always sent, also when empty; no authorization header;
//   * a streamed tool call without an id gets "call_azure_<index>";
//   * no bound on the number of tool calls or the size of their arguments.
//
// Immutable after construction; any number of calls may run at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"
#include "llm/backend.h"

namespace kestrune::llm {

inline constexpr std::string_view kAzureApiVersion = "2024-10-21";

class AzureOpenAiBackend final : public LlmBackend {
 public:
  // Checks neither value and contacts nothing. Without `client` the backend
  // makes its own with the client's default settings.
  AzureOpenAiBackend(std::string endpoint, std::string api_key, std::shared_ptr<http::Client> client = nullptr);

  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override;
  std::string_view backend_name() const override { return "azure_openai"; }

 private:
  std::string endpoint_;
  std::string api_key_;
  std::shared_ptr<http::Client> client_;
};

}  // namespace kestrune::llm
