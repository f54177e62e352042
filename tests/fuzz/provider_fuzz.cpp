// The stream decoders of the model adapters: the chat-completions family
// (two dialects), Anthropic and Gemini over the event-stream decoder,
// Ollama over JSON lines, and Bedrock's reader over raw bytes and over
// well-formed event-stream frames built around the input.
//
// Input: byte 0 picks the decoder, byte 1 how the body is cut into feeds;
// the rest is the body. Decoders never throw; the Bedrock reader must give
// the same items however its body is cut.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/ndjson.h"
#include "http/sse.h"
#include "llm/anthropic.h"
#include "llm/bedrock_stream.h"
#include "llm/gemini.h"
#include "llm/ollama.h"
#include "llm/openai_wire.h"
#include "types/base64.h"

using namespace kestrune;

namespace {

// Every event of the body, cut as given.
std::vector<http::SseItem> events(const std::vector<std::string_view>& pieces) {
  http::SseDecoder decoder(http::SseLimits{.max_line_bytes = 4096, .max_event_bytes = 8192});
  std::vector<http::SseItem> out;
  for (std::string_view p : pieces) decoder.feed(p, out);
  decoder.finish(out);
  return out;
}

template <typename Decoder>
void run_sse(Decoder decoder, const std::vector<std::string_view>& pieces) {
  std::vector<llm::ChatItem> out;
  for (const auto& e : events(pieces)) decoder.on_event(e, out);
  if constexpr (requires { decoder.on_end(out); }) decoder.on_end(out);
}

void run_gemini(const std::vector<std::string_view>& pieces) {
  for (const auto& e : events(pieces)) {
    if (const auto* event = std::get_if<http::SseEvent>(&e)) (void)llm::decode_gemini_event(event->data);
  }
}

void run_ollama(const std::vector<std::string_view>& pieces) {
  http::NdjsonReader reader(4096);
  llm::OllamaStreamDecoder decoder;
  std::vector<http::NdjsonItem> lines;
  for (std::string_view p : pieces) reader.feed(p, lines);
  reader.finish(lines);
  std::vector<llm::ChatItem> out;
  for (const auto& line : lines) {
    if (const auto* text = std::get_if<std::string>(&line)) decoder.on_line(*text, out);
  }
  decoder.on_end(out);
}

std::vector<llm::ChatItem> run_bedrock(llm::BedrockModelFamily family, const std::vector<std::string_view>& pieces) {
  llm::BedrockStreamReader reader(family);
  std::vector<llm::ChatItem> out;
  for (std::string_view p : pieces) {
    if (reader.stopped()) break;
    reader.feed(p, out);
  }
  if (!reader.stopped()) reader.finish(out);
  return out;
}

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The body split at 0xFE bytes into chunks, each base64-wrapped as an event
// payload in a frame with valid checksums; the first byte of a chunk gives
// the length of its (unread) header block.
std::string frames(std::string_view body) {
  std::string out;
  while (true) {
    size_t end = body.find('\xfe');
    std::string_view chunk = body.substr(0, end);
    std::string headers;
    if (!chunk.empty()) {
      headers.assign(static_cast<unsigned char>(chunk[0]) % 8, '\x07');
      chunk.remove_prefix(1);
    }
    std::string payload = "{\"bytes\":\"" +
                          types::encode_base64(chunk, types::Base64Alphabet::Standard, types::Base64Padding::Canonical) +
                          "\"}";
    std::string f = be32(static_cast<uint32_t>(16 + headers.size() + payload.size())) +
                    be32(static_cast<uint32_t>(headers.size()));
    f += be32(llm::crc32_ieee(f));
    f += headers;
    f += payload;
    f += be32(llm::crc32_ieee(f));
    out += f;
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return out;
}

void check_bedrock(llm::BedrockModelFamily family, std::string_view body, unsigned stride) {
  auto whole = run_bedrock(family, {body});
  auto split = run_bedrock(family, fuzz_cut(body, stride));
  fuzz_check(whole == split, "Bedrock items depend on how the body was cut");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const unsigned stride = 1 + data[1] % 32;
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  const auto pieces = fuzz_cut(body, stride);
  switch (data[0] % 8) {
    case 0:
      run_sse(llm::OpenAiStreamDecoder(), pieces);
      break;
    case 1:
      run_sse(llm::OpenAiStreamDecoder(llm::OpenAiDialect{.record_prefix = "Other",
                                                          .fallback_id_prefix = "call_",
                                                          .limits = false,
                                                          .model_length_is_length = true,
                                                          .reads_reasoning = true,
                                                          .skips_empty_events = true}),
              pieces);
      break;
    case 2:
      run_sse(llm::AnthropicStreamDecoder(), pieces);
      break;
    case 3:
      run_gemini(pieces);
      break;
    case 4:
      run_ollama(pieces);
      break;
    case 5:
      check_bedrock(llm::BedrockModelFamily::Anthropic, body, stride);
      break;
    case 6:
      check_bedrock(llm::BedrockModelFamily::Llama, body, stride);
      break;
    default:
      check_bedrock(data[1] & 1 ? llm::BedrockModelFamily::Anthropic : llm::BedrockModelFamily::Llama, frames(body),
                    stride);
      break;
  }
  return 0;
}
