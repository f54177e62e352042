// The ChatStream of every adapter whose reply is a server-sent-event body:
// bytes are pulled from the response only when the reader asks for the next
// item, cut into events by http::SseDecoder and turned into chat items by the
// adapter's SseReplyDecoder.
//
// A failed body read reaches the decoder as an SseError of kind Transport
// (the client's text), except a stall, which becomes the Provider item
// "reply stalled: ..." (provider_http.h); either way the body is over and
// on_end follows. Dropping the stream, or cancelling a read, aborts the
// transfer.
#pragma once

#include <memory>
#include <vector>

#include "http/client.h"
#include "http/sse.h"
#include "llm/stream.h"

namespace kestrune::llm {

// Turns the events of one reply into chat items. One per stream; called by
// one reader at a time.
class SseReplyDecoder {
 public:
  virtual ~SseReplyDecoder() = default;
  // Appends the items of one event, or of a decoder error, to `out`.
  virtual void on_event(const http::SseItem& item, std::vector<ChatItem>& out) = 0;
  // The body has ended (or failed): appends what closes the reply, if anything.
  virtual void on_end(std::vector<ChatItem>& out) = 0;
};

// Where the stream ends.
enum class SseStreamEnd {
  // Right after the first chunk whose `done` is true: nothing later is read,
  // and the transfer goes even when the server keeps the connection open.
  AtFinalChunk,
  // When the body ends; items after a final chunk are still delivered.
  AtEndOfBody,
};

ChatStreamPtr make_sse_chat_stream(http::Response response, std::unique_ptr<SseReplyDecoder> decoder,
                                   SseStreamEnd end);

}  // namespace kestrune::llm
