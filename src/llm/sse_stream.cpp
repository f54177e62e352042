/*
 * Reads a server-sent-event reply lazily. next serves queued items and, when none are left, calls
 * pull, which reads one body chunk, cuts it into events with http::SseDecoder and passes them to
 * the adapter's SseReplyDecoder. The resulting items wait in pending_ and are handed out one per
 * call, with error items thrown.
 */
#include "llm/sse_stream.h"

#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "llm/provider_http.h"

namespace kestrune::llm {

namespace {

class SseChatStream final : public ChatStream {
 public:
  SseChatStream(http::Response response, std::unique_ptr<SseReplyDecoder> decoder, SseStreamEnd end)
      : response_(std::move(response)), decoder_(std::move(decoder)), end_(end) {}

  asio::awaitable<std::optional<ChatChunk>> next() override {
    for (;;) {
      if (seen_final_) co_return std::nullopt;
      if (!pending_.empty()) {
        ChatItem item = std::move(pending_.front());
        pending_.pop_front();
        if (auto* error = std::get_if<LlmError>(&item)) throw std::move(*error);
        auto& chunk = std::get<ChatChunk>(item);
        // With AtFinalChunk, the first done chunk ends the stream: items still queued are dropped,
        // the transfer is aborted, and each later next returns nullopt.
        if (chunk.done && end_ == SseStreamEnd::AtFinalChunk) {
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
    std::optional<http::HttpError> failure;
    try {
      bytes = co_await response_.next_chunk();
    } catch (const http::HttpError& e) {
      failure = e;
    }
    // scratch_ and items_ are reused for each pull, so they are cleared before this chunk's events
    // and items.
    scratch_.clear();
    items_.clear();
    if (failure && failure->is_stalled()) {
      // A stall bypasses on_event and queues the Provider error directly; any other read failure
      // reaches the decoder as a Transport event.
      items_.emplace_back(body_read_error(*failure));
    } else if (failure) {
      scratch_.emplace_back(http::SseError{http::SseError::Kind::Transport, failure->what()});
    } else if (!bytes) {
      // At the end of the body, any event the SSE decoder still holds is flushed.
      sse_.finish(scratch_);
    } else {
      sse_.feed(*bytes, scratch_);
    }
    for (const auto& ev : scratch_) decoder_->on_event(ev, items_);
    // After a failure or the end of the body, on_end closes the reply, and no later call reads the
    // response again.
    if (failure || !bytes) {
      decoder_->on_end(items_);
      source_ended_ = true;
    }
    for (auto& item : items_) pending_.push_back(std::move(item));
  }

  http::Response response_;
  http::SseDecoder sse_;
  std::unique_ptr<SseReplyDecoder> decoder_;
  SseStreamEnd end_;
  std::vector<http::SseItem> scratch_;
  std::vector<ChatItem> items_;
  std::deque<ChatItem> pending_;
  bool source_ended_ = false;
  bool seen_final_ = false;
};

}  // namespace

ChatStreamPtr make_sse_chat_stream(http::Response response, std::unique_ptr<SseReplyDecoder> decoder,
                                   SseStreamEnd end) {
  return std::make_unique<SseChatStream>(std::move(response), std::move(decoder), end);
}

}  // namespace kestrune::llm
