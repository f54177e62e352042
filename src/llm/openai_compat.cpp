#include "llm/openai_compat.h"

#include <deque>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "http/sse.h"
#include "llm/provider_http.h"

namespace kestrune::llm {

namespace {

// Pulls body bytes only when the reader asks for the next item, so the
// reply is decoded as it arrives and a slow reader slows the transfer.
class OpenAiChatStream final : public ChatStream {
 public:
  OpenAiChatStream(http::Response response, OpenAiDialect dialect)
      : response_(std::move(response)), decoder_(dialect) {}

  asio::awaitable<std::optional<ChatChunk>> next() override {
    for (;;) {
      if (seen_final_) co_return std::nullopt;
      if (!pending_.empty()) {
        ChatItem item = std::move(pending_.front());
        pending_.pop_front();
        if (auto* error = std::get_if<LlmError>(&item)) throw std::move(*error);
        auto& chunk = std::get<ChatChunk>(item);
        if (chunk.done) {
          // Nothing after the final chunk is read: the stream ends here even
          // if the server keeps the connection open, and the transfer goes.
          seen_final_ = true;
          pending_.clear();
          response_.abort();
        }
        co_return std::move(chunk);
      }
      if (source_ended_) co_return std::nullopt;
      co_await pull();
    }
  }

 private:
  asio::awaitable<void> pull() {
    std::optional<std::string> bytes;
    std::optional<http::HttpError> transport_error;
    try {
      bytes = co_await response_.next_chunk();
    } catch (const http::HttpError& e) {
      transport_error = e;
    }
    scratch_.clear();
    items_.clear();
    if (transport_error && transport_error->is_stalled()) {
      items_.emplace_back(body_read_error(*transport_error));
      end_of_source();
    } else if (transport_error) {
      scratch_.emplace_back(http::SseError{http::SseError::Kind::Transport, transport_error->what()});
      end_of_source();
    } else if (!bytes) {
      sse_.finish(scratch_);
      end_of_source();
    } else {
      sse_.feed(*bytes, scratch_);
      for (const auto& ev : scratch_) decoder_.on_event(ev, items_);
    }
    for (auto& item : items_) pending_.push_back(std::move(item));
  }

  void end_of_source() {
    for (const auto& ev : scratch_) decoder_.on_event(ev, items_);
    decoder_.on_end(items_);
    source_ended_ = true;
  }

  http::Response response_;
  http::SseDecoder sse_;
  OpenAiStreamDecoder decoder_;
  std::vector<http::SseItem> scratch_;
  std::vector<ChatItem> items_;
  std::deque<ChatItem> pending_;
  bool source_ended_ = false;
  bool seen_final_ = false;
};

}  // namespace

std::string join_base_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}{}", base, path);
}

asio::awaitable<ChatStreamPtr> open_openai_stream(std::shared_ptr<http::Client> client, http::Request request,
                                                  OpenAiDialect dialect) {
  http::Response response = co_await send_provider_request(*client, std::move(request));
  uint16_t status = response.status();
  if (status < 200 || status > 299) {
    // Named: g++ 12 destroys a co_await result used directly in `throw` twice.
    LlmError error = co_await status_error(std::move(response));
    throw error;
  }
  co_return std::make_unique<OpenAiChatStream>(std::move(response), dialect);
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
  if (api_key_) req.headers.push_back(http::Header{"authorization", "Bearer " + *api_key_, true});
  OpenAiDialect dialect;  // named: g++ 12 mishandles temporaries inside co_await
  co_return co_await open_openai_stream(client_, std::move(req), dialect);
}

}  // namespace kestrune::llm
