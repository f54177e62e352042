/*
 * Sends chat calls to one Azure OpenAI deployment through the shared OpenAI-compatible body and
 * stream code, set up by a single dialect constant.
 */
#include "llm/azure_openai.h"

#include <fmt/format.h>

#include "llm/openai_compat.h"
#include "llm/openai_wire.h"

namespace kestrune::llm {

namespace {

// limits = false leaves tool-call count and argument size unbounded; fallback_id_prefix names
// streamed calls that come without an id.
constexpr OpenAiDialect kAzureDialect{
    .record_prefix = "Azure",
    .fallback_id_prefix = "call_azure_",
    .limits = false,
};

}  // namespace

AzureOpenAiBackend::AzureOpenAiBackend(std::string endpoint, std::string api_key,
                                       std::shared_ptr<http::Client> client)
    : endpoint_(std::move(endpoint)),
      api_key_(std::move(api_key)),
      client_(client ? std::move(client) : std::make_shared<http::Client>()) {}

asio::awaitable<ChatStreamPtr> AzureOpenAiBackend::stream_chat(ChatRequest request) {
  http::Request req;
  req.method = "POST";
  // The API version goes in the query string; the model travels in the body.
  req.url = join_base_url(endpoint_, fmt::format("/chat/completions?api-version={}", kAzureApiVersion));
  req.body = openai_request_body(request, kAzureDialect);
  // Marked secret and sent even when empty.
  req.headers.push_back(http::Header{"api-key", api_key_, true});
  req.headers.push_back(http::Header{"content-type", "application/json", false});
  co_return co_await open_openai_stream(client_, std::move(req), kAzureDialect);
}

}  // namespace kestrune::llm
