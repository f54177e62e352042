// Decoding the native adapters' reply streams: a 10,000-event body of each
// kind cut into 16 KiB reads, through the SSE decoder and the adapter's event
// decoder, against types::parse_json of the same event payloads alone. The
// decoders read each event once; the aim is within 2x of the plain parse.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/sse.h"
#include "llm/anthropic.h"
#include "llm/gemini.h"
#include "types/json.h"

namespace {

using kestrune::http::SseDecoder;
using kestrune::http::SseEvent;
using kestrune::http::SseItem;
using kestrune::llm::ChatItem;

// Both bodies hold exactly this many events; the closing events bring the count up to it.
constexpr int kEvents = 10000;

// Payloads of a long reply: text deltas, with a tool call every 100 events.
std::vector<std::string> anthropic_payloads() {
  std::vector<std::string> out;
  out.push_back(R"({"type":"message_start","message":{"id":"msg_01","type":"message","role":"assistant","content":[],"model":"claude-sonnet-4-6","usage":{"input_tokens":25,"output_tokens":1}}})");
  // Stops at kEvents - 2 to leave room for the two closing events. With these numbers i = 9,899
  // brings the count to 9,998, and the final two make 10,000.
  for (int i = 1; out.size() < kEvents - 2; ++i) {
    if (i % 100 == 0) {
      // The counter i serves as both the block index and the tool id suffix, so each tool block is
      // distinct.
      out.push_back(fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"toolu_{}","name":"read_file","input":{{}}}}}})", i, i));
      // The whole tool input arrives in a single partial_json delta.
      out.push_back(fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"{{\"path\":\"src/f{}.cpp\"}}"}}}})", i, i));
    } else {
      out.push_back(fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"word {} of the reply, r\u00e9sum\u00e9 "}}}})", i));
    }
  }
  out.push_back(R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":9000}})");
  out.push_back(R"({"type":"message_stop"})");
  return out;
}

std::vector<std::string> gemini_payloads() {
  std::vector<std::string> out;
  // Each step adds one event. The loop stops at kEvents - 1 so the finishing event makes kEvents.
  for (int i = 1; out.size() < kEvents - 1; ++i) {
    if (i % 100 == 0) {
      // Function calls carry their complete args object in one event, with no fragments.
      out.push_back(fmt::format(R"({{"candidates":[{{"content":{{"parts":[{{"functionCall":{{"name":"read_file","args":{{"path":"src/f{}.cpp","limit":400}}}}}}],"role":"model"}},"index":0}}],"modelVersion":"gemini-2.0-flash"}})", i));
    } else {
      out.push_back(fmt::format(R"({{"candidates":[{{"content":{{"parts":[{{"text":"word {} of the reply, r\u00e9sum\u00e9 "}}],"role":"model"}},"index":0}}],"usageMetadata":{{"promptTokenCount":9,"totalTokenCount":13}},"modelVersion":"gemini-2.0-flash"}})", i));
    }
  }
  out.push_back(R"({"candidates":[{"content":{"parts":[{"text":""}],"role":"model"},"finishReason":"STOP","index":0}]})");
  return out;
}

// Each payload becomes a "data:" line ended by a blank line, one event per payload.
std::string sse_body(const std::vector<std::string>& payloads) {
  std::string body;
  for (const auto& p : payloads) body += "data: " + p + "\n\n";
  return body;
}

template <typename OnEvent>
void decode_body(const std::string& body, OnEvent&& on_event) {
  SseDecoder sse;
  std::vector<SseItem> events;
  for (size_t at = 0; at < body.size(); at += 16384) {
    events.clear();
    // On the last slice, substr clamps at the end of the body.
    sse.feed(std::string_view(body).substr(at, 16384), events);
    for (const auto& ev : events) on_event(ev);
  }
}

void BM_AnthropicStream(benchmark::State& state) {
  const std::string body = sse_body(anthropic_payloads());
  for (auto _ : state) {
    // A fresh decoder per iteration, so no partial tool-call state carries over.
    kestrune::llm::AnthropicStreamDecoder decoder;
    std::vector<ChatItem> items;
    decode_body(body, [&](const SseItem& ev) { decoder.on_event(ev, items); });
    benchmark::DoNotOptimize(items.data());
  }
  // Items here count input events, not the ChatItems produced, matching the baseline's per-payload
  // count.
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_AnthropicStream)->Unit(benchmark::kMillisecond);

void BM_GeminiStream(benchmark::State& state) {
  const std::string body = sse_body(gemini_payloads());
  for (auto _ : state) {
    std::vector<ChatItem> items;
    decode_body(body, [&](const SseItem& ev) {
      // Each event is decoded on its own, with no decoder object. std::get throws if the item is
      // not an SseEvent.
      items.push_back(kestrune::llm::decode_gemini_event(std::get<SseEvent>(ev).data));
    });
    benchmark::DoNotOptimize(items.data());
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_GeminiStream)->Unit(benchmark::kMillisecond);

void parse_baseline(benchmark::State& state, const std::vector<std::string>& payloads) {
  // Counts payload bytes only, without the "data: " prefixes and blank lines, so MB/s is slightly
  // lower than the stream cases for the same time.
  size_t bytes = 0;
  for (const auto& p : payloads) bytes += p.size();
  for (auto _ : state) {
    for (const auto& p : payloads) benchmark::DoNotOptimize(kestrune::types::parse_json(p));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(payloads.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_AnthropicPayloadsParseJson(benchmark::State& state) { parse_baseline(state, anthropic_payloads()); }
BENCHMARK(BM_AnthropicPayloadsParseJson)->Unit(benchmark::kMillisecond);

void BM_GeminiPayloadsParseJson(benchmark::State& state) { parse_baseline(state, gemini_payloads()); }
BENCHMARK(BM_GeminiPayloadsParseJson)->Unit(benchmark::kMillisecond);

}  // namespace
