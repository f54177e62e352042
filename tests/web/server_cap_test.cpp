// The connection cap against clients that hold their connections without
// sending slowly: an upload that keeps sending, clients that never read
// their answers or read them a trickle at a time, and refusals waiting out
// the failed-login delay. Each fills the cap, and a fresh client must still
// be answered, the owner's own request too. And the write time: a client
// that takes nothing of an answer or a stream loses its connection, while
// one that reads keeps its stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "async/channel.h"
#include "live_server.h"
#include "types/base64.h"
#include "wait_until.h"
#include "web/auth.h"
#include "web/router.h"

using namespace kestrune;
using testing_web::LiveServer;
using testing_web::RawClient;

namespace server_cap_test {

constexpr int kSmallWindow = 4096;

// What the server is made to wait for: refusals in their failed-login
// delay (until the test ends), streams for their next chunk.
struct Waits {
  std::mutex mu;
  std::condition_variable cv;
  int delayed = 0;  // refusals waiting out their delay
  async::CancellationToken released;
  std::optional<async::Receiver<std::string>> chunks;  // the next stream's

  async::Task<void> delay(std::chrono::milliseconds) {
    {
      std::lock_guard lk(mu);
      ++delayed;
      cv.notify_all();
    }
    co_await released.wait();
  }
  bool wait_delayed(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, test_timing::kHangGuard, [&] { return delayed >= n; });
  }
};

async::Task<web::Response> say_ok(web::Request) { co_return web::Response::text(200, "ok"); }
async::Task<web::Response> echo_length(web::Request r) {
  co_return web::Response::text(200, std::to_string(r.body.size()));
}
// An answer larger than a connection holds: a client that does not read it
// never lets its write complete.
async::Task<web::Response> big_answer(web::Request) {
  co_return web::Response::text(200, std::string(testing_web::more_than_a_connection_holds(), 'b'));
}
async::Task<web::Response> owner_only(web::Request r) { co_return web::Response::text(200, "hello " + *r.authenticated_owner); }

async::Task<void> no_producer() { co_return; }

// A stream of what the test sends on the channel it made for it.
async::Task<web::Response> stream_chunks(std::shared_ptr<Waits> waits, web::Request) {
  web::Response r;
  r.headers.add("content-type", "text/event-stream");
  auto ex = co_await asio::this_coro::executor;
  std::lock_guard lk(waits->mu);
  r.stream.emplace(std::move(*waits->chunks), async::spawn_task(ex, no_producer()));
  waits->chunks.reset();
  co_return r;
}

std::string basic(const std::string& user_and_password) {
  return "Basic " +
         types::encode_base64(user_and_password, types::Base64Alphabet::Standard, types::Base64Padding::Canonical);
}

// What the owner downloads: several times what a connection holds.
size_t download_size() { return 3 * testing_web::more_than_a_connection_holds(); }

async::Task<web::Response> download(web::Request) {
  co_return web::Response::text(200, std::string(download_size(), 'd'));
}

// /healthz, POST /echo (answers the body's length), /big, /download, /stream,
// and /guarded behind owner authentication whose every failure waits in
// `waits` (the throttle's first failures of a window are free).
web::Router cap_router(std::shared_ptr<Waits> waits) {
  web::Router guarded;
  guarded.route("/guarded", web::MethodRouter().get(owner_only));
  guarded.route_layer(web::require_owner_auth(
      std::make_shared<web::BasicOwnerAuth>("owner", "pw"), std::make_shared<web::AuthFailureThrottle>(),
      [waits](std::chrono::milliseconds delay) { return waits->delay(delay); }));
  guarded.check_before_body();
  web::Router router;
  router.route("/healthz", web::MethodRouter().get(say_ok));
  router.route("/echo", web::MethodRouter().post(echo_length));
  router.route("/big", web::MethodRouter().get(big_answer));
  router.route("/download", web::MethodRouter().get(download));
  router.route("/stream", web::MethodRouter().get([waits](web::Request r) { return stream_chunks(waits, r); }));
  router.merge(std::move(guarded));
  return router;
}

