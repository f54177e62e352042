// The public webhook route under load: requests per second of token-checked
// deliveries on 8 connections (wrk on loopback for a fixed time, at least
// 5,000 requests on this machine) beside a raw loop of the statement every
// delivery runs, the `last_used_at` UPDATE of its token, on a store of the
// same shape (the bound: deliveries are written one by one).
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "async/runtime.h"
#include "core/serve.h"
#include "log/log.h"
#include "scheduler/webhook_tokens.h"

namespace {

namespace fs = std::filesystem;
using namespace kestrune;

struct WebhookBenchDir {
  WebhookBenchDir() {
    char tpl[] = "/tmp/kestrune-bench-webhook-XXXXXX";
    path = mkdtemp(tpl);
  }
  ~WebhookBenchDir() { fs::remove_all(path); }
  std::string path;
};

std::string run_command(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

std::string post_json(const std::string& url, const std::string& body) {
  return run_command("curl -sS -X POST -H 'Content-Type: application/json' --data-binary '" + body + "' '" + url + "'");
}

constexpr int kRequests = 5000;
constexpr int kConnections = 8;

void BM_PublicWebhookDeliveries(benchmark::State& state) {
  log::init("off");
  WebhookBenchDir dir;
  setenv("KESTRUNE_LLM__MOCK", "1", 1);
  settings::Settings s;
  s.database.url = dir.path + "/data.db";
  s.server.port = 0;
  s.scheduler.enabled = true;
  s.scheduler.tick_interval_secs = 3600;

  async::Runtime rt;
  async::CancellationToken stop;
  std::promise<std::string> bound;
  core::ServeOptions options;
  options.stop = stop;
  options.on_listening = [&](const std::string& local) { bound.set_value(local); };
  auto server = std::async(std::launch::async, [&] { rt.run(core::serve(s, options)); });
  const std::string base = "http://" + bound.get_future().get();

  // A token for the route; no job on it, so each delivery is checked, its
  // token stamped, and answered 404 without starting a run.
  std::string created = post_json(base + "/v1/admin/scheduler/tokens", R"({"route_id":"bench"})");
  auto at = created.find("\"token\":\"");
  const std::string token = at == std::string::npos ? "" : created.substr(at + 9, 32);
  const std::string script = dir.path + "/post.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = \"{}\"\n"
                        << "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.headers[\"X-Kestrune-Token\"] = \"" << token << "\"\n";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::string out = run_command("wrk -t2 -c" + std::to_string(kConnections) + " -d5s -s '" + script + "' '" + base +
                                  "/v1/scheduler/webhooks/bench' 2>&1");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    auto rps = out.find("Requests/sec:");
    state.counters["requests_per_s"] = rps == std::string::npos ? -1 : std::stod(out.substr(rps + 13));
    auto total = out.find(" requests in ");
    auto line = out.rfind('\n', total);
    state.counters["requests"] = total == std::string::npos ? -1 : std::stod(out.substr(line + 1, total - line - 1));
    auto non2xx = out.find("Non-2xx or 3xx responses:");
    state.counters["answered_404"] = non2xx == std::string::npos ? 0 : std::stod(out.substr(non2xx + 25));
  }
  stop.cancel();
  server.get();
}
BENCHMARK(BM_PublicWebhookDeliveries)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The UPDATE each delivery runs, in a raw loop on a store of the same shape.
void BM_RawLastUsedUpdate(benchmark::State& state) {
  log::init("off");
  WebhookBenchDir dir;
  sqlite3* db = nullptr;
  sqlite3_open((dir.path + "/raw.db").c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode = WAL; CREATE TABLE scheduler_webhook_tokens (token TEXT PRIMARY KEY, route_id "
               "TEXT NOT NULL, created_at TEXT, last_used_at TEXT, token_prefix TEXT);",
               nullptr, nullptr, nullptr);
  const std::string digest = scheduler::hash_webhook_token("0123456789abcdef0123456789abcdef");
  sqlite3_exec(db, ("INSERT INTO scheduler_webhook_tokens (token, route_id) VALUES ('" + digest + "', 'bench')").c_str(),
               nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "UPDATE scheduler_webhook_tokens SET last_used_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') WHERE "
                     "token = ?",
                     -1, &st, nullptr);
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      sqlite3_bind_text(st, 1, digest.c_str(), static_cast<int>(digest.size()), SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
  }
  state.counters["updates_per_s"] = benchmark::Counter(kRequests, benchmark::Counter::kIsIterationInvariantRate);
  sqlite3_finalize(st);
  sqlite3_close(db);
}
BENCHMARK(BM_RawLastUsedUpdate)->Unit(benchmark::kMillisecond);

}  // namespace
