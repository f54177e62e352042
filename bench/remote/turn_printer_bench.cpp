// Showing a long streamed turn: 100,000 text_delta events (then "done") as
// a server sends them, read in 16 KiB slices, decoded, parsed, filtered and
// written to /dev/null one write per delta, as the terminal client does.
// Reports events/s beside the event-stream decoder alone on the same bytes.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "http/sse.h"
#include "remote/events.h"
#include "term/console.h"

namespace {

using namespace kestrune;

// One text_delta per delta, plus one done event, gives kDeltas + 1 items.
constexpr size_t kDeltas = 100000;
// Every source read and decoder feed is at most 16 KiB, so events straddle slice boundaries.
constexpr size_t kSlice = 16 * 1024;

const std::string& recorded_stream() {
  static const std::string stream = [] {
    // Some words already hold JSON escapes (\" and \n inside the data string) and one holds a
    // non-ASCII é, so parsing meets escapes and multibyte text.
    const char* words[] = {"The", " quick", " brown", " fox", " caf\u00e9", " \\\"q\\\"", "\\n", " 42"};
    std::string s;
    for (size_t i = 0; i < kDeltas; ++i) {
      // {{ and }} are fmt's escaped braces, giving the literal braces of the JSON object.
      s += fmt::format("event: text_delta\ndata: {{\"type\":\"text_delta\",\"delta\":\"{}\"}}\n\n",
                       words[i % std::size(words)]);
    }
    s += "event: done\ndata: {\"type\":\"done\",\"stop_reason\":\"completed\"}\n\n";
    return s;
  }();
  return stream;
}

// Hands out the bytes in successive pieces of up to kSlice and then nullopt. It keeps only a
// reference, so the string must outlive it, which the static in recorded_stream does.
class Slices final : public remote::ChunkSource {
 public:
  explicit Slices(const std::string& bytes) : bytes_(bytes) {}
  remote::Task<std::optional<std::string>> next() override {
    if (at_ >= bytes_.size()) co_return std::nullopt;
    std::string piece = bytes_.substr(at_, kSlice);
    at_ += piece.size();
    co_return piece;
  }

 private:
  const std::string& bytes_;
  size_t at_ = 0;
};

class NullConsole final : public term::Console {
 public:
  NullConsole() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullConsole() override { ::close(fd_); }
  // Each delta still pays one write system call, without a terminal behind it. The (void)!
  // discards the result without a warning.
  void out(std::string_view text) override { (void)!::write(fd_, text.data(), text.size()); }
  void err(std::string_view text) override { (void)!::write(fd_, text.data(), text.size()); }
  bool color() const override { return false; }

 private:
  int fd_;
};

void BM_DecodeAndPrintTurn(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  NullConsole console;
  for (auto _ : state) {
    // A fresh source, filter and io_context each iteration make every pass start at byte 0 with no
    // filter state carried over.
    Slices source(stream);
    term::ThinkFilter filter;
    remote::EventPrinter printer = [&](const std::string& name, const types::Json& data) {
      remote::print_turn_event(name, data, filter, console);
    };
    // Following stops at the first event named "done" or "error".
    std::vector<std::string> terminal{"done", "error"};
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, remote::follow_event_chunks(source, terminal, printer),
                                      boost::asio::use_future);
    // Drives the coroutine to completion on this thread; done.get() rethrows if it failed.
    io.run();
    benchmark::DoNotOptimize(done.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kDeltas + 1)));
}
BENCHMARK(BM_DecodeAndPrintTurn)->Unit(benchmark::kMillisecond);

// The yardstick: the decoder alone over the same slices.
void BM_SseDecoderOnly(benchmark::State& state) {
  const std::string& stream = recorded_stream();
  for (auto _ : state) {
    http::SseDecoder decoder;
    std::vector<http::SseItem> items;
    size_t events = 0;
    // Feeds the same slices and clears items before each feed. It counts events without JSON
    // parsing, filtering or writing.
    for (size_t at = 0; at < stream.size(); at += kSlice) {
      items.clear();
      decoder.feed(std::string_view(stream).substr(at, kSlice), items);
      events += items.size();
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (kDeltas + 1)));
}
BENCHMARK(BM_SseDecoderOnly)->Unit(benchmark::kMillisecond);

}  // namespace
