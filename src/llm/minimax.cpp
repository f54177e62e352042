/*
 * Builds MiniMax's chat backend on the shared OpenAI-compatible body writer and stream reader. It
 * differs from the others only through its dialect constant, the URL path and the bearer header.
 */
#include "llm/minimax.h"

#include "llm/openai_compat.h"
#include "llm/openai_wire.h"

namespace kestrune::llm {

namespace {

// reads_reasoning passes reasoning_content on as ChatChunk::reasoning. skips_empty_events drops
// any event with no text, no reasoning and no finish reason.
constexpr OpenAiDialect kMinimaxDialect{
    .record_prefix = "Mm",
    .fallback_id_prefix = "call_minimax_",
    .limits = false,
    .reads_reasoning = true,
    .skips_empty_events = true,
};

}  // namespace

MinimaxBackend::MinimaxBackend(std::string endpoint, std::string api_key, std::shared_ptr<http::Client> client)
    : endpoint_(std::move(endpoint)),
      api_key_(std::move(api_key)),
      client_(client ? std::move(client) : std::make_shared<http::Client>()) {}

asio::awaitable<ChatStreamPtr> MinimaxBackend::stream_chat(ChatRequest request) {
  http::Request req;
  req.method = "POST";
  req.url = join_base_url(endpoint_, "/v1/chat/completions");
  req.body = openai_request_body(request, kMinimaxDialect);
  req.headers.push_back(http::Header{"authorization", "Bearer " + api_key_, true});
  req.headers.push_back(http::Header{"content-type", "application/json", false});
  co_return co_await open_openai_stream(client_, std::move(req), kMinimaxDialect);
}

}  // namespace kestrune::llm
