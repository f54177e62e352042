// Decoding a long streamed reply: 10,000 server-sent events shaped like an
// OpenAI-compatible chat-completions stream (text deltas, then a tool call in
// fragments, then the finish and "[DONE]"), fed in 16 KiB slices as a socket
// would deliver them. Each case reports events per second; the plain JSON
// parse of the same payloads is the yardstick for the full decode.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "http/sse.h"
#include "llm/openai_wire.h"
#include "types/json.h"

namespace {

using namespace kestrune;

constexpr size_t kEvents = 10000;
constexpr size_t kSlice = 16 * 1024;

struct Recorded {
  std::string stream;                 // the raw event-stream bytes
  std::vector<std::string> payloads;  // the data of each event
};

const Recorded& recorded() {
  static const Recorded r = [] {
    Recorded out;
    const std::string head =
        R"("id":"chatcmpl-9vQ2x7Lk3","object":"chat.completion.chunk","created":1718000000,)"
        R"("model":"gpt-4o-2024-08-06","system_fingerprint":"fp_a7d06e42a7")";
    const char* words[] = {"The", " quick", " brown", " fox", " jumps", " over", " the", " lazy", " dog", "\u2014",
                           " caf\u00e9", " \\\"quoted\\\"", "\\n", " 42", " r\u00e9sum\u00e9"};
    for (size_t i = 0; i < kEvents; ++i) {
      std::string data;
      if (i == 0) {
        data = fmt::format(R"({{{},"choices":[{{"index":0,"delta":{{"role":"assistant","content":""}},"logprobs":null,"finish_reason":null}}]}})", head);
      } else if (i < kEvents - 200) {
        data = fmt::format(R"({{{},"choices":[{{"index":0,"delta":{{"content":"{}"}},"logprobs":null,"finish_reason":null}}]}})",
                           head, words[i % std::size(words)]);
      } else if (i == kEvents - 200) {
        data = fmt::format(R"({{{},"choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":0,"id":"call_abc123","type":"function","function":{{"name":"search","arguments":""}}}}]}},"logprobs":null,"finish_reason":null}}]}})", head);
      } else if (i < kEvents - 2) {
        data = fmt::format(R"({{{},"choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":0,"function":{{"arguments":"{{\"q{}\":1,"}}}}]}},"logprobs":null,"finish_reason":null}}]}})", head, i);
      } else if (i == kEvents - 2) {
        data = fmt::format(R"({{{},"choices":[{{"index":0,"delta":{{}},"logprobs":null,"finish_reason":"tool_calls"}}]}})", head);
      } else {
        data = "[DONE]";
      }
      out.stream += "data: ";
      out.stream += data;
      out.stream += "\n\n";
      out.payloads.push_back(std::move(data));
    }
    return out;
  }();
  return r;
}

void report(benchmark::State& state, size_t events_per_iteration) {
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events_per_iteration),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * recorded().stream.size()));
}

// The event-stream framing alone.
void BM_SseDecode(benchmark::State& state) {
  const auto& r = recorded();
  std::vector<http::SseItem> out;
  size_t events = 0;
  for (auto _ : state) {
    http::SseDecoder d;
    events = 0;
    for (size_t at = 0; at < r.stream.size(); at += kSlice) {
      out.clear();
      d.feed(std::string_view(r.stream).substr(at, kSlice), out);
      events += out.size();
    }
    d.finish(out);
    benchmark::DoNotOptimize(out.data());
  }
  if (events != kEvents) state.SkipWithError("lost events");
  report(state, kEvents);
}
BENCHMARK(BM_SseDecode);

// What an adapter does per reply: framing, record reading, tool-call merging.
void BM_OpenAiStreamDecode(benchmark::State& state) {
  const auto& r = recorded();
  std::vector<http::SseItem> events;
  std::vector<llm::ChatItem> items;
  size_t count = 0;
  for (auto _ : state) {
    http::SseDecoder sse;
    llm::OpenAiStreamDecoder decoder;
    count = 0;
    for (size_t at = 0; at < r.stream.size(); at += kSlice) {
      events.clear();
      items.clear();
      sse.feed(std::string_view(r.stream).substr(at, kSlice), events);
      for (const auto& e : events) decoder.on_event(e, items);
      count += items.size();
    }
    items.clear();
    decoder.on_end(items);
    count += items.size();
    benchmark::DoNotOptimize(items.data());
  }
  // One item per event except "[DONE]", which adds nothing after the final chunk.
  if (count != kEvents - 1) state.SkipWithError("unexpected item count");
  report(state, kEvents);
}
BENCHMARK(BM_OpenAiStreamDecode);

// The yardstick: a plain JSON parse of every payload, nothing else.
void BM_PlainJsonParse(benchmark::State& state) {
  const auto& r = recorded();
  for (auto _ : state) {
    for (const auto& p : r.payloads) {
      if (p == "[DONE]") continue;
      auto v = types::parse_json(p);
      benchmark::DoNotOptimize(v);
    }
  }
  report(state, kEvents);
}
BENCHMARK(BM_PlainJsonParse);

}  // namespace
