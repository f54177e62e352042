// The API served by `kestrune serve` (owner authentication on) under wrk
// over loopback, beside a bare Beast server answering "ok" started in the
// same run: requests per second, p50 and p99, and the ratio to the bare
// server, for GET /healthz and an authenticated GET /v1/sessions/{id}. Also
// a page of 1,000 messages at offset 0 and at 100,000 through the route,
// beside the same SELECT run directly on the same file.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "async/runtime.h"
#include "core/serve.h"
#include "log/log.h"
#include "storage/db.h"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;
using namespace kestrune;

const std::string kAuth = "Authorization: Basic b3duZXI6cHc=";  // owner:pw

// mkdtemp creates a uniquely named directory, and the destructor removes it together with
// everything in it. As Served's first member, it is destroyed last, after the runtime and the
// pool.
struct TempDir {
  TempDir() {
    char tpl[] = "/tmp/kestrune-bench-api-XXXXXX";
    path = mkdtemp(tpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// A value of -1 means the field was not found in wrk's output.
struct WrkResult {
  double requests_per_s = -1;
  double p50_ms = -1;
  double p99_ms = -1;
};

// std::stod reads the leading number and stops at the unit. "us" is checked before "ms", and both
// before a bare 's', because both of those units contain an 's'. For example, "850.00us" gives
// 0.85, "1.25ms" gives 1.25 and "1.02s" gives 1020.
double to_ms(const std::string& text) {
  double v = std::stod(text);
  if (text.find("us") != std::string::npos) return v / 1000;
  if (text.find("ms") != std::string::npos) return v;
  if (text.find('s') != std::string::npos) return v * 1000;
  return v;
}

// Runs wrk with 2 threads and the given number of connections for 3 seconds; --latency adds the
// percentile table. Stderr is discarded, and all of stdout is collected before it is parsed.
WrkResult wrk(const std::string& url, const std::string& header = "", int connections = 16) {
  std::string cmd = "wrk --latency -t2 -c" + std::to_string(connections) + " -d3s ";
  if (!header.empty()) cmd += "-H '" + header + "' ";
  cmd += "'" + url + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  WrkResult r;
  // Finds the first occurrence of the key, skips the spaces after it, and returns the token up to
  // the next space or newline. For example, "Requests/sec:  41234.56" gives "41234.56". A missing
  // key gives "", which leaves that field at -1.
  auto field = [&](const std::string& key) -> std::string {
    auto at = out.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    while (at < out.size() && out[at] == ' ') ++at;
    return out.substr(at, out.find_first_of(" \n", at) - at);
  };
  if (auto v = field("Requests/sec:"); !v.empty()) r.requests_per_s = std::stod(v);
  if (auto v = field("50%"); !v.empty()) r.p50_ms = to_ms(v);
  if (auto v = field("99%"); !v.empty()) r.p99_ms = to_ms(v);
  return r;
}

// A bare Beast server: keep-alive, "ok" to everything.
class BareServer {
 public:
  // The acceptor binds to port 0 so the system picks a free port, and url() reads the port back.
  // Two threads run the same io_context.
  BareServer() : acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    boost::asio::co_spawn(io_, accept(), boost::asio::detached);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // stop makes run return on both threads, so the joins finish; any sessions still open are
  // abandoned.
  ~BareServer() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(boost::asio::use_awaitable);
      boost::asio::co_spawn(io_, session(std::move(s)), boost::asio::detached);
    }
  }
  // One buffer is kept across the requests on a connection, so bytes already read for the next
  // request are not lost. A read error, including the peer closing the connection, ends the
  // session, and the response mirrors the request's keep-alive.
  static boost::asio::awaitable<void> session(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      co_await http::async_read(socket, buffer, req, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      http::response<http::string_body> res(http::status::ok, req.version());
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "ok";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      co_await http::async_write(socket, res, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec || !req.keep_alive()) co_return;
    }
  }
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// `kestrune serve` on a fresh store, owner authentication on, the mock model.
class Served {
 public:
  // The mock model is chosen through the environment before serve starts. Port 0 lets the system
  // pick a port, and on_listening fulfils the promise with the bound address. The constructor
  // blocks on that future, so base_ is valid once it returns. A separate pool of 2 connections on
  // the same file serves the direct inserts and SELECTs.
  Served() {
    setenv("KESTRUNE_LLM__MOCK", "1", 1);
    settings_.database.url = dir_.path + "/data.db";
    settings_.server.port = 0;
    settings_.auth.username = "owner";
    settings_.auth.password = "pw";
    options_.stop = stop_;
    options_.on_listening = [this](const std::string& local) { bound_.set_value(local); };
    // launch::async puts rt_.run on its own thread, where it runs until serve returns.
    thread_ = std::async(std::launch::async, [this] { rt_.run(core::serve(settings_, options_)); });
    base_ = "http://" + bound_.get_future().get();
    pool_.emplace(storage::open_store_blocking(settings_.database.url, 2));
  }
  // cancel asks serve to stop, and get waits for the serving thread and rethrows any exception
  // that serve raised.
  ~Served() {
    stop_.cancel();
    thread_.get();
  }
  const std::string& base() const { return base_; }
  storage::StorePool& pool() { return *pool_; }
  void exec(const std::string& sql) {
    pool_->run_blocking_raw([&](storage::Connection& c) { c.execute(sql); });
  }

 private:
  TempDir dir_;
  settings::Settings settings_;
  async::Runtime rt_;
  async::CancellationToken stop_;
  core::ServeOptions options_;
  std::promise<std::string> bound_;
  std::future<void> thread_;
  std::string base_;
  std::optional<storage::StorePool> pool_;
};

// For example, 20,000 requests per second against a bare server's 50,000 gives a ratio of 0.4. The
// ratio is -1 when the bare figure is missing.
void report(benchmark::State& state, const WrkResult& r, const WrkResult& bare) {
  state.counters["requests_per_s"] = r.requests_per_s;
  state.counters["p50_ms"] = r.p50_ms;
  state.counters["p99_ms"] = r.p99_ms;
  state.counters["bare_requests_per_s"] = bare.requests_per_s;
  state.counters["ratio_to_bare"] = bare.requests_per_s > 0 ? r.requests_per_s / bare.requests_per_s : -1;
}

// Arg 0 measures the health route and Arg 1 the authenticated session fetch. With Iterations(1),
// each pair of wrk runs happens once, with the bare server measured first.
void BM_ServedBesideBareBeast(benchmark::State& state) {
  log::init("off");
  BareServer bare;
  Served served;
  // Session s1 is inserted directly, so the authenticated GET of /v1/sessions/s1 finds it.
  served.exec(
      "INSERT INTO sessions (id, user_id, model, status, created_at, updated_at) VALUES ('s1', 'owner', "
      "'', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  const bool health = state.range(0) == 0;
  for (auto _ : state) {
    WrkResult base = wrk(bare.url() + "/healthz");
    WrkResult ours = health ? wrk(served.base() + "/healthz") : wrk(served.base() + "/v1/sessions/s1", kAuth);
    report(state, ours, base);
  }
  state.SetLabel(health ? "GET /healthz" : "GET /v1/sessions/{id} (authenticated)");
}
BENCHMARK(BM_ServedBesideBareBeast)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// 101,000 messages; a page of 1,000 at offset 0 and at 100,000, through the
// route and as the bare SELECT on the same file.
void BM_MessagePage(benchmark::State& state) {
  log::init("off");
  Served served;
  served.exec(
      "INSERT INTO sessions (id, user_id, model, status, created_at, updated_at) VALUES ('s1', 'owner', "
      "'', 'active', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
  // Writes 101,000 messages (i from 0 to 100999) with zero-padded ids. The time of day comes from
  // i, so i = 3661 gives 01:01:01, and the timestamps repeat every 86,400 rows. In the page query,
  // id then breaks ties in created_at order.
  served.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 100999) "
      "INSERT INTO messages (id, session_id, role, content, created_at) SELECT printf('msg_%08d', i), 's1', 'user', "
      "'[{\"type\":\"text\",\"text\":\"a message of some fifty characters, give or take.\"}]', "
      "printf('2026-01-01T%02d:%02d:%02d+00:00', i / 3600 % 24, i / 60 % 60, i % 60) FROM n");
  // At an offset of 100,000 the page holds the last 1,000 of the 101,000 rows.
  const int64_t offset = state.range(0);
  const std::string url = served.base() + "/v1/sessions/s1/messages?limit=1000&offset=" + std::to_string(offset);
  // The route is measured with wrk and 2 connections, once and before the timed loop; its figures
  // appear only as counters.
  WrkResult route = wrk(url, kAuth, 2);
  // The store's own SELECT, timed directly.
  const std::string select =
      "SELECT id, session_id, role, content, created_at FROM messages WHERE session_id = ?1 "
      "ORDER BY created_at ASC, id ASC LIMIT ?2 OFFSET ?3";
  // Each iteration times the prepare, the bind and every step of the SELECT. get_text_view(3)
  // reads the content column of each row.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    size_t rows = served.pool().run_blocking_raw([&](storage::Connection& c) {
      auto st = c.prepare(select);
      st.bind_all(std::string("s1"), int64_t{1000}, offset);
      size_t n = 0;
      while (st.step()) {
        benchmark::DoNotOptimize(st.get_text_view(3));
        ++n;
      }
      return n;
    });
    benchmark::DoNotOptimize(rows);
    // With UseManualTime, this duration replaces the benchmark's own timing for the iteration.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["route_requests_per_s"] = route.requests_per_s;
  state.counters["route_p50_ms"] = route.p50_ms;
  state.counters["route_p99_ms"] = route.p99_ms;
  state.SetLabel("time = the bare SELECT of one page");
}
BENCHMARK(BM_MessagePage)->Arg(0)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
