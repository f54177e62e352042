/*
 * Implements the two message transports declared in the header. NdjsonTransport splits a byte
 * stream into lines. It keeps one buffer with a read offset and a scan offset, so bytes of an
 * unfinished line are never searched twice. InProcessTransport moves whole strings over a pair of
 * channels. On the line transport, read_message first tries a line already buffered, then checks
 * the size bound, then reads more bytes. The first end of stream flushes any unterminated tail,
 * and every later call reports end.
 */
#include "jsonrpc/transport.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "async/channel.h"

namespace kestrune::jsonrpc {

types::Diag TransportError::diagnostic() const {
  return types::Diag::tuple("TransportError", {types::Diag::text(display_)});
}

namespace {

bool is_blank(std::string_view s) {
  // Only space, tab, carriage return and line feed count as blank; an empty view is blank too,
  // since all_of holds on an empty range.
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

class NdjsonTransport final : public MessageTransport {
 public:
  NdjsonTransport(std::unique_ptr<async::ByteReader> reader, std::unique_ptr<async::ByteWriter> writer,
                  std::size_t max_message_bytes)
      : reader_(std::move(reader)), writer_(std::move(writer)), max_(max_message_bytes) {}

  ~NdjsonTransport() override {
    if (writer_) writer_->close();
  }

  asio::awaitable<std::optional<std::string>> read_message() override {
    // A fresh 64 KiB scratch chunk per call; its bytes are copied into buffer_, so nothing in it
    // outlives the call.
    std::vector<char> chunk(64 * 1024);
    for (;;) {
      if (auto line = next_line()) co_return line;
      // Reached only when no full line is buffered, so the unread tail is a line still in
      // progress; e.g. max_ = 10 with 11 unread bytes and no line feed throws before reading more.
      if (buffer_.size() - start_ > max_) {
        throw TransportError("message exceeds " + std::to_string(max_) + " bytes");
      }
      // After end of stream the tail was already flushed, so later calls return nullopt without
      // touching the reader.
      if (at_end_) co_return std::nullopt;
      std::size_t n = co_await reader_->read_some(chunk);
      if (n == 0) {
        at_end_ = true;
        // A last line without its line feed still counts.
        std::string rest = buffer_.substr(start_);
        buffer_.clear();
        start_ = 0;
        // A tail of only whitespace, such as a lone carriage return, is reported as end of stream,
        // not as a message.
        if (!is_blank(rest)) co_return rest;
        co_return std::nullopt;
      }
      // Compacting before the append drops consumed bytes, so buffer_ holds only the unread part
      // plus the new chunk.
      compact();
      buffer_.append(chunk.data(), n);
    }
  }

  asio::awaitable<void> write_message(std::string text) override {
    text.push_back('\n');
    co_await writer_->write_all(std::move(text));
  }

  void close_write() override { writer_->close(); }

 private:
  // Takes the next complete, non-blank line out of the buffer.
  std::optional<std::string> next_line() {
    for (;;) {
      // Searching from scan_from_ rather than start_ skips bytes already known to hold no line
      // feed, so a long line arriving in many chunks is searched once overall.
      std::size_t nl = buffer_.find('\n', scan_from_);
      if (nl == std::string::npos) {
        scan_from_ = buffer_.size();
        return std::nullopt;
      }
      std::size_t end = nl;
      // A carriage return before the line feed is dropped only when it lies inside this line (end
      // > start_), so both terminators frame alike.
      if (end > start_ && buffer_[end - 1] == '\r') --end;
      // The bound applies to the line without its terminator; a line of exactly max_ bytes passes.
      if (end - start_ > max_) throw TransportError("message exceeds " + std::to_string(max_) + " bytes");
      std::string line = buffer_.substr(start_, end - start_);
      // Both offsets move past the line feed, also for a blank line, which the loop then skips.
      start_ = scan_from_ = nl + 1;
      if (!is_blank(line)) return line;
    }
  }

  void compact() {
    if (start_ == 0) return;
    buffer_.erase(0, start_);
    // scan_from_ is never below start_, so shifting it by start_ keeps it on the same byte.
    scan_from_ -= start_;
    start_ = 0;
  }

  std::unique_ptr<async::ByteReader> reader_;
  std::unique_ptr<async::ByteWriter> writer_;
  std::size_t max_;
  std::string buffer_;
  std::size_t start_ = 0;      // where the unread part of buffer_ begins
  std::size_t scan_from_ = 0;  // bytes before this hold no line feed
  // Set once the reader returns zero bytes and never cleared.
  bool at_end_ = false;
};

class InProcessTransport final : public MessageTransport {
 public:
  InProcessTransport(async::Sender<std::string> out, async::Receiver<std::string> in)
      : out_(std::move(out)), in_(std::move(in)) {}

  asio::awaitable<std::optional<std::string>> read_message() override { co_return co_await in_.recv(); }

  asio::awaitable<void> write_message(std::string text) override {
    bool delivered = co_await out_.send(std::move(text));
    // A false result from send means the receiving side no longer exists; it is raised as a
    // TransportError.
    if (!delivered) throw TransportError("the other side is gone");
  }

  // Dropping the sender is what ends the peer's reading.
  void close_write() override { out_.reset(); }

 private:
  async::Sender<std::string> out_;
  async::Receiver<std::string> in_;
};

}  // namespace

std::unique_ptr<MessageTransport> ndjson_transport(std::unique_ptr<async::ByteReader> reader,
                                                   std::unique_ptr<async::ByteWriter> writer,
                                                   std::size_t max_message_bytes) {
  return std::make_unique<NdjsonTransport>(std::move(reader), std::move(writer), max_message_bytes);
}

std::pair<std::unique_ptr<MessageTransport>, std::unique_ptr<MessageTransport>> in_process_transport_pair() {
  // One channel per direction, each made with a bound of 64.
  auto a_to_b = async::make_channel<std::string>(64);
  auto b_to_a = async::make_channel<std::string>(64);
  // Each side sends on one channel and receives on the other, crosswise, so what a writes b reads.
  auto a = std::make_unique<InProcessTransport>(std::move(a_to_b.sender), std::move(b_to_a.receiver));
  auto b = std::make_unique<InProcessTransport>(std::move(b_to_a.sender), std::move(a_to_b.receiver));
  return {std::move(a), std::move(b)};
}

}  // namespace kestrune::jsonrpc
