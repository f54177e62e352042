// Reading a 1 MB evaluation case (thousands of assertions) beside libyaml's
// bare event parse of the same text.
#include <benchmark/benchmark.h>
#include <yaml.h>

#include <string>

#include "types/spec_eval.h"

namespace {

const std::string& big_case() {
  static const std::string text = [] {
    std::string t = "id: big\ninput_messages:\n  - role: user\n    content: go\nmock_script:\n  turns:\n    - text: ok\n"
                    "assertions:\n";
    for (int i = 0; t.size() < 1024 * 1024; ++i) {
      t += "  - kind: tool_call_sequence\n    expected:\n      - tool_name: read_file\n"
           "        arguments_json_substring: '\"path\":\"f" +
           std::to_string(i) + ".txt\"'\n  - {kind: tool_invocation_count, tool_name: t" + std::to_string(i) +
           ", expected: 1}\n";
    }
    return t;
  }();
  return text;
}

void BM_ReadCase1MB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kestrune::types::parse_eval_case_yaml(big_case()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(big_case().size()));
}
BENCHMARK(BM_ReadCase1MB)->Unit(benchmark::kMillisecond);

void BM_LibyamlEvents1MB(benchmark::State& state) {
  const std::string& text = big_case();
  for (auto _ : state) {
    yaml_parser_t parser;
    yaml_parser_initialize(&parser);
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_event_t event;
    size_t n = 0;
    while (yaml_parser_parse(&parser, &event)) {
      bool end = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      ++n;
      if (end) break;
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_LibyamlEvents1MB)->Unit(benchmark::kMillisecond);

}  // namespace
