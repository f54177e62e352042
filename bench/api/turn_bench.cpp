// A chat turn through `kestrune serve` (a child process) whose model is a
// scripted OpenAI-compatible server on loopback: a turn of k model calls
// (each call but the last asks for a tool that does not exist, which costs
// one round) beside a floor made of the same k requests sent straight to the
// same server in the same run; the difference per model call is what serve
// adds. Also serve's resident memory idle and at its peak, and the time to
// the first byte of the event stream of a mock turn.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/fixture_server.h"
#include "serve/serve_e2e_support.h"

namespace {

using kestrune::fixture::FixtureServer;
using kestrune::fixture::ScriptedResponse;
using namespace kestrune::testing;
using Clock = std::chrono::steady_clock;

std::string chunk(const std::string& delta, const std::string& finish) {
  const std::string head =
      R"(data: {"id":"c1","object":"chat.completion.chunk","model":"fake-model","choices":[{"index":0,"delta":)";
  return head + delta + R"(,"finish_reason":null}]})" + "\n\n" + head + R"({},"finish_reason":")" + finish +
         R"("}]})" + "\n\ndata: [DONE]\n\n";
}

// The k answers of one turn: k - 1 calls of an unknown tool, then text.
std::vector<ScriptedResponse> turn_script(int k) {
  std::vector<ScriptedResponse> script;
  for (int i = 0; i + 1 < k; ++i) {
    script.push_back(ScriptedResponse::event_stream_by_event(chunk(
        R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":"call_)" + std::to_string(i) +
            R"(","type":"function","function":{"name":"no_such_tool","arguments":"{}"}}]})",
        "tool_calls")));
  }
  script.push_back(ScriptedResponse::event_stream_by_event(chunk(R"({"role":"assistant","content":"done"})", "stop")));
  return script;
}

// kB of a "VmRSS:"/"VmHWM:" line of /proc/<pid>/status.
double status_kb(pid_t pid, const std::string& key) {
  std::string text = slurp("/proc/" + std::to_string(pid) + "/status");
  auto at = text.find(key);
  if (at == std::string::npos) return -1;
  return std::atof(text.c_str() + at + key.size());
}

// A served store whose only provider is the scripted model.
struct Served {
  ServeEnv env;
  FixtureServer model;
  std::unique_ptr<ServerProcess> server;
  uint16_t port = 0;
  double idle_rss_kb = -1;

  explicit Served(std::map<std::string, std::string> extra) {
    ServerProcess smoke({"smoke"}, env.env());
    smoke.wait();
    env.sql("DELETE FROM llm_providers; INSERT INTO llm_providers (id, name, kind, endpoint, models, "
            "fallback_order) VALUES ('fake', 'fake', 'openai_compat', '" +
            model.url("/v1") + "', '[\\\"fake-model\\\"]', 1);");
    auto vars = env.env();
    vars["SPDLOG_LEVEL"] = "warn";
    vars.insert(extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"serve", "--port", "0"}, vars);
    server->wait_for_output("running at");
    port = server->port().value_or(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    idle_rss_kb = status_kb(server->pid(), "VmRSS:");
  }
  ~Served() {
    server->interrupt();
    server->wait();
  }
  std::string session() {
    auto reply = post_json(port, "/v1/sessions", R"({"user_id":"me"})");
    auto at = reply.find(R"("id":")");
    return reply.substr(at + 6, reply.find('"', at + 6) - at - 6);
  }
  void wait_idle(const std::string& session) {
    while (http_request(port, "GET", "/v1/sessions/" + session + "/status").find(R"({"in_flight":false})") ==
           std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
};

Served& model_served() {
  static Served served(std::map<std::string, std::string>{});
  return served;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A turn of k model calls through serve (the measured time), then the same
// k requests sent straight to the model (the floor).
void BM_TurnOverModelCalls(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  Served& s = model_served();
  std::string session = s.session();
  double turn_s = 0, floor_s = 0;
  for (auto _ : state) {
    const size_t first = s.model.requests().size();
    for (auto& r : turn_script(k)) s.model.enqueue(std::move(r));
    auto start = Clock::now();
    std::string stream = post_json(s.port, "/v1/sessions/" + session + "/messages", R"({"content":"go"})");
    const double turn = seconds_since(start);
    if (stream.find(R"("stop_reason":"completed")") == std::string::npos) {
      state.SkipWithError("the turn did not complete");
      break;
    }
    s.wait_idle(session);
    auto requests = s.model.requests();
    for (auto& r : turn_script(k)) s.model.enqueue(std::move(r));
    start = Clock::now();
    for (size_t i = first; i < requests.size(); ++i) {
      post_json(s.model.port(), requests[i].target, requests[i].body);
    }
    const double floor = seconds_since(start);
    state.SetIterationTime(turn);
    turn_s += turn;
    floor_s += floor;
    // A fresh session per turn keeps the history (and the requests) alike.
    session = s.session();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["turn_ms"] = turn_s / n * 1e3;
  state.counters["floor_ms"] = floor_s / n * 1e3;
  state.counters["overhead_per_call_ms"] = (turn_s - floor_s) / n / k * 1e3;
}
BENCHMARK(BM_TurnOverModelCalls)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// Serve's resident set idle (before any turn) and its high-water mark after
// the turns above.
void BM_ServeMemory(benchmark::State& state) {
  Served& s = model_served();
  for (auto _ : state) benchmark::DoNotOptimize(s.port);
  state.counters["idle_rss_mb"] = s.idle_rss_kb / 1024;
  state.counters["rss_mb"] = status_kb(s.server->pid(), "VmRSS:") / 1024;
  state.counters["peak_hwm_mb"] = status_kb(s.server->pid(), "VmHWM:") / 1024;
}
BENCHMARK(BM_ServeMemory)->Iterations(1);

// From sending a mock turn to the first byte of its event stream.
void BM_MockTurnFirstByte(benchmark::State& state) {
  static Served mock(std::map<std::string, std::string>{{"KESTRUNE_LLM__MOCK", "1"}});
  for (auto _ : state) {
    const std::string session = mock.session();
    const std::string body = R"({"content":"hi"})";
    int fd = connect_to("127.0.0.1", mock.port);
    auto start = Clock::now();
    send_all(fd, "POST /v1/sessions/" + session +
                     "/messages HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    std::string got;
    double first_byte = -1;
    char buf[4096];
    for (;;) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      auto head_end = got.find("\r\n\r\n");
      if (first_byte < 0 && head_end != std::string::npos && got.size() > head_end + 4) {
        first_byte = seconds_since(start);
      }
    }
    close(fd);
    if (first_byte < 0) {
      state.SkipWithError("no event stream");
      break;
    }
    state.SetIterationTime(first_byte);
    mock.wait_idle(session);
  }
}
BENCHMARK(BM_MockTurnFirstByte)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