bool listed(const web::HttpServer& server, const std::string& client) {
  for (const auto& c : server.clients_by_wait()) {
    if (c == client) return true;
  }
  return false;
}

bool listed_last(const web::HttpServer& server, const std::string& client) {
  auto clients = server.clients_by_wait();
  return !clients.empty() && clients.back() == client;
}

std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

std::string repeated(const std::string& request, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += request;
  return out;
}

enum class Attack { SlowHeads, NeverRead, Trickle, Throttled };
enum class Owner { None, Upload, Download, Stream, Authenticated };

struct CapCase {
  const char* name;
  Attack attack;
  Owner owner;
};

constexpr size_t kCap = 6;
constexpr size_t kStart = 128;
constexpr size_t kPiece = 4096;
constexpr int kRounds = 2;

// Each row fills the cap with one kind of client (after the owner's
// request began, so that by its age the owner's would go first), then a
// fresh client comes in each round and must be answered; the owner's
// request completes at the end. The time limits are far away: only the cap
// acts.
TEST(ConnectionCap, AFreshClientIsAnsweredWhateverHoldsTheCap) {
  const CapCase cases[] = {
      {"steady upload under a slow-head flood", Attack::SlowHeads, Owner::Upload},
      {"steady download under a slow-head flood", Attack::SlowHeads, Owner::Download},
      {"pipelined requests never read", Attack::NeverRead, Owner::None},
      {"trickle readers", Attack::Trickle, Owner::None},
      {"throttled unauthenticated keep-alive requests", Attack::Throttled, Owner::Authenticated},
      {"the owner's stream, read, beside clients that never read", Attack::NeverRead, Owner::Stream},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waits = std::make_shared<Waits>();
    auto [chunks_tx, chunks_rx] = async::make_channel<std::string>(4);
    waits->chunks.emplace(std::move(chunks_rx));
    web::ConnectionLimits limits;
    limits.idle = limits.header_time = limits.body_time = limits.write_time = std::chrono::hours(1);
    limits.max_connections = kCap;
    LiveServer server(cap_router(waits), "127.0.0.1", limits);
    const web::HttpServer& http = server.server();

    // The owner's request begins first.
    std::unique_ptr<RawClient> owner;
    // The upload's head and first bytes come in one piece, read at once.
    const size_t upload_size = kStart + (kRounds + 1) * kPiece;
    if (c.owner == Owner::Upload) {
      owner = std::make_unique<RawClient>(server.port());
      owner->send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(upload_size) +
                  "\r\n\r\n" + std::string(kStart, 'u'));
      ASSERT_TRUE(test_timing::wait_until([&] { return listed(http, owner->local_endpoint()); }));
    } else if (c.owner == Owner::Download) {
      owner = std::make_unique<RawClient>(server.port(), kSmallWindow);
      owner->send(get("/download"));
      ASSERT_TRUE(test_timing::wait_until([&] { return owner->pending() > 0; }));
      ASSERT_TRUE(test_timing::wait_until([&] { return listed(http, owner->local_endpoint()); }));
    } else if (c.owner == Owner::Stream) {
      owner = std::make_unique<RawClient>(server.port());
      owner->send(get("/stream"));
      ASSERT_TRUE(chunks_tx.blocking_send("first\n"));
      owner->read_until("first\n");
      // Waiting for its producer, it is at work.
      ASSERT_TRUE(test_timing::wait_until([&] { return !listed(http, owner->local_endpoint()); }));
    }

    // The cap fills up.
    const size_t count = kCap - (owner ? 1 : 0);
    std::vector<std::unique_ptr<RawClient>> attackers;
    for (size_t i = 0; i < count; ++i) {
      const bool small = c.attack == Attack::NeverRead || c.attack == Attack::Trickle;
      attackers.push_back(std::make_unique<RawClient>(server.port(), small ? kSmallWindow : 0));
      RawClient& a = *attackers.back();
      switch (c.attack) {
        case Attack::SlowHeads:
          a.send("GET /healthz HTTP/1.1\r\nHost: localhost\r\nX-Slow: ");
          ASSERT_TRUE(test_timing::wait_until([&] { return listed(http, a.local_endpoint()); }));
          break;
        case Attack::NeverRead:
        case Attack::Trickle:
          a.send(repeated(get("/big"), 2));
          break;
        case Attack::Throttled:
          a.send(repeated(get("/guarded"), 8));  // the throttle's free failures go first
          break;
      }
    }
    // Each now waits for good: in its delay, or writing an answer it will not take.
    if (c.attack == Attack::Throttled) {
      ASSERT_TRUE(waits->wait_delayed(static_cast<int>(count)));
    } else if (c.attack != Attack::SlowHeads) {
      ASSERT_TRUE(test_timing::wait_until([&] { return http.writing_connections() == count; }));
    }
    ASSERT_TRUE(test_timing::wait_until([&] {
      for (const auto& a : attackers) {
        if (!listed(http, a->local_endpoint())) return false;
      }
      return true;
    })) << "every attacker waits on its client";
    ASSERT_EQ(http.open_connections(), kCap);

    std::vector<std::unique_ptr<RawClient>> fresh;
    std::string downloaded;
    for (int round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      if (c.owner == Owner::Upload) {
        owner->send(std::string(kPiece, 'u'));
        ASSERT_TRUE(test_timing::wait_until([&] { return listed_last(http, owner->local_endpoint()); }));
      } else if (c.owner == Owner::Download) {
        // Reads on until what it took counts (the server writes again once
        // the kernel has room for a good part of what it holds).
        while (!listed_last(http, owner->local_endpoint())) {
          std::string piece = owner->read_some(64 * 1024);
          ASSERT_FALSE(piece.empty()) << "the download was cut off";
          downloaded += piece;
        }
        ASSERT_EQ(http.writing_connections(), 1u) << "its place came only with the whole answer";
      }
      if (c.attack == Attack::Trickle) {
        for (auto& a : attackers) {
          try {
            a->read_some(256);
          } catch (const std::runtime_error&) {
            // closed to make room: reset with its answers unread
          }
        }
      }
      fresh.push_back(std::make_unique<RawClient>(server.port()));
      fresh.back()->send(get("/healthz"));
      EXPECT_EQ(fresh.back()->read_response().body, "ok");
      if (c.attack == Attack::SlowHeads) {
        // It waits for its next request, behind the owner's last progress
        // (the slow heads make none, so it stays).
        ASSERT_TRUE(test_timing::wait_until([&] { return http.idle_connections() == fresh.size(); }));
      }
    }

    switch (c.owner) {
      case Owner::None:
        break;
      case Owner::Upload:
        owner->send(std::string(kPiece, 'u'));
        EXPECT_EQ(owner->read_response().body, std::to_string(upload_size));
        break;
      case Owner::Download: {
        const size_t whole = download_size();
        const auto complete = [&] {
          size_t head = downloaded.find("\r\n\r\n");
          return head != std::string::npos && downloaded.size() >= head + 4 + whole;
        };
        while (!complete()) {
          std::string piece = owner->read_some(1 << 20);
          ASSERT_FALSE(piece.empty()) << "the download was cut off";
          downloaded += piece;
        }
        EXPECT_TRUE(downloaded.starts_with("HTTP/1.1 200 OK\r\n"));
        break;
      }
      case Owner::Stream: {
        ASSERT_TRUE(chunks_tx.blocking_send("second\n"));
        chunks_tx.reset();
        EXPECT_EQ(owner->read_response().body, "first\nsecond\n");
        break;
      }
      case Owner::Authenticated: {
        RawClient request(server.port());
        request.send(get("/guarded", "Authorization: " + basic("owner:pw") + "\r\n"));
        EXPECT_EQ(request.read_response().body, "hello owner");
        break;
      }
    }
    waits->released.cancel();
  }
}

