/*
 * Tests the newline-delimited JSON transport over in-memory byte streams. ChunkReader hands out
 * preset chunks one read at a time, so line breaks can fall anywhere, and StringWriter appends
 * each write to a caller's string and records close. The reading tests cover framing, CR LF
 * endings, blank lines and a final line with no line feed. A size limit is checked both with and
 * without its line feed in view. Writing must produce one line per message and close the writer
 * once the transport is gone.
 */
#include <gtest/gtest.h>

#include <deque>

#include "async/runtime.h"
#include "jsonrpc/transport.h"

namespace kestrune::jsonrpc {
namespace {

// Hands out the given chunks one read at a time, then end of stream.
class ChunkReader : public async::ByteReader {
 public:
  explicit ChunkReader(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Copies at most buffer.size() bytes from the front chunk and keeps the rest for the next read.
  // A 10-byte chunk read through a 4-byte buffer comes out as 4, 4, then 2 bytes. Once all chunks
  // are used up it returns 0, which means end of stream.
  asio::awaitable<std::size_t> read_some(std::span<char> buffer) override {
    if (chunks_.empty()) co_return 0;
    std::string& c = chunks_.front();
    std::size_t n = std::min(buffer.size(), c.size());
    std::copy_n(c.data(), n, buffer.data());
    c.erase(0, n);
    if (c.empty()) chunks_.pop_front();
    co_return n;
  }

 private:
  std::deque<std::string> chunks_;
};

class StringWriter : public async::ByteWriter {
 public:
  explicit StringWriter(std::string* out, bool* closed) : out_(out), closed_(closed) {}
  asio::awaitable<void> write_all(std::string bytes) override {
    *out_ += bytes;
    co_return;
  }
  void close() override { *closed_ = true; }

 private:
  std::string* out_;
  bool* closed_;
};

// Reads until the transport reports end of stream.
asio::awaitable<std::vector<std::string>> read_all(MessageTransport* t) {
  std::vector<std::string> out;
  while (auto m = co_await t->read_message()) out.push_back(*m);
  co_return out;
}

TEST(NdjsonTransport, SplitsLinesWhereverTheChunksEnd) {
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  struct Case {
    const char* name;
    std::deque<std::string> chunks;
    std::vector<std::string> messages;
  };
  // In "crlf and blank lines" the trailing CR is stripped even when its LF arrives in the next
  // chunk, and empty and whitespace-only lines yield no message. In "blank tail" an unterminated
  // line of spaces at end of stream also yields nothing.
  const Case cases[] = {
      {"one per chunk", {"{\"a\":1}\n", "{\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"split inside", {"{\"a\"", ":1}\n{", "\"b\":2}\n"}, {"{\"a\":1}", "{\"b\":2}"}},
      {"several in one", {"1\n2\n3\n"}, {"1", "2", "3"}},
      {"crlf and blank lines", {"1\r\n\r\n  \n2\r", "\n"}, {"1", "2"}},
      {"last line without line feed", {"1\n", "2"}, {"1", "2"}},
      {"blank tail", {"1\n", "  "}, {"1"}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string written;
    bool closed = false;
    auto t = ndjson_transport(std::make_unique<ChunkReader>(c.chunks), std::make_unique<StringWriter>(&written, &closed));
    EXPECT_EQ(rt.run(read_all(t.get())), c.messages);
  }
}

// With a limit of 8, "12345678" passes and the 9-byte line fails. In the second chunk set the
// ninth byte arrives before any line feed, so the limit must be enforced while the line is still
// open.
TEST(NdjsonTransport, RefusesMessagesLongerThanTheLimit) {
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  std::string written;
  bool closed = false;
  // At the limit is fine, one byte more fails, with or without its line feed in sight.
  for (auto chunks : {std::deque<std::string>{"12345678\n123456789\n"}, std::deque<std::string>{"12345678\n", "1234567", "89"}}) {
    auto t = ndjson_transport(std::make_unique<ChunkReader>(chunks), std::make_unique<StringWriter>(&written, &closed), 8);
    EXPECT_EQ(rt.run(t->read_message()), std::optional<std::string>("12345678"));
    try {
      rt.run(t->read_message());
      FAIL() << "read";
    } catch (const TransportError& e) {
      EXPECT_STREQ(e.what(), "message exceeds 8 bytes");
    }
  }
}

TEST(NdjsonTransport, WritesOneLinePerMessageAndClosesTheStreamWhenDone) {
  async::Runtime rt{{.worker_threads = 1, .blocking_threads = 1}};
  std::string written;
  bool closed = false;
  {
    auto t = ndjson_transport(std::make_unique<ChunkReader>(std::deque<std::string>{}),
                              std::make_unique<StringWriter>(&written, &closed));
    rt.run(t->write_message("{\"a\":1}"));
    rt.run(t->write_message("[]"));
    EXPECT_FALSE(closed);
  }
  EXPECT_EQ(written, "{\"a\":1}\n[]\n");
  EXPECT_TRUE(closed);
}

}  // namespace
}  // namespace kestrune::jsonrpc
