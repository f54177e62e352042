// Start-up cost of the program: fork/exec of `kestrune` with arguments that
// end before any store, runtime or server is touched. Each iteration is one
// whole process lifetime, so the time is what a user or script waits for.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

// `kestrune acp` as an editor starts it on a migrated store: from the spawn
// to the initialize answer on its standard output (the store is opened and
// migrated, the providers listed, before the first line is read). Compare
// with BM_Version, the floor of any start.
void BM_AcpInitialize(benchmark::State& state) {
  char tpl[] = "/tmp/kestrune-bench-acp-XXXXXX";
  const std::string dir = ::mkdtemp(tpl);
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (kv.rfind("XDG_DATA_HOME=", 0) != 0 && kv.rfind("KESTRUNE_", 0) != 0) env_s.push_back(kv);
  }
  env_s.push_back("XDG_DATA_HOME=" + dir);
  std::vector<char*> envp;
  for (auto& kv : env_s) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string program = KESTRUNE_BINARY, command = "acp";
  char* argv[] = {program.data(), command.data(), nullptr};
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1}})" "\n";

  // One untimed run creates and migrates the store.
  auto start_one = [&](bool timed) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data()) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    bool answered = false;
    if (spawned && ::write(in[1], request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char c = 0;
      while (::read(out[0], &c, 1) == 1) {
        if (c == '\n') {
          answered = true;
          break;
        }
      }
    }
    const auto ended = std::chrono::steady_clock::now();
    ::close(in[1]);
    ::close(out[0]);
    int status = 0;
    if (spawned) ::waitpid(pid, &status, 0);
    if (timed) state.SetIterationTime(std::chrono::duration<double>(ended - began).count());
    return answered;
  };
  if (!start_one(false)) state.SkipWithError("kestrune acp did not answer initialize");
  for (auto _ : state) {
    if (!start_one(true)) {
      state.SkipWithError("kestrune acp did not answer initialize");
      break;
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_AcpInitialize)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
