#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/channel.h"
#include "async/oneshot.h"
#include "live_server.h"
#include "wait_until.h"
#include "web_fixture.h"

using namespace kestrune;
using testing_web::curl;
using testing_web::LiveServer;
using testing_web::RawClient;

namespace {

// Streams three chunks, each only after the test lets it go.
struct Gates {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  bool aborted = false;

  void release() {
    std::lock_guard lk(mu);
    ++released;
    cv.notify_all();
  }
  bool wait_aborted() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return aborted; });
  }
};

async::Task<void> produce(std::shared_ptr<Gates> gates, async::Sender<std::string> tx) {
  for (int i = 0; i < 3; ++i) {
    for (;;) {
      {
        std::lock_guard lk(gates->mu);
        if (gates->released > i) break;
      }
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_await tx.send("part" + std::to_string(i) + "\n");
  }
}

async::Task<web::Response> stream_handler(std::shared_ptr<Gates> gates, web::Request) {
  auto [tx, rx] = async::make_channel<std::string>(4);
  auto ex = co_await asio::this_coro::executor;
  auto producer = async::spawn_task(ex, produce(gates, std::move(tx)));
  web::Response r;
  r.headers.add("content-type", "text/event-stream");
  r.stream.emplace(std::move(rx), std::move(producer));
  co_return r;
}

async::Task<web::Response> hang_until_aborted(std::shared_ptr<Gates> gates, web::Request) {
  auto [tx, rx] = async::make_oneshot<int>();
  try {
    co_await rx.recv();  // never sent while tx lives
  } catch (...) {
    std::lock_guard lk(gates->mu);
    gates->aborted = true;
    gates->cv.notify_all();
    throw;
  }
  co_return web::Response::empty(200);
}

}  // namespace

TEST(HttpServer, StreamsEachChunkAsItIsProduced) {
  auto gates = std::make_shared<Gates>();
  web::Router router;
  router.route("/stream",
               web::MethodRouter().get([gates](web::Request r) { return stream_handler(gates, std::move(r)); }));
  LiveServer server(std::move(router));
  RawClient client(server.port());
  client.send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
  gates->release();
  std::string seen = client.read_until("part0\n");
  EXPECT_NE(seen.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("part1"), std::string::npos);  // not produced yet, so not sent
  gates->release();
  client.read_until("part1\n");
  gates->release();
  std::string all = client.read_until("\r\n0\r\n\r\n");
  EXPECT_NE(all.find("part2\n"), std::string::npos);
}

TEST(HttpServer, AClientThatLeavesAbortsItsHandler) {
  auto gates = std::make_shared<Gates>();
  web::Router router;
  router.route("/hang", web::MethodRouter()
                            .get([gates](web::Request r) { return hang_until_aborted(gates, std::move(r)); })
                            .cancel_on_departure());
  LiveServer server(std::move(router));
  RawClient client(server.port());
  client.send("GET /hang HTTP/1.1\r\nHost: localhost\r\n\r\n");
  client.close();
  EXPECT_TRUE(gates->wait_aborted());
}

TEST(HttpServer, BindFailuresCarryTheSystemError) {
  LiveServer first(web::Router{});
  try {
    web::HttpServer::bind(testing_web::runtime().executor(), "127.0.0.1", first.port());
    ADD_FAILURE() << "second bind succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::address_in_use);
  }
  EXPECT_THROW(web::HttpServer::bind(testing_web::runtime().executor(), "localhost", 0), std::invalid_argument);
  auto v6 = web::HttpServer::bind(testing_web::runtime().executor(), "::1", 0);
  EXPECT_EQ(v6->address(), "::1");
  EXPECT_EQ(v6->local_endpoint(), "[::1]:" + std::to_string(v6->port()));
}

namespace {

// A loopback socket driven by hand, for clients that misbehave.
class SlowClient {
 public:
  explicit SlowClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SlowClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // False once the server has closed the connection.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True when the server has closed the connection (anything it sent first
  // is kept in `received`); waits at most `wait`.
  bool closed_within(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, static_cast<size_t>(n));
      return false;
    }
    return true;
  }
  std::string received;

 private:
  int fd_ = -1;
};

