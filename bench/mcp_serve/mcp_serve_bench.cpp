// The published MCP endpoint: one tools/call round trip (POST, JSON answer,
// an in-process tool) beside GET /healthz on the same server, each over one
// kept-alive loopback connection. The ratio of the two is the endpoint's
// own cost (session lookup, JSON-RPC framing, the call, the answer).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "api/routes.h"
#include "api/services/mcp_serve.h"
#include "async/runtime.h"
#include "log/log.h"
#include "web/server.h"

namespace {

using namespace kestrune;

class Echo final : public agent::McpClient {
 public:
  asio::awaitable<agent::ToolSourceIdentity> connect() override { co_return agent::ToolSourceIdentity{"echo", "1"}; }
  asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override { co_return std::vector<agent::ToolDescriptor>{}; }
  asio::awaitable<void> shutdown() override { co_return; }
  asio::awaitable<agent::CallToolResult> call_tool(std::string, types::Json arguments) override {
    co_return agent::CallToolResult{types::to_json_text(arguments), {}, false};
  }
};

// One kept-alive connection; each exchange sends a request and reads one
// whole answer (Content-Length bodies only).
class Connection {
 public:
  // TCP_NODELAY stops Nagle's algorithm from holding back the small request while an earlier
  // segment is still unacknowledged. Without it, the round trips would measure that delay rather
  // than the server.
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
  }
  ~Connection() { ::close(fd_); }

  // Sends the whole request in one send call and throws on a short send. It then alternates
  // between looking for a complete answer in buf_ and reading up to 16 KiB more. Bytes past the
  // answer stay in buf_ for the next exchange. Example: with the blank line at offset 60 and
  // Content-Length 2, the answer is 60 + 4 + 2 = 66 bytes.
  std::string exchange(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send");
    }
    for (;;) {
      auto head_end = buf_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::string head = buf_.substr(0, head_end);
        // Only this copy of the head is lowercased, so the header matches in any case while the
        // returned reply keeps the server's spelling.
        for (char& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        auto cl = head.find("content-length: ");
        if (cl == std::string::npos) throw std::runtime_error("no content-length");
        // 16 is the length of "content-length: ". stoul reads the digits and stops at the
        // following "\r".
        size_t len = std::stoul(head.substr(cl + 16));
        size_t total = head_end + 4 + len;
        if (buf_.size() >= total) {
          std::string reply = buf_.substr(0, total);
          buf_.erase(0, total);
          return reply;
        }
      }
      char chunk[16384];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      // Zero (peer closed) or an error ends the exchange with an exception rather than returning a
      // partial answer.
      if (n <= 0) throw std::runtime_error("recv");
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Lowercases only the header block and leaves the body as sent, so the caller can search for
// lowercase header names.
std::string lower_headers(std::string s) {
  auto end = s.find("\r\n\r\n");
  for (size_t i = 0; i < end; ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

// Binds port 0 on loopback so the kernel picks a free port, read back through server->port(). The
// destructor cancels the token, then blocks until the serve task has finished.
struct Server {
  Server() {
    // Logging is off so that per-request log lines stay out of the timings.
    log::init("off");
    auto box = std::make_shared<agent::Toolbox>();
    box->register_tool(agent::ToolDescriptor{"echo", "echo", types::Json::object(), false}, std::make_shared<Echo>());
    web::Router router = api::mcp_serve_router(api::McpServeServices{box, nullptr, nullptr});
    router.route("/healthz", web::MethodRouter().get(&api::handle_healthz));
    server = web::HttpServer::bind(rt.executor(), "127.0.0.1", 0);
    task =
        async::spawn_task(rt.executor(), server->serve(std::make_shared<const web::Router>(std::move(router)), stop));
  }
  ~Server() {
    stop.cancel();
    rt.run(join(std::move(task)));
  }
  static async::Task<void> join(async::JoinHandle<void> h) { co_await h.join(); }

  // Declaration order matters: rt is built before server binds on its executor, and it is
  // destroyed after server.
  async::Runtime rt;
  std::unique_ptr<web::HttpServer> server;
  async::CancellationToken stop;
  async::JoinHandle<void> task;
};

// The Mcp-Session-Id header is added only for a non-empty session, so the initialize request goes
// out without one.
std::string post(const std::string& body, const std::string& session) {
  std::string r = "POST /v1/mcp/serve HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                  "Accept: application/json\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n";
  if (!session.empty()) r += "Mcp-Session-Id: " + session + "\r\n";
  return r + "\r\n" + body;
}

void BM_HealthzRoundTrip(benchmark::State& state) {
  Server s;
  Connection c(s.server->port());
  const std::string req = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (auto _ : state) benchmark::DoNotOptimize(c.exchange(req));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HealthzRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ToolsCallRoundTrip(benchmark::State& state) {
  Server s;
  Connection c(s.server->port());
  // initialize must come first; the session id in its answer's headers is required by every later
  // tools/call.
  std::string init = lower_headers(c.exchange(post(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})",
      "")));
  auto at = init.find("mcp-session-id: ");
  if (at == std::string::npos) {
    state.SkipWithError("no session");
    return;
  }
  // Takes a fixed 32 characters after the header name, so a session id of another length would be
  // cut short or would carry trailing bytes.
  std::string sid = init.substr(at + 16, 32);
  const std::string req =
      post(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"hello"}}})", sid);
  // The same request bytes are sent each iteration, one full round trip on the kept-alive
  // connection.
  for (auto _ : state) benchmark::DoNotOptimize(c.exchange(req));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ToolsCallRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
