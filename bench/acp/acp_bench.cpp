// The ACP agent's own costs:
//   * updates per second: 100,000 text deltas written as session/update
//     lines into a pipe drained by another thread, beside one write(2) per
//     line of the same length;
//   * a 16 MB session/prompt line through the loop (framing, JSON, the
//     prompt reader; refused for its unknown session) beside
//     types::parse_json of the same bytes;
//   * one prompt through the runtime delegate on the scripted mock as the
//     session's history grows from 10 to 10,000 messages.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <thread>

#include "acp/runtime_delegate.h"
#include "acp/server.h"
#include "llm/mock.h"
#include "async/runtime.h"
#include "log/log.h"

namespace {

using namespace kestrune;

// Writes straight to a descriptor (blocking; the bench's pipe is drained).
class FdWriter final : public async::ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  asio::awaitable<void> write_all(std::string bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) throw std::runtime_error("write");
      done += static_cast<size_t>(n);
    }
    co_return;
  }
  void close() override {}

 private:
  int fd_;
};

class MemoryReader final : public async::ByteReader {
 public:
  explicit MemoryReader(const std::string& bytes) : bytes_(bytes) {}
  asio::awaitable<size_t> read_some(std::span<char> buffer) override {
    size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    co_return n;
  }

 private:
  const std::string& bytes_;
  size_t pos_ = 0;
};

class NullWriter final : public async::ByteWriter {
 public:
  asio::awaitable<void> write_all(std::string) override { co_return; }
  void close() override {}
};

class NoDelegate final : public acp::AcpDelegate {
 public:
  asio::awaitable<acp::PromptStopReason> prompt(std::string, std::string, acp::UpdateSender,
                                                async::CancellationToken) override {
    co_return acp::PromptStopReason::EndTurn;
  }
};

// A pipe whose reading end a thread drains.
struct DrainedPipe {
  DrainedPipe() {
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    drain = std::thread([fd = fds[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  ~DrainedPipe() {
    ::close(fds[1]);
    drain.join();
    ::close(fds[0]);
  }
  int fds[2];
  std::thread drain;
};

constexpr int kDeltas = 100000;

void BM_SessionUpdatesIntoAPipe(benchmark::State& state) {
  log::init("off");
  async::Runtime rt({1, 1});
  DrainedPipe pipe;
  acp::AcpOutput output(std::make_unique<FdWriter>(pipe.fds[1]));
  acp::SessionUpdate delta = acp::AgentMessageChunk{{acp::text_block("a short delta of text"), std::nullopt, std::nullopt}};
  for (auto _ : state) {
    rt.run([&]() -> asio::awaitable<void> {
      for (int i = 0; i < kDeltas; ++i) {
        std::optional<types::Json> message = acp::session_update_notification("acp-0", delta);
        co_await acp::write_acp_message(output, *message);
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_SessionUpdatesIntoAPipe)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawWritePerLine(benchmark::State& state) {
  DrainedPipe pipe;
  acp::SessionUpdate delta = acp::AgentMessageChunk{{acp::text_block("a short delta of text"), std::nullopt, std::nullopt}};
  std::string line = types::to_json_text(*acp::session_update_notification("acp-0", delta)) + "\n";
  for (auto _ : state) {
    for (int i = 0; i < kDeltas; ++i) {
      if (::write(pipe.fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kDeltas);
}
BENCHMARK(BM_RawWritePerLine)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string big_prompt_line() {
  std::string text(16 * 1024 * 1024, 'x');
  return R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"acp-9","prompt":[{"type":"text","text":")" +
         text + "\"}]}}\n";
}

void BM_PromptLineThroughTheLoop(benchmark::State& state) {
  log::init("off");
  async::Runtime rt({1, 1});
  const std::string line = big_prompt_line();
  for (auto _ : state) {
    rt.run(acp::run_acp_server(std::make_unique<MemoryReader>(line), std::make_unique<NullWriter>(),
                               std::make_shared<NoDelegate>()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_PromptLineThroughTheLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PromptLineParseJsonOnly(benchmark::State& state) {
  const std::string line = big_prompt_line();
  for (auto _ : state) benchmark::DoNotOptimize(types::parse_json(line));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_PromptLineParseJsonOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One prompt of a session whose history already holds about `range(0)`
// messages (each earlier prompt stored its user message and the reply).
void BM_PromptAsHistoryGrows(benchmark::State& state) {
  log::init("off");
  async::Runtime rt({2, 1});
  types::MockTurn reply;
  reply.text = "fine";
  agent::AgentConfig config("mock", llm::MockBackend::with_script(std::span<const types::MockTurn>(&reply, 1)),
                            std::make_shared<agent::Toolbox>());
  config.history_window = 0;  // keep the whole conversation, so it grows
  auto delegate = acp::create_acp_runtime_delegate(config);
  auto prompt = [&]() {
    return rt.run([&]() -> asio::awaitable<acp::PromptStopReason> {
      async::Channel<acp::SessionUpdate> channel = async::make_channel<acp::SessionUpdate>(1024);
      acp::PromptStopReason reason =
          co_await delegate->prompt("acp-0", "how is it going", std::move(channel.sender), async::CancellationToken());
      while (channel.receiver.try_recv()) {
      }
      co_return reason;
    }());
  };
  while (delegate->history("acp-0").size() < static_cast<size_t>(state.range(0))) prompt();
  state.counters["history_before"] = static_cast<double>(delegate->history("acp-0").size());
  for (auto _ : state) benchmark::DoNotOptimize(prompt());
}
// Few iterations, so the history measured stays near its starting size.
BENCHMARK(BM_PromptAsHistoryGrows)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