async::Task<web::Response> echo_body(web::Request r) { co_return web::Response::text(200, r.body); }
async::Task<web::Response> say_ok(web::Request) { co_return web::Response::text(200, "ok"); }

web::Router echo_router() {
  web::Router router;
  router.route("/healthz", web::MethodRouter().get(say_ok));
  router.route("/echo", web::MethodRouter().post(echo_body));
  return router;
}

}  // namespace

// The misbehaving clients: what each sends at once, and whether it then
// keeps adding one header byte every few milliseconds.
struct SlowCase {
  const char* name;
  std::string opening;
  bool trickle;
};
const std::vector<SlowCase>& slow_cases() {
  static const std::vector<SlowCase> cases{
      {"silent", "", false},
      {"head a byte at a time", "GET /healthz HTTP/1.1\r\nX-Slow: ", true},
      {"head never finished", "GET /healthz HTTP/1.1\r\nHost: localhost\r\n", false},
      {"body never finished", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789",
       false},
      {"idle after an answer", "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", false},
  };
  return cases;
}

// Eight clients of each slow case, connected and started.
std::vector<std::unique_ptr<SlowClient>> open_slow_clients(uint16_t port) {
  std::vector<std::unique_ptr<SlowClient>> out;
  for (const auto& c : slow_cases()) {
    for (int i = 0; i < 8; ++i) {
      out.push_back(std::make_unique<SlowClient>(port));
      EXPECT_TRUE(out.back()->connected());
      if (!c.opening.empty()) {
        EXPECT_TRUE(out.back()->send(c.opening));
      }
    }
  }
  return out;
}

// While slow clients hold their connections (the limits are far away),
// other clients are answered at once.
TEST(HttpServer, SlowClientsDoNotHoldUpOthers) {
  // Limits no run of this test reaches, however slowly the answers come.
  web::ConnectionLimits far;
  far.idle = far.header_time = far.body_time = std::chrono::hours(1);
  LiveServer server(echo_router(), "127.0.0.1", far);
  auto slow = open_slow_clients(server.port());
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(curl({server.url("/healthz")}).body, "ok");
    EXPECT_EQ(curl({"--data-binary", "hello", server.url("/echo")}).body, "hello");
  }
  for (auto& client : slow) EXPECT_FALSE(client->closed_within(std::chrono::milliseconds(0)));
}

// Clients that send nothing, send their head a byte at a time, or never
// finish their body are closed once their limit runs out, without an
// answer. The limits are short here only to keep the test fast.
TEST(HttpServer, SlowClientsAreCutOff) {
  web::ConnectionLimits limits;
  limits.idle = std::chrono::milliseconds(500);
  limits.header_time = std::chrono::milliseconds(500);
  limits.body_time = std::chrono::milliseconds(500);
  LiveServer server(echo_router(), "127.0.0.1", limits);
  auto slow = open_slow_clients(server.port());

  // The trickling ones keep sending until closed; the bound only guards a
  // server that never closes.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  size_t index = 0;
  for (const auto& c : slow_cases()) {
    for (int i = 0; i < 8; ++i, ++index) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(i));
      SlowClient& client = *slow[index];
      bool closed = false;
      while (!closed && std::chrono::steady_clock::now() < guard) {
        if (c.trickle && !client.send("a")) {
          closed = true;
          break;
        }
        closed = client.closed_within(std::chrono::milliseconds(c.trickle ? 5 : 100));
      }
      EXPECT_TRUE(closed) << "still open";
      if (std::string(c.name) == "idle after an answer") {
        EXPECT_NE(client.received.find("\r\n\r\nok"), std::string::npos) << client.received;
      } else {
        EXPECT_EQ(client.received, "");
      }
    }
  }
}

// A head over the limit (one long field, many fields or a long target) is
// answered 431 and the connection closed; one just under it is served.
TEST(HttpServer, OversizedHeadersAreRefused) {
  LiveServer server(echo_router());
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "X-Field-" + std::to_string(i) + ": value-value-value\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"one long field", "GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n",
       431},
      {"many fields", "GET /healthz HTTP/1.1\r\nHost: localhost\r\n" + many + "\r\n", 431},
      {"long target", "GET /healthz?" + std::string(70 * 1024, 'q') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 431},
      {"just under the limit",
       "GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(60 * 1024, 'a') + "\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.request);
    auto reply = client.read_response();
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 431) {
      EXPECT_EQ(reply.body, "Request Header Fields Too Large");
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
}

