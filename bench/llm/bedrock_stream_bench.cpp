// Decoding a Bedrock reply: a 10,000-frame event-stream body (each frame
// {"bytes": base64 of an Anthropic text delta}) fed in 16 KiB reads through
// BedrockStreamReader, beside types::parse_json of the inner chunks alone and
// CRC-32 over the body alone.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "llm/bedrock_stream.h"
#include "types/json.h"

namespace {

using kestrune::llm::BedrockModelFamily;
using kestrune::llm::BedrockStreamReader;
using kestrune::llm::ChatItem;

// The body has 9,999 text-delta frames plus one closing message_delta frame.
constexpr int kFrames = 10000;

// Writes the value big-endian, most significant byte first. For example, 258 becomes the bytes 00
// 00 01 02.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string base64(std::string_view s) {
  // Standard base64 with "=" padding. A 4-byte input ends with a one-byte group, which yields two
  // characters and "==", so 8 characters in all.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < s.size(); i += 3) {
    // The cast through unsigned char stops bytes above 0x7F from sign-extending into the high bits
    // of n.
    uint32_t n = uint32_t(static_cast<unsigned char>(s[i])) << 16;
    if (i + 1 < s.size()) n |= uint32_t(static_cast<unsigned char>(s[i + 1])) << 8;
    if (i + 2 < s.size()) n |= uint32_t(static_cast<unsigned char>(s[i + 2]));
    out += a[(n >> 18) & 63];
    out += a[(n >> 12) & 63];
    out += i + 1 < s.size() ? a[(n >> 6) & 63] : '=';
    out += i + 2 < s.size() ? a[n & 63] : '=';
  }
  return out;
}

// Rebuilt on every call. body() and the parse benchmark each call it once, outside their timed
// loops.
std::vector<std::string> chunks() {
  std::vector<std::string> out;
  for (int i = 0; i < kFrames - 1; ++i) {
    out.push_back(fmt::format(
        R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"word {} of the reply, r\u00e9sum\u00e9 "}}}})", i));
  }
  out.push_back(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":9999}})");
  return out;
}

std::string body() {
  // The explicit lengths are needed because the literals contain a NUL byte, where constructing
  // from a bare char pointer would stop.
  static const std::string headers = std::string("\x0b:event-type\x07\x00\x05", 15) + "chunk" +
                                     std::string("\x0d:content-type\x07\x00\x10", 17) + "application/json";
  std::string out;
  for (const auto& c : chunks()) {
    const std::string payload = "{\"bytes\":\"" + base64(c) + "\",\"p\":\"abcdefghijklmnop\"}";
    // The total length is the 12-byte prelude, the headers, the payload and the trailing 4-byte
    // message CRC, hence 16 plus the two sizes.
    std::string f = be32(static_cast<uint32_t>(16 + headers.size() + payload.size())) +
                    be32(static_cast<uint32_t>(headers.size()));
    // The prelude CRC covers only the first 8 bytes, the two length fields.
    f += be32(kestrune::llm::crc32_ieee(f));
    f += headers + payload;
    // The message CRC covers everything before it, including the prelude CRC.
    f += be32(kestrune::llm::crc32_ieee(f));
    out += f;
  }
  return out;
}

void BM_BedrockFrames(benchmark::State& state) {
  const std::string b = body();
  for (auto _ : state) {
    // A fresh reader per iteration, so no buffered partial frame carries over between runs.
    BedrockStreamReader reader(BedrockModelFamily::Anthropic);
    std::vector<ChatItem> items;
    // 16 KiB slices cut frames at arbitrary points, so the reader must buffer across feeds.
    for (size_t at = 0; at < b.size(); at += 16384) reader.feed(std::string_view(b).substr(at, 16384), items);
    reader.finish(items);
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_BedrockFrames)->Unit(benchmark::kMillisecond);

void BM_BedrockChunksParseJson(benchmark::State& state) {
  const auto cs = chunks();
  // Uses the full body size, not the chunk sizes, so this case's MB/s is on the same scale as the
  // frame decode.
  const size_t bytes = body().size();  // per body, for the same MB/s scale
  for (auto _ : state) {
    for (const auto& c : cs) benchmark::DoNotOptimize(kestrune::types::parse_json(c));
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BedrockChunksParseJson)->Unit(benchmark::kMillisecond);

void BM_BedrockCrc32Only(benchmark::State& state) {
  const std::string b = body();
  for (auto _ : state) benchmark::DoNotOptimize(kestrune::llm::crc32_ieee(b));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_BedrockCrc32Only)->Unit(benchmark::kMillisecond);

}  // namespace
