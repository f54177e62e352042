// One team run of 8 members whose turns each take D, then a synthesis of D:
// the wall time beside the bound 2D (members side by side, then the
// synthesis), and the time until the first event reaches the receiver.
// Counters: "wall/2D" (1.0 is the bound) and "first_event_us".
#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/runtime.h"
#include "async/task.h"
#include "orchestrator/patterns/executive.h"

using namespace kestrune;
using namespace kestrune::orchestrator;

namespace {

// Waits on a timer of the current executor, so a paused turn holds no thread and eight members can
// overlap on a small runtime.
async::Task<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Every turn takes `d`.
class SlowRunner final : public MemberRunner {
 public:
  explicit SlowRunner(std::chrono::milliseconds d) : d_(d) {}
  // Ignores the prompt and the token. It waits d and returns a finding tagged with the member's
  // persona id.
  async::Task<MemberOutcome> run_member(MemberRef m, std::string, async::CancellationToken) override {
    co_await pause_for(d_);
    co_return MemberOutcome{"finding", m.persona_id, true};
  }
  async::Task<std::string> synthesize(MemberRef, std::vector<MemberOutcome>, std::string,
                                      async::CancellationToken) override {
    // This second wait of d, after the members, makes the bound 2D.
    co_await pause_for(d_);
    co_return std::string("answer");
  }

 private:
  std::chrono::milliseconds d_;
};

void BM_EightMembersThenSynthesis(benchmark::State& state) {
  // The benchmark argument is D in milliseconds (20 or 100).
  const std::chrono::milliseconds d(state.range(0));
  async::Runtime rt({2, 2});
  auto runner = std::make_shared<SlowRunner>(d);
  std::vector<MemberRef> members;
  for (uint8_t i = 1; i <= 8; ++i) {
    std::string name = "m";
    name += std::to_string(i);
    MemberRef m{std::move(name), {}};
    // Sets only the last byte of the id to the member's index (1 to 8), so the eight persona ids
    // differ.
    m.persona_id[15] = i;
    members.push_back(m);
  }
  double wall_total = 0;
  double first_total = 0;
  for (auto _ : state) {
    // Created anew each iteration because run takes the pattern by value.
    auto pattern = ExecutivePattern::create(runner, members.front(), members, 8);
    auto started = std::chrono::steady_clock::now();
    double first_us = rt.run([](ExecutivePattern p, std::chrono::steady_clock::time_point t0) -> async::Task<double> {
      auto [tx, rx] = async::make_channel<OrchestrationEvent>(64);
      auto ex = co_await asio::this_coro::executor;
      auto run = async::spawn_task(ex, ExecutivePattern::run(std::move(p), "goal", std::move(tx), {}));
      double first = -1;
      // Drains every event until recv yields nothing, and records the time of the first one only.
      while (auto e = co_await rx.recv()) {
        if (first < 0) {
          // Measured from t0, which was taken before rt.run, so the figure includes spawning the
          // run.
          first = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        }
      }
      co_await run.join();
      co_return first;
    }(std::move(pattern), started));
    wall_total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    first_total += first_us;
  }
  const double runs = static_cast<double>(state.iterations());
  // Example: with D = 20 and a mean wall time of 44 ms, the counter is 44 / 40 = 1.1, which is 10%
  // above the bound.
  state.counters["wall/2D"] = (wall_total / runs) / (2.0 * static_cast<double>(d.count()));
  state.counters["first_event_us"] = first_total / runs;
}
BENCHMARK(BM_EightMembersThenSynthesis)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
