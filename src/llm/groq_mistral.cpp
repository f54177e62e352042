/*
 * One class serves both the Groq and the Mistral hosted chat APIs. The provider chosen at
 * construction selects a constant dialect. stream_chat builds the OpenAI-compatible body from that
 * dialect and hands the reply to the shared OpenAI stream reader along with it. The dialects are
 * constexpr and the members never change after construction, so concurrent calls share them
 * freely.
 */
#include "llm/groq_mistral.h"

#include "llm/openai_compat.h"
#include "llm/openai_wire.h"

namespace kestrune::llm {

namespace {

// Groq writes ToolChoice Required as "required". limits false lifts the bounds on call count and
// argument size.
constexpr OpenAiDialect kGroqDialect{
    .record_prefix = "Groq",
    .fallback_id_prefix = "call_groq_",
    .required_choice = "required",
    .limits = false,
};

// Mistral writes Required as "any", and model_length_is_length makes the finish reason
// "model_length" read as Length.
constexpr OpenAiDialect kMistralDialect{
    .record_prefix = "Mistral",
    .fallback_id_prefix = "call_mistral_",
    .required_choice = "any",
    .limits = false,
    .model_length_is_length = true,
};

}  // namespace

HostedOpenAiBackend::HostedOpenAiBackend(Provider provider, std::string endpoint, std::string api_key,
                                         std::shared_ptr<http::Client> client)
    : provider_(provider),
      endpoint_(std::move(endpoint)),
      api_key_(std::move(api_key)),
      client_(client ? std::move(client) : std::make_shared<http::Client>()) {}

std::string_view HostedOpenAiBackend::backend_name() const {
  // Any provider other than Groq reports "mistral".
  return provider_ == Provider::Groq ? "groq" : "mistral";
}

asio::awaitable<ChatStreamPtr> HostedOpenAiBackend::stream_chat(ChatRequest request) {
  const OpenAiDialect& dialect = provider_ == Provider::Groq ? kGroqDialect : kMistralDialect;
  http::Request req;
  req.method = "POST";
  req.url = join_base_url(endpoint_, "/v1/chat/completions");
  req.body = openai_request_body(request, dialect);
  // Sent even with an empty key. The true flag marks the header value as secret.
  req.headers.push_back(http::Header{"authorization", "Bearer " + api_key_, true});
  req.headers.push_back(http::Header{"content-type", "application/json", false});
  co_return co_await open_openai_stream(client_, std::move(req), dialect);
}

// A null client makes the backend create its own with default settings.
std::shared_ptr<HostedOpenAiBackend> make_groq_backend(std::string endpoint, std::string api_key,
                                                       std::shared_ptr<http::Client> client) {
  return std::make_shared<HostedOpenAiBackend>(HostedOpenAiBackend::Provider::Groq, std::move(endpoint),
                                               std::move(api_key), std::move(client));
}

std::shared_ptr<HostedOpenAiBackend> make_mistral_backend(std::string endpoint, std::string api_key,
                                                          std::shared_ptr<http::Client> client) {
  return std::make_shared<HostedOpenAiBackend>(HostedOpenAiBackend::Provider::Mistral, std::move(endpoint),
                                               std::move(api_key), std::move(client));
}

}  // namespace kestrune::llm
