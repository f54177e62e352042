/*
 * Implements the backend for OpenAI-compatible chat servers. stream_chat builds a complete POST
 * and hands it to open_openai_stream, which sends it through open_provider_reply and wraps the
 * successful response in the shared SSE chat stream. That stream ends at the final chunk, and
 * OpenAiReplyDecoder forwards each SSE item and the end of input to an OpenAiStreamDecoder for the
 * chosen dialect.
 */
#include "llm/openai_compat.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/sse.h"
#include "llm/provider_http.h"
#include "llm/sse_stream.h"

namespace kestrune::llm {

namespace {

// The family's decoder as the event side of the shared SSE stream.
class OpenAiReplyDecoder final : public SseReplyDecoder {
 public:
  explicit OpenAiReplyDecoder(OpenAiDialect dialect) : decoder_(dialect) {}
  // Passes SSE errors and events through unchanged, so all reply decoding stays in
  // OpenAiStreamDecoder.
  void on_event(const http::SseItem& item, std::vector<ChatItem>& out) override { decoder_.on_event(item, out); }
  void on_end(std::vector<ChatItem>& out) override { decoder_.on_end(out); }

 private:
  OpenAiStreamDecoder decoder_;
};

}  // namespace

// Strips every trailing slash before appending, e.g. base "x/v1//" with path "/chat/completions"
// gives "x/v1/chat/completions"; an empty base yields just the path.
std::string join_base_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}{}", base, path);
}

asio::awaitable<ChatStreamPtr> open_openai_stream(std::shared_ptr<http::Client> client, http::Request request,
                                                  OpenAiDialect dialect) {
  http::Response response = co_await open_provider_reply(*client, std::move(request));
  co_return make_sse_chat_stream(std::move(response), std::make_unique<OpenAiReplyDecoder>(dialect),
                                 SseStreamEnd::AtFinalChunk);
}

OpenAiCompatBackend::OpenAiCompatBackend(std::string base_url, std::optional<std::string> api_key,
                                         std::shared_ptr<http::Client> client)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      client_(client ? std::move(client) : std::make_shared<http::Client>()) {}

asio::awaitable<ChatStreamPtr> OpenAiCompatBackend::stream_chat(ChatRequest request) {
  http::Request req;
  req.method = "POST";
  req.url = join_base_url(base_url_, "/chat/completions");
  req.body = openai_request_body(request);
  req.headers.push_back(http::Header{"content-type", "application/json", false});
  // The authorization header is added only when a key is set, and it carries true in the last
  // Header field where content-type carries false.
  if (api_key_) req.headers.push_back(http::Header{"authorization", "Bearer " + *api_key_, true});
  OpenAiDialect dialect;  // named: g++ 12 mishandles temporaries inside co_await
  // The dialect is default-constructed: prefix "OpenAi", limits on, no reasoning, empty events not
  // skipped.
  co_return co_await open_openai_stream(client_, std::move(req), dialect);
}

}  // namespace kestrune::llm
