// How JSON-RPC messages travel: a MessageTransport moves whole messages as
// text and knows nothing of their meaning. The Connection (jsonrpc/connection.h)
// runs on any of them.
//
//   auto t = jsonrpc::ndjson_transport(child.take_stdout(), child.take_stdin());
//   auto [a, b] = jsonrpc::in_process_transport_pair();   // tests, in-process peers
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "async/awaitable.h"
#include "async/byte_stream.h"
#include "types/error.h"

namespace kestrune::jsonrpc {

// The transport failed or the peer broke the framing. Display texts:
// "message exceeds 67108864 bytes", the reading or writing side's own text.
class TransportError : public types::Error {
 public:
  explicit TransportError(std::string message) : Error(std::move(message)) {}
  types::Diag diagnostic() const override;
};

// One reading coroutine and one writing coroutine may use a transport at the
// same time (never two readers or two writers). Waits honour Asio
// per-operation cancellation.
class MessageTransport {
 public:
  virtual ~MessageTransport() = default;
  // The next message; nullopt once the peer has ended the stream. Throws
  // TransportError or the byte stream's error.
  virtual asio::awaitable<std::optional<std::string>> read_message() = 0;
  // Sends one message. REQUIRES: `text` holds no line feed (compact JSON
  // never does).
  virtual asio::awaitable<void> write_message(std::string text) = 0;
  // Ends the outgoing stream; the peer reads its end.
  virtual void close_write() = 0;
};

inline constexpr std::size_t kDefaultMaxMessageBytes = 64u * 1024 * 1024;

// Newline-delimited JSON over a pair of byte streams: each message is one
// line ending in "\n" ("\r\n" is accepted when reading; blank lines are
// skipped; a last line without its line feed still counts). A line longer
// than `max_message_bytes` fails the read with TransportError, so a peer
// cannot make this process buffer without bound.
std::unique_ptr<MessageTransport> ndjson_transport(std::unique_ptr<async::ByteReader> reader,
                                                   std::unique_ptr<async::ByteWriter> writer,
                                                   std::size_t max_message_bytes = kDefaultMaxMessageBytes);

// Two transports joined back to back in memory: what one writes, the other
// reads. Closing one side's writing (or destroying it) ends the other's
// reading.
std::pair<std::unique_ptr<MessageTransport>, std::unique_ptr<MessageTransport>> in_process_transport_pair();

}  // namespace kestrune::jsonrpc
