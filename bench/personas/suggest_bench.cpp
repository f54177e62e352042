// Expert suggestion over 1,000 personas with 4 KiB prompts and 100 teams of
// 5 members (the ranking a request runs once its lists are read), beside the
// floor of one plain pass over the same bytes. Reports the time per
// suggestion; the ratio to the floor is the figure to watch.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "api/services/expert_suggestion.h"
#include "personas/keywords.h"

using namespace kestrune;

namespace {

struct Lists {
  std::vector<personas::Persona> personas;
  std::vector<personas::Team> teams;
  size_t bytes = 0;
};

const Lists& lists() {
  static const Lists l = [] {
    Lists out;
    static const char* kWords[] = {"data", "analysis", "kubernetes", "deploy", "review", "security", "report",
                                   "数据", "分析", "平台", "ops", "sql", "query", "cluster", "budget", "metrics"};
    std::mt19937 rng(11);
    std::uniform_int_distribution<size_t> pick(0, std::size(kWords) - 1);
    for (size_t i = 0; i < 1000; ++i) {
      personas::Persona p;
      p.id[14] = static_cast<uint8_t>(i >> 8);
      p.id[15] = static_cast<uint8_t>(i);
      p.name = std::string("Persona ") + kWords[pick(rng)] + " " + std::to_string(i);
      while (p.system_prompt.size() < 4096) {
        p.system_prompt += kWords[pick(rng)];
        p.system_prompt += i % 3 == 0 ? ", " : " ";
      }
      out.bytes += p.name.size() + p.system_prompt.size();
      out.personas.push_back(std::move(p));
    }
    for (size_t t = 0; t < 100; ++t) {
      personas::Team team;
      team.id[15] = static_cast<uint8_t>(t);
      team.name = std::string("Team ") + kWords[pick(rng)];
      team.description = std::string("works on ") + kWords[pick(rng)] + " and " + kWords[pick(rng)];
      for (size_t m = 0; m < 5; ++m) team.member_persona_ids.push_back(out.personas[(t * 7 + m * 131) % 1000].id);
      team.lead_persona_id = team.member_persona_ids.front();
      out.bytes += team.name.size() + team.description.size();
      out.teams.push_back(std::move(team));
    }
    return out;
  }();
  return l;
}

void BM_SuggestExperts(benchmark::State& state) {
  const Lists& l = lists();
  for (auto _ : state) {
    personas::KeywordSet goal = personas::tokenize_keywords("analyse the cluster metrics 数据分析");
    auto ranked = api::rank_experts(goal, l.personas, l.teams);
    benchmark::DoNotOptimize(ranked.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * l.bytes));
}
BENCHMARK(BM_SuggestExperts)->Unit(benchmark::kMillisecond);

// The floor: one pass over every byte the suggestion reads, counting blanks.
void BM_ByteScanFloor(benchmark::State& state) {
  const Lists& l = lists();
  for (auto _ : state) {
    size_t blanks = 0;
    for (const auto& p : l.personas) {
      for (char c : p.name) blanks += c == ' ';
      for (char c : p.system_prompt) blanks += c == ' ';
    }
    for (const auto& t : l.teams) {
      for (char c : t.name) blanks += c == ' ';
      for (char c : t.description) blanks += c == ' ';
    }
    benchmark::DoNotOptimize(blanks);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * l.bytes));
}
BENCHMARK(BM_ByteScanFloor)->Unit(benchmark::kMillisecond);

}  // namespace
