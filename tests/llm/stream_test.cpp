/*
 * Tests chat streams in two forms: a fixed list from make_chat_stream, and a feed whose writer
 * pushes items that the paired stream reads. The tests cover error items not ending a stream, a
 * plain thread producing through blocking pushes, and dropping the stream making the writer's
 * pushes fail. The last test cancels a pending read and shows the stream still delivers items
 * afterwards.
 */
#include "llm/stream.h"

#include <gtest/gtest.h>

#include <thread>

#include "async/cancellation.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "llm/drain.h"

namespace kestrune::llm {
namespace {

using testing::drain;

ChatChunk text(std::string t) {
  ChatChunk c;
  c.delta = std::move(t);
  return c;
}

class StreamTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(StreamTest, ListStreamYieldsItsItemsAndErrorsDoNotEndIt) {
  auto stream = make_chat_stream({text("a"), LlmError::network("reset"), text("b")});
  // The hint counts items still to be read, so it drops from {3,3} to {0,0} once drained.
  EXPECT_EQ(stream->size_hint(), (SizeHint{3, 3}));
  auto items = rt.run(drain(*stream));
  EXPECT_EQ(items, (std::vector<ChatItem>{text("a"), LlmError::network("reset"), text("b")}));
  EXPECT_EQ(stream->size_hint(), (SizeHint{0, 0}));
}

TEST_F(StreamTest, FeedCarriesItemsFromAPlainThreadInOrder) {
  auto feed = make_chat_stream_feed(2);
  std::thread producer([w = std::move(feed.writer)]() mutable {
    // The blocking pushes let a non-coroutine thread produce. Each push must report success, since
    // the stream is still alive.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(w.push_blocking(text(std::to_string(i))));
    ASSERT_TRUE(w.push_error_blocking(LlmError::provider("late failure")));
  });  // the writer goes with the thread: the stream then ends
  auto items = rt.run(drain(*feed.stream));
  producer.join();
  ASSERT_EQ(items.size(), 51u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(std::get<ChatChunk>(items[i]).delta, std::to_string(i));
  EXPECT_EQ(items.back(), ChatItem(LlmError::provider("late failure")));
}

// The writer is copied, so feed.writer can still be asked about the consumer after the copy moves
// into the producer. push returns false once the stream is gone, and the producer then returns how
// many pushes succeeded. At least one succeeded, because the first chunk was read.
TEST_F(StreamTest, DroppingTheStreamTellsTheProducerToStop) {
  auto feed = make_chat_stream_feed(1);
  auto writer = feed.writer;
  auto producer = async::spawn_task(rt.executor(), [](ChatStreamWriter w) -> asio::awaitable<int> {
    int pushed = 0;
    for (;;) {
      ChatChunk chunk;
      if (!co_await w.push(std::move(chunk))) co_return pushed;
      ++pushed;
    }
  }(std::move(writer)));
  auto first = rt.run([](ChatStream& s) -> asio::awaitable<bool> {
    auto chunk = co_await s.next();
    co_return chunk.has_value();
  }(*feed.stream));
  EXPECT_TRUE(first);
  feed.stream.reset();
  EXPECT_TRUE(feed.writer.consumer_gone());
  EXPECT_GE(rt.run(producer.join()), 1);
}

// until_cancelled gives an empty optional once the token fires, so the reader returns false. The
// abandoned read must not take the chunk pushed later: draining after close yields exactly that
// one "x".
TEST_F(StreamTest, AWaitingReadEndsWhenTheTokenIsCancelled) {
  auto feed = make_chat_stream_feed();
  async::CancellationToken token;
  auto reader = async::spawn_task(rt.executor(), [](ChatStream& s, async::CancellationToken t)
                                                     -> asio::awaitable<bool> {
    auto got = co_await async::until_cancelled(t, s.next());
    co_return got.has_value();
  }(*feed.stream, token));
  token.cancel();
  EXPECT_FALSE(rt.run(reader.join()));
  // The stream is still usable after the abandoned read.
  ASSERT_EQ(feed.writer.consumer_gone(), false);
  auto pushed = rt.run([](ChatStreamWriter& w) -> asio::awaitable<bool> {
    ChatChunk chunk = text("x");
    co_return co_await w.push(std::move(chunk));
  }(feed.writer));
  EXPECT_TRUE(pushed);
  feed.writer.close();
  EXPECT_EQ(rt.run(drain(*feed.stream)), (std::vector<ChatItem>{text("x")}));
}

}  // namespace
}  // namespace kestrune::llm
