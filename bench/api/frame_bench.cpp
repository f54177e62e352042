// The API frame's own cost per request, in process (no sockets): a bare
// Beast handler (parse the request bytes, build "ok", serialise) beside the
// same bytes through the frame (request record, route match, CORS, tracing,
// owner authentication, the handler's AppState copy, the response record).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "agent/config.h"
#include "api/app_state.h"
#include "api/routes.h"
#include "llm/mock.h"
#include "log/log.h"
#include "web/auth.h"

namespace {

using namespace kestrune;
namespace beast = boost::beast;
namespace http = beast::http;

// Both the bare handler and the frame parse these same bytes: a GET of the health route with no
// credentials and no body.
const std::string kHealth = "GET /healthz HTTP/1.1\r\nHost: localhost\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n";
// These bytes ask for a protected route and carry an Authorization header and an Origin header, so
// the frame runs authentication and the CORS check on top of routing.
const std::string kStatus =
    "GET /v1/sessions/s1/status HTTP/1.1\r\nHost: localhost\r\nUser-Agent: bench\r\nAccept: */*\r\n"
    "Authorization: Basic b3duZXI6cHc=\r\nOrigin: http://localhost:3000\r\n\r\n";

// A session store held in memory. get_session returns a record for whatever id it is given, so the
// status route finds a session for any id. The other methods do nothing, and listing returns an
// empty vector.
class OneSession final : public storage::SessionRepository {
 public:
  asio::awaitable<void> insert_session(storage::SessionRecord) override { co_return; }
  asio::awaitable<std::optional<storage::SessionRecord>> get_session(std::string id) override {
    storage::SessionRecord r;
    r.id = std::move(id);
    co_return r;
  }
  asio::awaitable<std::vector<storage::SessionRecord>> list_sessions(std::string, int64_t, int64_t) override {
    co_return std::vector<storage::SessionRecord>{};
  }
  asio::awaitable<void> touch_session(std::string) override { co_return; }
  asio::awaitable<void> archive_session(std::string) override { co_return; }
  asio::awaitable<void> delete_session(std::string) override { co_return; }
  asio::awaitable<void> fork_session(std::string, std::string, storage::SessionRecord) override { co_return; }
  asio::awaitable<void> update_session(std::string, std::optional<std::string>, std::optional<std::string>) override {
    co_return;
  }
};

// The state has no message repository (nullptr) and uses a mock backend. It installs Basic owner
// authentication with the same name and password that BM_CredentialCheck verifies.
api::AppState bench_state() {
  std::shared_ptr<llm::LlmBackend> backend = std::make_shared<llm::MockBackend>("x");
  auto toolbox = std::make_shared<const agent::Toolbox>();
  api::AppState st(std::make_shared<OneSession>(), nullptr, backend, toolbox,
                   agent::AgentConfig("model", backend, toolbox));
  st.owner_auth = std::make_shared<web::BasicOwnerAuth>("owner", "pw");
  return st;
}

// All the bytes are fed to the parser in a single put call. Each request string here ends its
// header block and has no body, so that one call covers the whole message; release then hands the
// message over.
http::request<http::string_body> parse(const std::string& bytes) {
  http::request_parser<http::string_body> parser;
  beast::error_code ec;
  parser.put(boost::asio::buffer(bytes), ec);
  return parser.release();
}

// prepare_payload sets Content-Length from the body before operator<< writes the wire bytes.
// Serialisation is therefore part of the cost in both the bare benchmark and the frame benchmarks.
std::string serialise(http::response<http::string_body>& res) {
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

// This is the floor: the parse and serialisation around an "ok" response, with no routing,
// authentication or request and response records.
void BM_BareBeastHandler(benchmark::State& state) {
  for (auto _ : state) {
    auto req = parse(kHealth);
    http::response<http::string_body> res(http::status::ok, req.version());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "ok";
    benchmark::DoNotOptimize(serialise(res));
  }
}
BENCHMARK(BM_BareBeastHandler);

// The bytes through the frame: the same parse and serialisation around the
// router, run to completion on one io_context.
void run_frame(benchmark::State& state, const web::Router& router, const std::string& bytes) {
  // One io_context is reused for every iteration. io.run returns once the spawned handler
  // finishes, which leaves the context stopped. Without restart, the next run would return at once
  // and the handler would never run.
  boost::asio::io_context io;
  for (auto _ : state) {
    auto req = parse(bytes);
    web::Request request;
    request.method = std::string(req.method_string());
    std::string_view target = req.target();
    // The path is everything before '?'. The query is not copied into the request, so only routes
    // that ignore query strings are measured accurately.
    auto q = target.find('?');
    request.path = std::string(target.substr(0, q));
    for (const auto& f : req) request.headers.add(std::string(f.name_string()), std::string(f.value()));
    web::Response response;
    // The completion handler moves the router's Response into response. It has done so by the time
    // io.run returns.
    boost::asio::co_spawn(io, router.handle(std::move(request)),
                          [&](std::exception_ptr, web::Response r) { response = std::move(r); });
    io.run();
    io.restart();
    // The response is turned back into a Beast response: the status and each header are copied and
    // the body is moved, then it is serialised the same way as the bare case.
    http::response<http::string_body> res;
    res.result(response.status);
    for (const auto& [n, v] : response.headers.fields()) res.insert(n, v);
    res.body() = std::move(response.body);
    benchmark::DoNotOptimize(serialise(res));
  }
}

// Logging is off so that log output does not add to the measured time. The router is built once,
// outside the timed loop.
void BM_FrameHealthz(benchmark::State& state) {
  log::init("off");
  web::Router router = api::build_api_router(bench_state());
  run_frame(state, router, kHealth);
}
BENCHMARK(BM_FrameHealthz);

// A protected route: Basic credentials verified, CORS origin admitted, the
// AppState copied for the handler, one store lookup (in memory).
void BM_FrameAuthenticatedRoute(benchmark::State& state) {
  log::init("off");
  web::Router router = api::build_api_router(bench_state());
  run_frame(state, router, kStatus);
}
BENCHMARK(BM_FrameAuthenticatedRoute);

// Measures on its own the per-request AppState copy that the frame makes for a handler, so its
// share of BM_FrameAuthenticatedRoute can be read off.
void BM_AppStateCopy(benchmark::State& state) {
  api::AppState st = bench_state();
  for (auto _ : state) {
    api::AppState copy = st;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_AppStateCopy);

// verify receives only the encoded credential, without the "Basic " scheme word. This isolates the
// credential check from header parsing and routing.
void BM_CredentialCheck(benchmark::State& state) {
  web::BasicOwnerAuth auth("owner", "pw");
  for (auto _ : state) benchmark::DoNotOptimize(auth.verify("b3duZXI6cHc="));
}
BENCHMARK(BM_CredentialCheck);

}  // namespace