// Marks `gone` when dropped before it was told the stream ended.
struct DroppedMark {
  std::shared_ptr<std::atomic<bool>> gone;
  bool ended = false;
  ~DroppedMark() {
    if (!ended) *gone = true;
  }
};

// Sends `pieces` chunks of 64 KiB, as fast as they are taken.
async::Task<void> produce(async::Sender<std::string> tx, size_t pieces, std::shared_ptr<std::atomic<bool>> gone) {
  DroppedMark mark{std::move(gone)};
  for (size_t i = 0; i < pieces; ++i) {
    if (!co_await tx.send(std::string(64 << 10, 'p'))) co_return;
  }
  mark.ended = true;
}

async::Task<web::Response> stream_of(size_t pieces, std::shared_ptr<std::atomic<bool>> gone) {
  auto [tx, rx] = async::make_channel<std::string>(2);
  auto ex = co_await asio::this_coro::executor;
  web::Response r;
  r.stream.emplace(std::move(rx), async::spawn_task(ex, produce(std::move(tx), pieces, std::move(gone))));
  co_return r;
}

// A client that takes nothing of what the server writes loses its
// connection once `write_time` passed without progress, whether the server
// writes answers or a stream (which the server then drops); a client that
// reads keeps its stream however long its producer pauses: here, while
// both of those are cut off.
TEST(ConnectionCap, AWriteWithoutProgressForTheWriteTimeEndsTheConnection) {
  web::ConnectionLimits limits;
  limits.write_time = std::chrono::milliseconds(100);
  const size_t endless = testing_web::more_than_a_connection_holds() / (64 << 10) + 1;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto waits = std::make_shared<Waits>();
  auto [paused_tx, paused_rx] = async::make_channel<std::string>(4);
  waits->chunks.emplace(std::move(paused_rx));
  web::Router router;
  router.route("/big", web::MethodRouter().get(big_answer));
  router.route("/endless", web::MethodRouter().get([endless, gone](web::Request) { return stream_of(endless, gone); }));
  router.route("/paused", web::MethodRouter().get([waits](web::Request r) { return stream_chunks(waits, r); }));
  LiveServer server(std::move(router), "127.0.0.1", limits);
  const web::HttpServer& http = server.server();

  // The reader takes its stream's first chunk; its producer then pauses.
  RawClient reader(server.port());
  reader.send(get("/paused"));
  ASSERT_TRUE(paused_tx.blocking_send("first\n"));
  reader.read_until("first\n");

  struct Case {
    const char* name;
    std::string requests;
    size_t whole;  // the bytes of the answers, were they all taken
  };
  const Case cases[] = {
      {"answers", repeated(get("/big"), 2), 2 * testing_web::more_than_a_connection_holds()},
      {"a stream", get("/endless"), endless * (64 << 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port(), kSmallWindow);
    client.send(c.requests);
    // Once the server has written something, it is cut off without the
    // client reading a byte.
    ASSERT_TRUE(test_timing::wait_until([&] { return client.pending() > 0; }));
    ASSERT_TRUE(test_timing::wait_until([&] { return http.open_connections() == 1; })) << "still open";
    EXPECT_LT(client.read_to_end().size(), c.whole);
  }
  EXPECT_TRUE(test_timing::wait_until([&] { return gone->load(); })) << "the stream was not dropped";

  // Twice the write time has passed in the pause: the stream goes on.
  ASSERT_TRUE(paused_tx.blocking_send("second\n")) << "the paused stream was dropped";
  paused_tx.reset();
  EXPECT_EQ(reader.read_response().body, "first\nsecond\n");
}

// True when `later` waits behind `earlier` (both wait on their clients).
bool listed_after(const web::HttpServer& server, const std::string& earlier, const std::string& later) {
  auto clients = server.clients_by_wait();
  auto first = std::find(clients.begin(), clients.end(), earlier);
  return first != clients.end() && std::find(first, clients.end(), later) != clients.end();
}

// Reads `bytes` of what the server sent, in as many pieces as it takes,
// into `into`.
void read_bytes(RawClient& client, size_t bytes, std::string& into) {
  for (size_t got = 0; got < bytes;) {
    std::string piece = client.read_some(bytes - got);
    if (piece.empty()) return;
    got += piece.size();
    into += piece;
  }
}

// A clock that moves only when the test moves it.
class ManualClock {
 public:
  std::chrono::steady_clock::time_point now() const { return start_ + std::chrono::nanoseconds(elapsed_.load()); }
  void advance(std::chrono::nanoseconds by) { elapsed_ += by.count(); }

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::atomic<int64_t> elapsed_{0};
};

// The write time counts from what the client last took, not from when the
// server last handed its socket more: the kernel reports a socket writable
// again only once a good part of its send queue (megabytes) has drained.
// In each round a steady reader takes 128 KiB, which goes no way towards
// that, and waits until the server has counted it (it goes behind a client
// that came after it and takes nothing); then three quarters of the write
// time pass. Over rounds well beyond the write time it keeps its connection
// and, reading on at full speed, receives every byte; the clients that
// take nothing, and one that stops taking after the first round, are cut
// off once their write time is over. The write time passes only when the test moves the server's clock.
TEST(ConnectionCap, AClientTakingItsAnswerSlowlyButSteadilyReceivesAllOfIt) {
  auto clock = std::make_shared<ManualClock>();
  web::ConnectionLimits limits;
  limits.write_time = std::chrono::milliseconds(200);
  limits.write_clock = [clock] { return clock->now(); };
  const size_t whole = 2 * testing_web::more_than_a_connection_holds();
  web::Router router;
  router.route("/huge", web::MethodRouter().get([whole](web::Request) -> async::Task<web::Response> {
    co_return web::Response::text(200, std::string(whole, 'h'));
  }));
  LiveServer server(std::move(router), "127.0.0.1", limits);
  const web::HttpServer& http = server.server();
  // Asks for the answer and waits until the server waits on the client to
  // take it: once the first bytes came, it is no longer reading the request
  // (which is listed too), and it is listed again only when writing.
  const auto ask = [&](RawClient& client) {
    client.send(get("/huge", "Connection: close\r\n"));
    return test_timing::wait_until([&] { return client.pending() > 0 && listed(http, client.local_endpoint()); });
  };

  // Small receive windows: what a client's kernel takes in without the
  // client reading stays well below what counts at the cap.
  RawClient steady(server.port(), kSmallWindow);
  RawClient stops(server.port(), kSmallWindow);
  ASSERT_TRUE(ask(steady));
  ASSERT_TRUE(ask(stops));
  constexpr size_t kRoundBytes = 128 << 10;
  constexpr int kRounds = 6;  // 4.5 write times
  std::string received;
  std::string dropped;
  std::vector<std::unique_ptr<RawClient>> takes_nothing;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    takes_nothing.push_back(std::make_unique<RawClient>(server.port(), kSmallWindow));
    const std::string idle = takes_nothing.back()->local_endpoint();
    ASSERT_TRUE(ask(*takes_nothing.back()));
    read_bytes(steady, kRoundBytes, received);
    if (round == 0) read_bytes(stops, kRoundBytes, dropped);
    ASSERT_TRUE(test_timing::wait_until([&] {
      return listed_after(http, idle, steady.local_endpoint()) || !listed(http, steady.local_endpoint());
    }));
    ASSERT_TRUE(listed(http, steady.local_endpoint())) << "the steady reader was cut off";
    clock->advance(limits.write_time * 3 / 4);
  }

  // The steady reader at full speed: the rest of the answer, all of it.
  received += steady.read_to_end();
  const size_t body = received.find("\r\n\r\n");
  ASSERT_NE(body, std::string::npos);
  EXPECT_TRUE(received.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(received.size() - (body + 4), whole) << "the answer was cut off";

  // The others' write time is over: each is cut off.
  clock->advance(limits.write_time);
  ASSERT_TRUE(test_timing::wait_until([&] { return !listed(http, stops.local_endpoint()); }));
  EXPECT_LT(dropped.size() + stops.read_to_end().size(), whole);
  for (auto& client : takes_nothing) {
    ASSERT_TRUE(test_timing::wait_until([&] { return !listed(http, client->local_endpoint()); }));
    EXPECT_LT(client->read_to_end().size(), whole);
  }
}

}  // namespace server_cap_test
