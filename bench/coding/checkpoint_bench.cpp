// What the coding layer's git runs cost beside git alone.
//
// Checkpoint takes a checkpoint of a 10,000-file work tree (nothing changes
// between iterations, so git re-reads every file but stores nothing new);
// CheckpointShellFloor runs the same five git commands from one shell
// script with the same temporary index. Their ratio is the runner's
// overhead per checkpoint. RunGitRevParse is run_git("rev-parse HEAD")
// (environment built, safety options, capture); BareGitSpawn spawns git
// with the same arguments through the process layer and nothing else.
// GovernedEdit is one governed whole-file edit in the same tree (hooks that
// cost nothing), beside its floor EditWriteRenameFloor (write a temporary
// file, rename it over the target) and TwoCheckpoints (the checkpoints
// before and after an edit, alone).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.h"
#include "coding/checkpoint.h"
#include "coding/governed.h"
#include "coding/workspace.h"
#include "process/collect.h"

namespace {

using namespace kestrune;

async::Runtime& runtime() {
  static async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  return rt;
}

struct Tree {
  std::filesystem::path dir;
  coding::CodingWorkspace ws;
};

// A 10,000-file work tree in 100 directories with one commit, made once.
const Tree& tree() {
  static Tree t = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrune-bench-coding-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    Tree out;
    out.dir = tmpl;
    for (int d = 0; d < 100; ++d) {
      std::string dir_name = "d";
      dir_name += std::to_string(d);
      auto sub = out.dir / dir_name;
      std::filesystem::create_directories(sub);
      for (int f = 0; f < 100; ++f) {
        std::string file_name = "f";
        file_name += std::to_string(f);
        file_name += ".txt";
        std::ofstream(sub / file_name) << "file " << d << "/" << f << "\n";
      }
    }
    out.ws = runtime().run(coding::open_workspace(out.dir));
    std::string cmd = "cd '" + out.dir.string() +
                      "' && git add -A && git -c user.name=b -c user.email=b@b commit -qm base >/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
    return out;
  }();
  return t;
}

void Checkpoint(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    std::string id = runtime().run(coding::create_checkpoint(t.ws, "bench"));
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(Checkpoint)->Unit(benchmark::kMillisecond)->UseRealTime();

void CheckpointShellFloor(benchmark::State& state) {
  const Tree& t = tree();
  const std::string ref = "refs/kestrune/bench-floor";
  const std::string script =
      "cd '" + t.dir.string() + "' && export GIT_INDEX_FILE=.git/bench-floor.index && " +
      "git add -A && tree=$(git write-tree) && unset GIT_INDEX_FILE && "
      "parent=$(git rev-parse --verify -q " + ref + ") ; "
      "id=$(git commit-tree $tree -m 'checkpoint: bench' ${parent:+-p $parent}) && "
      "git update-ref " + ref + " $id && rm -f .git/bench-floor.index";
  for (auto _ : state) {
    if (std::system(script.c_str()) != 0) state.SkipWithError("script failed");
  }
}
BENCHMARK(CheckpointShellFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunGitRevParse(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    std::vector<std::string> args = {"rev-parse", "HEAD"};
    std::string head = runtime().run(coding::run_git(t.ws.root, std::move(args), std::nullopt));
    benchmark::DoNotOptimize(head);
  }
}
BENCHMARK(RunGitRevParse)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BareGitSpawn(benchmark::State& state) {
  const Tree& t = tree();
  process::Command cmd{.program = "git", .args = {"rev-parse", "HEAD"}, .working_dir = t.ws.root.string()};
  for (auto _ : state) {
    auto out = runtime().run(process::run_collect(cmd, {}));
    if (!out.status || !out.status->success()) state.SkipWithError("git failed");
  }
}
BENCHMARK(BareGitSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The governed layer's hooks at no cost: every scope allowed, records
// dropped, so GovernedEdit measures the edit itself.
class AllowGate final : public coding::CodingGate {
 public:
  asio::awaitable<std::optional<std::string>> check(std::string) override { co_return std::nullopt; }
};
class DropAudit final : public coding::CodingAudit {
 public:
  asio::awaitable<void> record(std::string, std::string, std::string, std::string,
                               std::optional<std::string>) override {
    co_return;
  }
};

// One whole-file edit of a file in the 10,000-file tree: gate, checkpoint
// before, the write through a temporary file, record, checkpoint after.
void GovernedEdit(benchmark::State& state) {
  const Tree& t = tree();
  coding::GovernedWorkspace g(t.ws, std::make_shared<AllowGate>(), std::make_shared<DropAudit>());
  int i = 0;
  for (auto _ : state) {
    coding::EditSpec spec = coding::WholeFile{"edit " + std::to_string(i++) + "\n"};
    auto out = runtime().run(g.governed_edit_file("d0/f0.txt", std::move(spec)));
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(GovernedEdit)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of an edit: write a temporary file beside the target and
// rename it over the target.
void EditWriteRenameFloor(benchmark::State& state) {
  const Tree& t = tree();
  const auto target = t.dir / "d0" / "f1.txt";
  const auto temp = t.dir / "d0" / "f1.tmp";
  int i = 0;
  for (auto _ : state) {
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << "edit " << i++ << "\n";
    std::filesystem::rename(temp, target);
  }
}
BENCHMARK(EditWriteRenameFloor)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The two checkpoints of an edit alone.
void TwoCheckpoints(benchmark::State& state) {
  const Tree& t = tree();
  for (auto _ : state) {
    std::string before = runtime().run(coding::create_checkpoint(t.ws, "pre:bench"));
    std::string after = runtime().run(coding::create_checkpoint(t.ws, "post:bench"));
    benchmark::DoNotOptimize(before);
    benchmark::DoNotOptimize(after);
  }
}
BENCHMARK(TwoCheckpoints)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
