// Start-up cost of the program: fork/exec of `kestrune` with arguments that
// end before any store, runtime or server is touched. Each iteration is one
// whole process lifetime, so the time is what a user or script waits for.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern char** environ;

namespace {

void run_program(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("cannot start the program");
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&actions);
}

void run_once(benchmark::State& state, const std::vector<std::string>& args) {
  run_program(state, KESTRUNE_BINARY, args);
}

// The cost of starting any process on this machine, for comparison.
void BM_BaselineTrue(benchmark::State& state) {
  for (auto _ : state) run_program(state, "/bin/true", {});
}
BENCHMARK(BM_BaselineTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Version(benchmark::State& state) {
  for (auto _ : state) run_once(state, {"--version"});
}
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RootHelp(benchmark::State& state) {
  for (auto _ : state) run_once(state, {"--help"});
}
BENCHMARK(BM_RootHelp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UsageError(benchmark::State& state) {
  for (auto _ : state) run_once(state, {"serve", "--port", "65536"});
}
BENCHMARK(BM_UsageError)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
