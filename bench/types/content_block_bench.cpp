// Content-block encoding and decoding of a ~1 MB message, beside the raw
// JSON library doing the same amount of work.
#include <benchmark/benchmark.h>

#include "types/content_block.h"

using namespace kestrune::types;

namespace {

// Groups of four blocks (text, tool call, its result, a citation) are added until a fixed estimate
// of 900 bytes per group reaches 1 MiB; the encoded size is never measured. 1165 groups give
// 1,048,500, still short, so the loop stops after 1166 groups, 4664 blocks.
std::vector<ContentBlock> make_blocks() {
  std::vector<ContentBlock> blocks;
  size_t bytes = 0;
  for (int i = 0; bytes < (1 << 20); ++i) {
    std::string id = "call_" + std::to_string(i);
    // The arguments mix a string, an integer and an array of true, false and null, so several JSON
    // kinds are written and read.
    Json args = {{"path", "src/module/file_" + std::to_string(i) + ".cpp"}, {"limit", i}, {"flags", {true, false, nullptr}}};
    blocks.push_back(TextBlock{std::string(200, 'x') + " line " + std::to_string(i)});
    blocks.push_back(ToolCallBlock{id, "read_file", args});
    blocks.push_back(ToolResultBlock{id, Json{{"lines", std::string(300, 'y')}, {"score", 0.25 * i}}, false});
    blocks.push_back(CitationBlock{"doc://" + id, {static_cast<uint32_t>(i), static_cast<uint32_t>(i + 10)}, 0.8125f, "preview", "docs"});
    bytes += 900;
  }
  return blocks;
}

void BM_EncodeContentBlocks(benchmark::State& state) {
  auto blocks = make_blocks();
  size_t n = 0;
  for (auto _ : state) {
    auto text = encode_content_blocks(blocks);
    n = text.size();
    benchmark::DoNotOptimize(text);
  }
  // n is the length of the last encoding; each pass encodes the same blocks, so it stands for
  // every iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_EncodeContentBlocks);

void BM_DecodeContentBlocks(benchmark::State& state) {
  // The text is built once before the loop, so only decoding is timed.
  auto text = encode_content_blocks(make_blocks());
  for (auto _ : state) {
    auto blocks = decode_content_blocks(text);
    benchmark::DoNotOptimize(blocks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeContentBlocks);

// Parse and dump by the library alone, with no block conversion, on the same text the decode
// benchmark reads.
void BM_RawLibraryParseDump(benchmark::State& state) {
  auto text = encode_content_blocks(make_blocks());
  for (auto _ : state) {
    auto v = Json::parse(text);
    auto out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawLibraryParseDump);

void BM_RawLibraryParse(benchmark::State& state) {
  auto text = encode_content_blocks(make_blocks());
  for (auto _ : state) {
    auto v = Json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RawLibraryParse);

}  // namespace