// Only "chunked", alone, is read as a transfer coding (any case, white
// space around it): any other coding is answered 501, a chunk-size line
// that does not parse 400, and the connection closes; a chunked body read
// whole leaves the connection serving.
TEST(HttpServer, TransferCodingsOtherThanChunkedAloneAreRefused) {
  LiveServer server(echo_router());
  const std::string hello = "5\r\nhello\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string fields;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", hello, 501},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", hello, 501},
      {"identity", "Transfer-Encoding: identity\r\n", hello, 501},
      {"gzip and chunked in two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", hello, 501},
      {"a chunk size that is no number", "Transfer-Encoding: chunked\r\n", "zz\r\nhello\r\n0\r\n\r\n", 400},
      {"a chunk size past 64 bits", "Transfer-Encoding: chunked\r\n", "1ffffffffffffffff\r\nhello\r\n0\r\n\r\n",
       400},
      {"Chunked amid white space", "Transfer-Encoding: \t Chunked \r\n", hello, 200},
      {"chunked", "Transfer-Encoding: chunked\r\n", hello, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send("POST /echo HTTP/1.1\r\nHost: localhost\r\n" + c.fields + "\r\n" + c.body);
    auto reply = client.read_response();
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply.body, "hello");
      client.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_EQ(client.read_response().body, "ok");
    } else {
      EXPECT_EQ(reply.header("connection"), "close");
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
}

namespace {

// Requests to /hold wait until the test lets them all go; `entered` counts
// the ones waiting.
struct HeldRequests {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  async::CancellationToken released;

  bool wait_entered(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return entered >= n; });
  }
};

async::Task<web::Response> hold(std::shared_ptr<HeldRequests> held, web::Request) {
  {
    std::lock_guard lk(held->mu);
    ++held->entered;
    held->cv.notify_all();
  }
  co_await held->released.wait();
  co_return web::Response::text(200, "released");
}

// True once the server has closed the client's connection; the bound only
// guards a server that never does.
bool closed_by_server(SlowClient& client) {
  return test_timing::wait_until([&] { return client.closed_within(std::chrono::milliseconds(100)); });
}

}  // namespace

// At the cap a new connection takes the place of the one idle the longest;
// when every connection is at work, new ones are closed at once without an
// answer. The server goes on answering throughout.
TEST(HttpServer, AtTheConnectionCapTheLongestIdleMakesRoomOrNewOnesAreRefused) {
  auto held = std::make_shared<HeldRequests>();
  web::Router router = echo_router();
  router.route("/hold", web::MethodRouter().get([held](web::Request r) { return hold(held, std::move(r)); }));
  web::ConnectionLimits limits;
  limits.max_connections = 4;
  LiveServer server(std::move(router), "127.0.0.1", limits);
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n";

  // Four connections, idle after one answer each, oldest first: each is
  // known to wait for its next request before the next one connects.
  std::vector<std::unique_ptr<SlowClient>> idle;
  for (size_t i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<SlowClient>(server.port()));
    ASSERT_TRUE(idle.back()->send(health));
    while (idle.back()->received.find("\r\n\r\nok") == std::string::npos) {
      ASSERT_FALSE(idle.back()->closed_within(std::chrono::seconds(10))) << idle.back()->received;
    }
    ASSERT_TRUE(test_timing::wait_until([&] { return server.server().idle_connections() > i; }));
    ASSERT_EQ(server.server().idle_connections(), i + 1);
  }
  // A fifth is answered; the oldest idle one was closed for it.
  RawClient fifth(server.port());
  fifth.send(health);
  EXPECT_EQ(fifth.read_response().body, "ok");
  EXPECT_TRUE(closed_by_server(*idle[0]));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(idle[i]->closed_within(std::chrono::milliseconds(0))) << i;

  // All four at work: a new connection is closed without an answer.
  const std::string hold_request = "GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n";
  fifth.send(hold_request);
  for (int i = 1; i < 4; ++i) ASSERT_TRUE(idle[i]->send(hold_request));
  ASSERT_TRUE(held->wait_entered(4));
  SlowClient refused(server.port());
  ASSERT_TRUE(refused.connected());
  EXPECT_TRUE(closed_by_server(refused));
  EXPECT_EQ(refused.received, "");

  // Their requests are answered and the connections go on serving.
  held->released.cancel();
  EXPECT_EQ(fifth.read_response().body, "released");
  fifth.send(health);
  EXPECT_EQ(fifth.read_response().body, "ok");
}

