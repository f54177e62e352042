// ChatStream: the reply of one chat call, pulled item by item.
//
//   ChatStreamPtr s = co_await backend->stream_chat(std::move(request));
//   while (auto chunk = co_await s->next()) { ... }   // an error item throws LlmError
//
// A stream belongs to one consumer; it may be moved to and read on any
// thread, one read at a time. next() honours Asio cancellation (race it with
// async::until_cancelled), and destroying the stream releases whatever
// produces it: an adapter's transfer sees its consumer gone and stops.
//
// Producers have two ready-made forms:
//   * make_chat_stream(items): a fixed list, for replies known up front;
//   * make_chat_stream_feed(capacity): a bounded feed that a producer task
//     or a plain thread (e.g. a libcurl transfer on the blocking pool) writes
//     while the consumer reads.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "async/awaitable.h"
#include "async/channel.h"
#include "llm/chat.h"
#include "llm/error.h"

namespace kestrune::llm {

// One item of a stream: a chunk, or an error in the middle of the reply.
using ChatItem = std::variant<ChatChunk, LlmError>;

// Bounds on the number of items still to come.
struct SizeHint {
  std::size_t lower = 0;
  std::optional<std::size_t> upper;  // nullopt: unknown
  bool operator==(const SizeHint&) const = default;
};

class ChatStream {
 public:
  virtual ~ChatStream() = default;

  // The next chunk, or nullopt once the reply has ended. An error item is
  // thrown as LlmError; it does not end the stream by itself, so a consumer
  // may read on (the agent loop stops at the first error). A cancelled read
  // throws boost::system::system_error(operation_aborted).
  virtual asio::awaitable<std::optional<ChatChunk>> next() = 0;

  virtual SizeHint size_hint() const { return {}; }
};

using ChatStreamPtr = std::unique_ptr<ChatStream>;

// A stream of exactly these items, in order; its size hint is exact.
ChatStreamPtr make_chat_stream(std::vector<ChatItem> items);

// The producing end of a feed. Every push reports false once the consumer
// has dropped the stream: the producer should then stop its work. Destroying
// the writer (or close()) ends the stream after the items already pushed.
// Copies share one feed; the stream ends when the last copy is gone.
class ChatStreamWriter {
 public:
  ChatStreamWriter() = default;

  // From a coroutine: waits while the feed is full.
  asio::awaitable<bool> push(ChatChunk chunk);
  asio::awaitable<bool> push_error(LlmError error);

  // From a plain thread (blocking pool, library callback): blocks while the
  // feed is full. Never call these on a runtime worker.
  bool push_blocking(ChatChunk chunk);
  bool push_error_blocking(LlmError error);

  // True once the consumer has dropped the stream.
  bool consumer_gone() const { return tx_.is_closed(); }
  void close() noexcept { tx_.reset(); }

 private:
  friend struct ChatStreamFeed make_chat_stream_feed(std::size_t capacity);
  explicit ChatStreamWriter(async::Sender<ChatItem> tx) : tx_(std::move(tx)) {}
  async::Sender<ChatItem> tx_;
};

struct ChatStreamFeed {
  ChatStreamPtr stream;
  ChatStreamWriter writer;
};

// A stream fed by a producer through a bounded buffer of `capacity` items
// (at least 1); the producer waits when the consumer falls behind.
ChatStreamFeed make_chat_stream_feed(std::size_t capacity = 32);

}  // namespace kestrune::llm
