// estimate_tokens runs before every model call when compaction is on: it
// must stay one pass over the texts with no allocation. Compare with a plain
// byte scan of the same texts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "llm/tokens.h"

namespace {

// Every third message (i % 3 == 2) is an assistant message with empty text and one tool call. The
// rest repeat one 200-line user text containing two-byte UTF-8 characters.
std::vector<kestrune::types::Message> history(std::size_t messages) {
  std::vector<kestrune::types::Message> out;
  std::string text;
  for (int i = 0; i < 200; ++i) text += "r\xC3\xA9sum\xC3\xA9 of the file, line " + std::to_string(i) + "\n";
  for (std::size_t i = 0; i < messages; ++i) {
    if (i % 3 == 2) {
      out.push_back(kestrune::types::Message::assistant("", {{"call_" + std::to_string(i), "read_file",
                                                              R"({"path":"src/main.cpp","limit":400})"}}));
    } else {
      out.push_back(kestrune::types::Message::user(text));
    }
  }
  return out;
}

void BM_EstimateTokens(benchmark::State& state) {
  auto messages = history(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  // Only message content is counted, so the assistant tool-call messages add no bytes to the MB/s
  // figure.
  for (const auto& m : messages) bytes += m.content.size();
  for (auto _ : state) benchmark::DoNotOptimize(kestrune::llm::estimate_tokens(messages));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EstimateTokens)->Arg(32)->Arg(256);

void BM_ByteScanBaseline(benchmark::State& state) {
  auto messages = history(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.content.size();
  for (auto _ : state) {
    // Summing the bytes gives the scan a result to keep, so the loop cannot be dropped.
    uint64_t n = 0;
    for (const auto& m : messages)
      for (unsigned char c : m.content) n += c;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_ByteScanBaseline)->Arg(32)->Arg(256);

}  // namespace
