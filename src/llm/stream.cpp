/*
 * Provides the two ready-made ChatStream forms. ListStream serves a fixed list from a deque, and
 * FeedStream reads a bounded channel whose sending side is wrapped in ChatStreamWriter. Both turn
 * an item into a result through unwrap, so an error item is thrown and a chunk is returned.
 */
#include "llm/stream.h"

#include <deque>
#include <utility>

namespace kestrune::llm {

namespace {

// Throws an error item, hands a chunk back.
std::optional<ChatChunk> unwrap(ChatItem item) {
  if (auto* error = std::get_if<LlmError>(&item)) throw std::move(*error);
  return std::optional<ChatChunk>(std::move(std::get<ChatChunk>(item)));
}

class ListStream final : public ChatStream {
 public:
  // The items are moved into the deque, so each next pops the front in the original order.
  explicit ListStream(std::vector<ChatItem> items) : items_(std::make_move_iterator(items.begin()),
                                                            std::make_move_iterator(items.end())) {}

  asio::awaitable<std::optional<ChatChunk>> next() override {
    if (items_.empty()) co_return std::nullopt;
    ChatItem item = std::move(items_.front());
    items_.pop_front();
    co_return unwrap(std::move(item));
  }

  // The hint is exact and shrinks as items are read: with 3 items left it gives {3, 3}.
  SizeHint size_hint() const override { return {items_.size(), items_.size()}; }

 private:
  std::deque<ChatItem> items_;
};

class FeedStream final : public ChatStream {
 public:
  explicit FeedStream(async::Receiver<ChatItem> rx) : rx_(std::move(rx)) {}

  asio::awaitable<std::optional<ChatChunk>> next() override {
    std::optional<ChatItem> item = co_await rx_.recv();
    // A nullopt from recv ends the stream; under the writer's contract this comes only once every
    // copy of the writer is gone and its items have been read.
    if (!item) co_return std::nullopt;
    co_return unwrap(std::move(*item));
  }

 private:
  async::Receiver<ChatItem> rx_;
};

}  // namespace

ChatStreamPtr make_chat_stream(std::vector<ChatItem> items) {
  return std::make_unique<ListStream>(std::move(items));
}

ChatStreamFeed make_chat_stream_feed(std::size_t capacity) {
  auto [tx, rx] = async::make_channel<ChatItem>(capacity);
  return ChatStreamFeed{std::make_unique<FeedStream>(std::move(rx)), ChatStreamWriter(std::move(tx))};
}

asio::awaitable<bool> ChatStreamWriter::push(ChatChunk chunk) {
  ChatItem item(std::move(chunk));
  // The result is the channel's send result, which the writer's contract reports as false once the
  // consumer has dropped the stream.
  co_return co_await tx_.send(std::move(item));
}

asio::awaitable<bool> ChatStreamWriter::push_error(LlmError error) {
  ChatItem item(std::move(error));
  co_return co_await tx_.send(std::move(item));
}

bool ChatStreamWriter::push_blocking(ChatChunk chunk) { return tx_.blocking_send(ChatItem(std::move(chunk))); }

bool ChatStreamWriter::push_error_blocking(LlmError error) {
  return tx_.blocking_send(ChatItem(std::move(error)));
}

}  // namespace kestrune::llm
