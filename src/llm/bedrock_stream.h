// The reply of a Bedrock streaming invocation: a body of AWS event-stream
// frames (each {"bytes": base64 of one chunk's JSON}), or, when the bytes do
// not look like frames, newline-delimited JSON; the chunks are Anthropic or
// Llama records by the model's family.
//
// BedrockStreamReader is the pure part: bytes in, chat items out.
//   * Framing: decided by the first byte ("{" or a line feed: JSON lines,
//     else frames). A frame must have a total length of 16..1,048,576, a
//     matching prelude CRC, a matching message CRC (CRC-32, IEEE) and
//     12 + headers length <= total length - 4; a frame that fails any check,
//     or bytes that start with "{" or a line feed where a frame should start,
//     switch the rest of the body, those bytes included, to JSON lines. Frame
//     headers are never read.
//   * An event payload that parses as {"bytes": text} (or ["text"]) has its
//     text base64-decoded (standard alphabet, canonical padding) and handed
//     to the family's chunk decoder; without "bytes" a frame is skipped,
//     while a line goes to the decoder as it is; a payload that does not
//     parse as an event goes to the decoder as it is.
//   * JSON lines are cut at 0x0A in the raw bytes; each complete line is
//     decoded from UTF-8 on its own (invalid sequences become U+FFFD),
//     trimmed, and skipped when blank. An unfinished line waits.
//   * The reader stops after the first done chunk and after any error item
//     (a base64 failure: Provider "base64 decode: ..."; a chunk that does not
//     decode: Provider "decode anthropic bedrock chunk: ..." / "decode llama
//     bedrock chunk: ..."). A body that ends before a done chunk gets one
//     final chunk {done, Stop}.
//
// read_bedrock_stream wraps a reader around a response: bytes are pulled only
// when the consumer asks for the next item, the stream ends once the reader
// has stopped, and dropping the stream (or cancelling a read) aborts the
// transfer at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"
#include "llm/stream.h"

namespace kestrune::llm {

enum class BedrockModelFamily { Anthropic, Llama };

// A chunk of an Anthropic model, or nothing for a chunk that carries none of
// the reply ("content_block_start", "ping", a non-text delta, ...).
std::optional<ChatItem> decode_anthropic_bedrock_chunk(std::string_view json);
ChatItem decode_llama_bedrock_chunk(std::string_view json);

// Strict standard base64 (RFC 4648 section 4): the length a multiple of 4,
// "=" only as canonical padding, unused bits zero. Nothing on failure, with
// the reason in `error`.
std::optional<std::string> decode_base64_strict(std::string_view text, std::string& error);

// CRC-32 (IEEE 802.3, as zlib computes it).
uint32_t crc32_ieee(std::string_view bytes);

class BedrockStreamReader {
 public:
  explicit BedrockStreamReader(BedrockModelFamily family) : family_(family) {}

  // One block of the body.
  void feed(std::string_view bytes, std::vector<ChatItem>& out);
  // The body has ended.
  void finish(std::vector<ChatItem>& out);
  // Reading the body failed with `error`.
  void fail(LlmError error, std::vector<ChatItem>& out);

  // True once nothing more will come out.
  bool stopped() const { return stopped_; }

 private:
  enum class Framing { Undetermined, EventStream, JsonLines };
  void extract_frames(std::vector<ChatItem>& out);
  void extract_lines(std::vector<ChatItem>& out);
  // An event's bytes (a payload or a line): unwrap and decode. `is_line`:
  // an event without "bytes" goes to the decoder instead of being skipped.
  void handle_event(std::string_view event, bool is_line, std::vector<ChatItem>& out);
  void decode_chunk(std::string_view json, std::vector<ChatItem>& out);

  BedrockModelFamily family_;
  Framing framing_ = Framing::Undetermined;
  std::string buffer_;
  size_t consumed_ = 0;  // bytes at the front of buffer_ already handled
  bool stopped_ = false;
};

ChatStreamPtr read_bedrock_stream(http::Response response, BedrockModelFamily family);

}  // namespace kestrune::llm
