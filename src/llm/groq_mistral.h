// GroqBackend and MistralBackend: the backends for the hosted Groq and
// Mistral chat APIs. One implementation serves both, told apart by a
// profile.
//
// The OpenAI-compatible exchange (openai_compat.h) with these differences:
//   * URL "<endpoint>/v1/chat/completions" (every trailing "/" removed);
//   * "authorization: Bearer <key>" always sent, also with an empty key;
//   * a streamed tool call without an id gets the profile's prefix
//     ("call_groq_<index>", "call_mistral_<index>");
//   * no bound on the number of tool calls or the size of their arguments;
//   * Mistral writes ToolChoice Required as "any" and also reads the finish
//     reason "model_length" as Length.
//
// Immutable after construction; any number of calls may run at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"
#include "llm/backend.h"

namespace kestrune::llm {

// The providers' public API bases, for rows that name no endpoint. Each,
// followed by "/v1/chat/completions", is the provider's chat endpoint.
inline constexpr std::string_view kGroqDefaultEndpoint = "https://api.groq.com/openai";
inline constexpr std::string_view kMistralDefaultEndpoint = "https://api.mistral.ai";

class HostedOpenAiBackend final : public LlmBackend {
 public:
  enum class Provider { Groq, Mistral };

  // Checks neither value and contacts nothing. Without `client` the backend
  // makes its own with the client's default settings.
  HostedOpenAiBackend(Provider provider, std::string endpoint, std::string api_key,
                      std::shared_ptr<http::Client> client = nullptr);

  asio::awaitable<ChatStreamPtr> stream_chat(ChatRequest request) override;
  // "groq" or "mistral".
  std::string_view backend_name() const override;

 private:
  Provider provider_;
  std::string endpoint_;
  std::string api_key_;
  std::shared_ptr<http::Client> client_;
};

std::shared_ptr<HostedOpenAiBackend> make_groq_backend(std::string endpoint, std::string api_key,
                                                       std::shared_ptr<http::Client> client = nullptr);
std::shared_ptr<HostedOpenAiBackend> make_mistral_backend(std::string endpoint, std::string api_key,
                                                          std::shared_ptr<http::Client> client = nullptr);

}  // namespace kestrune::llm