namespace {

// Holds the head of every request to a route it guards until the request's
// connection goes away: a check that takes its time (as a throttled login).
async::Task<web::Response> hold_head(std::shared_ptr<HeldRequests> held, web::Request request, web::Handler next) {
  if (request.body_withheld) co_await held->released.wait();
  co_return co_await next(std::move(request));
}

// Sends the rest of the client's request; true once its "200 OK" answer
// came, false when the server closed the connection without one.
bool answered_after(SlowClient& client, const std::string& rest) {
  if (!client.send(rest)) return false;
  const auto done = [&] { return client.received.find("HTTP/1.1 200 OK\r\n") != std::string::npos; };
  return test_timing::wait_until([&] { return client.closed_within(std::chrono::milliseconds(100)) || done(); }) &&
         done();
}

}  // namespace

// Connections that never finish their request hold no place for good: at
// the cap the one that has been at its request the longest makes room for
// a new connection, whether it sends its head, its body, or waits for its
// head to be checked. The limits are far away: only the cap acts.
TEST(HttpServer, AtTheConnectionCapTheLongestUnfinishedRequestMakesRoom) {
  struct Case {
    const char* name;
    std::string opening;
    std::string rest;  // what completes the request
  };
  const Case cases[] = {
      {"head unfinished", "GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Slow: ", "1\r\n\r\n"},
      {"body unfinished", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n0123456789",
       std::string(90, 'b')},
      {"head held by its check", "POST /held HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n",
       std::string(100, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<HeldRequests>();
    web::Router router = echo_router();
    router.route("/held", web::MethodRouter().post(say_ok));
    router.route_layer([held](web::Request r, web::Handler next) { return hold_head(held, std::move(r), next); });
    router.check_before_body();
    web::ConnectionLimits limits;
    limits.idle = limits.header_time = limits.body_time = std::chrono::hours(1);
    limits.max_connections = 4;
    LiveServer server(std::move(router), "127.0.0.1", limits);

    // Four connections at their requests, oldest first: each is known to
    // have begun before the next one connects.
    std::vector<std::unique_ptr<SlowClient>> slow;
    for (size_t i = 0; i < 4; ++i) {
      slow.push_back(std::make_unique<SlowClient>(server.port()));
      ASSERT_TRUE(slow.back()->send(c.opening));
      ASSERT_TRUE(test_timing::wait_until([&] { return server.server().reading_connections() > i; }));
    }
    // Each new client is answered (and stays, idle); the oldest unfinished
    // request goes for it.
    std::vector<std::unique_ptr<RawClient>> fresh;
    for (size_t i = 0; i < 2; ++i) {
      fresh.push_back(std::make_unique<RawClient>(server.port()));
      fresh.back()->send("GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n");
      EXPECT_EQ(fresh.back()->read_response().body, "ok");
      EXPECT_TRUE(closed_by_server(*slow[i])) << i;
      EXPECT_EQ(slow[i]->received, "");
    }
    // The younger ones were kept throughout: they finish their requests and
    // are answered.
    held->released.cancel();
    for (size_t j = 2; j < 4; ++j) EXPECT_TRUE(answered_after(*slow[j], c.rest)) << j << ": " << slow[j]->received;
  }
}

TEST(HttpServer, DefaultConnectionCapKeepsDescriptorsInReserve) {
  struct Case {
    uint64_t open_files;
    size_t cap;
  };
  const Case cases[] = {
      {1024, 768},                  // 256 kept
      {256, 128},                   // half kept
      {100, 50},                    // half kept
      {65536, 49152},               // a quarter kept
      {uint64_t{1} << 40, 786432},  // counted as 2^20
      {1, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(web::default_connection_cap(c.open_files), c.cap) << c.open_files;
}

TEST(HttpServer, TheDescriptorLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 64) GTEST_SKIP() << "no finite hard limit to reach";
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max / 2;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(web::raise_descriptor_limit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
}
