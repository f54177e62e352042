#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "growing_window.h"
#include "http/client.h"
#include "http/coro.h"
#include "http/fixture_server.h"
#include "http/tls_server.h"

using namespace kestrune;
using http::Client;
using http::HttpError;
using http::Request;
using http::Response;
using http::Task;
using fixture::FixtureServer;
using fixture::run_coro;
using fixture::ScriptedResponse;
namespace asio = boost::asio;

namespace {

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

bool is_aborted(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    return se.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  void set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheResponse) {
  FixtureServer server;
  auto reply = ScriptedResponse::text(201, "{\"ok\":true}");
  reply.headers.emplace_back("X-Trace", "t-1");
  server.enqueue(reply);
  server.enqueue(ScriptedResponse::text(404, "missing", "text/plain"));
  Client client;

  auto [status, text, trace, body] = run_coro([&]() -> Task<std::tuple<int, std::string, std::string, std::string>> {
    Request r;
    r.method = "POST";
    r.url = server.url("/v1/things?q=1");
    r.headers = {{"content-type", "application/json"}, {"x-empty", ""}, {"authorization", "Bearer k", true}};
    r.body = "{\"a\":1}";
    auto resp = co_await client.send(std::move(r));
    auto body = co_await resp.read_to_string();
    co_return std::make_tuple(int(resp.status()), resp.status_text(), resp.header("x-trace").value_or(""), body);
  }());
  EXPECT_EQ(status, 201);
  EXPECT_EQ(text, "201 Created");
  EXPECT_EQ(trace, "t-1");
  EXPECT_EQ(body, "{\"ok\":true}");

  auto rec = server.wait_request(0);
  EXPECT_EQ(rec.method, "POST");
  EXPECT_EQ(rec.target, "/v1/things?q=1");
  EXPECT_EQ(rec.body, "{\"a\":1}");
  EXPECT_EQ(rec.header("content-type"), "application/json");
  EXPECT_EQ(rec.header("x-empty"), "");
  EXPECT_EQ(rec.header("authorization"), "Bearer k");
  EXPECT_EQ(rec.header("expect"), std::nullopt);

  // A body without a content type gets none made up; a failing status is a
  // response, not an error.
  auto [status2, body2] = run_coro([&]() -> Task<std::pair<int, std::string>> {
    Request r;
    r.method = "PUT";
    r.url = server.url("/raw");
    r.body = "plain";
    auto resp = co_await client.send(std::move(r));
    co_return std::make_pair(int(resp.status()), co_await resp.read_to_string());
  }());
  EXPECT_EQ(status2, 404);
  EXPECT_EQ(body2, "missing");
  auto rec2 = server.wait_request(1);
  EXPECT_EQ(rec2.method, "PUT");
  EXPECT_EQ(rec2.body, "plain");
  EXPECT_EQ(rec2.header("content-type"), std::nullopt);
}

TEST(HttpClient, DeliversBodyPiecesAsTheyArrive) {
  FixtureServer server;
  auto reply = ScriptedResponse::event_stream("one");
  reply.parts.push_back("two");
  reply.gates = {1};  // "two" goes out only after release()
  server.enqueue(reply);
  Client client;
  auto pieces = run_coro([&]() -> Task<std::vector<std::string>> {
    auto resp = co_await client.send(get(server.url("/s")));
    std::vector<std::string> seen;
    // The first piece is readable while the server still holds the second.
    seen.push_back((co_await resp.next_chunk()).value_or("<end>"));
    server.release();
    while (auto c = co_await resp.next_chunk()) seen.push_back(*c);
    co_return seen;
  }());
  EXPECT_EQ(pieces, (std::vector<std::string>{"one", "two"}));
}

TEST(HttpClient, CancellingAPendingReadAbortsTheTransfer) {
  FixtureServer server;
  auto reply = ScriptedResponse::event_stream("first");
  reply.hold_open = true;
  server.enqueue(reply);
  Client client;
  auto resp = run_coro(client.send(get(server.url("/hold"))));
  EXPECT_EQ(run_coro(resp.next_chunk()), "first");

  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool completed = false;
  asio::co_spawn(io, resp.next_chunk(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<std::string>) {
                   failure = e;
                   completed = true;
                 }));
  io.poll();  // the read is now waiting for more body
  ASSERT_FALSE(completed);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(completed);
  EXPECT_TRUE(is_aborted(failure));
  EXPECT_TRUE(server.wait_client_closed(0));
  // Later reads report the abort too.
  EXPECT_THROW(run_coro(resp.next_chunk()), boost::system::system_error);
}

TEST(HttpClient, CancellingSendWhileWaitingForTheHeadAbortsTheTransfer) {
  FixtureServer server;
  ScriptedResponse silent;
  silent.silent = true;
  server.enqueue(silent);
  Client client;
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::exception_ptr failure;
  bool completed = false;
  auto send = [&]() -> Task<void> { co_await client.send(get(server.url("/silent"))); };
  asio::co_spawn(io, send(),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                   failure = e;
                   completed = true;
                 }));
  io.poll();  // the request is out; send waits for the head
  server.wait_request(0);
  ASSERT_FALSE(completed);
  cancel.emit(asio::cancellation_type::terminal);
  io.run();
  ASSERT_TRUE(completed);
  EXPECT_TRUE(is_aborted(failure));
  EXPECT_TRUE(server.wait_client_closed(0));
}

TEST(HttpClient, DroppingAnUnfinishedResponseClosesTheConnection) {
  FixtureServer server;
  auto reply = ScriptedResponse::event_stream("data: x\n\n");
  reply.hold_open = true;
  server.enqueue(reply);
  Client client;
  {
    auto resp = run_coro(client.send(get(server.url("/hold"))));
    EXPECT_EQ(run_coro(resp.next_chunk()), "data: x\n\n");
  }
  EXPECT_TRUE(server.wait_client_closed(0));
}

TEST(HttpClient, TimeOutsEndTheExchange) {
  FixtureServer server;
  ScriptedResponse silent;
  silent.silent = true;
  server.enqueue(silent);
  http::ClientOptions options;
  options.timeout = std::chrono::milliseconds(200);
  Client client(options);
  try {
    run_coro(client.send(get(server.url("/slow"))));
    FAIL() << "no time-out";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Request);
    EXPECT_TRUE(e.is_timeout());
    EXPECT_TRUE(std::string(e.what()).starts_with(
        fmt::format("error sending request for url (http://127.0.0.1:{}/slow): ", server.port())))
        << e.what();
  }

  // A body that stalls after its first part. The head and that part arrive
  // within the bound, unless a loaded machine delays them past it: then the
  // exchange is made again under a longer bound.
  struct StalledBody {
    std::optional<std::string> first;
    std::optional<HttpError::Kind> end_kind;  // of the read after the first part
    bool end_timed_out = false;
    std::string end_text;
  };
  auto stalled = test_timing::in_growing_window(std::chrono::milliseconds(200), [&](std::chrono::milliseconds bound) {
    auto reply = ScriptedResponse::event_stream("part");
    reply.hold_open = true;
    server.enqueue(reply);
    http::ClientOptions bounded;
    bounded.timeout = bound;
    Client c(bounded);
    StalledBody body;
    try {
      auto resp = run_coro(c.send(get(server.url("/stalled"))));
      body.first = run_coro(resp.next_chunk());
      try {
        run_coro(resp.next_chunk());
      } catch (const HttpError& e) {
        body.end_kind = e.kind();
        body.end_timed_out = e.is_timeout();
        body.end_text = e.what();
      }
    } catch (const HttpError& e) {
      if (!e.is_timeout()) throw;
      return std::optional<StalledBody>();  // the bound ran out before the first part
    }
    return std::optional(body);
  });
  ASSERT_TRUE(stalled) << "the first part never came within the bound";
  EXPECT_EQ(stalled->first, "part");
  ASSERT_TRUE(stalled->end_kind) << "no time-out";
  EXPECT_EQ(*stalled->end_kind, HttpError::Kind::Body);
  EXPECT_TRUE(stalled->end_timed_out);
  EXPECT_TRUE(stalled->end_text.starts_with("error reading response body for url (")) << stalled->end_text;
}

// Silence: the peer sends nothing for the idle time-out, before the head or
// within the body. Time during which the reader holds the transfer back (a
// paused transfer) is not silence.
TEST(HttpClient, SilenceEndsTheExchangeUnlessTheReaderHoldsItBack) {
  FixtureServer server;
  ScriptedResponse silent;
  silent.silent = true;
  server.enqueue(silent);
  auto stalled = ScriptedResponse::event_stream("part");
  stalled.hold_open = true;
  server.enqueue(stalled);
  ScriptedResponse big;
  for (int i = 0; i < 64; ++i) big.parts.push_back(std::string(64 * 1024, static_cast<char>('a' + i % 26)));
  server.enqueue(big);

  http::ClientOptions options;
  options.idle_timeout = std::chrono::milliseconds(300);
  Client client(options);
  try {
    run_coro(client.send(get(server.url("/silent"))));
    FAIL() << "no stall";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Request);
    EXPECT_TRUE(e.is_stalled());
    EXPECT_TRUE(e.is_timeout());
    EXPECT_EQ(std::string(e.what()),
              fmt::format("error sending request for url (http://127.0.0.1:{}/silent): no data received for 300 ms",
                          server.port()));
  }

  // The request's own bound wins over the client's.
  Request one_second = get(server.url("/stalled"));
  one_second.idle_timeout = std::chrono::seconds(1);
  auto resp = run_coro(client.send(one_second));
  EXPECT_EQ(run_coro(resp.next_chunk()), "part");
  try {
    run_coro(resp.next_chunk());
    FAIL() << "no stall";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Body);
    EXPECT_TRUE(e.is_stalled());
    EXPECT_EQ(e.detail(), "no data received for 1 s");
  }

  // 4 MiB against a reader that waits well past the bound after the first
  // piece: the transfer pauses, and a paused transfer is not silent.
  Request held = get(server.url("/big"));
  held.idle_timeout = std::chrono::seconds(1);
  auto got = run_coro([&]() -> Task<std::string> {
    auto r = co_await client.send(held);
    auto first = co_await r.next_chunk();
    std::string body = first.value_or(std::string());
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    body += co_await r.read_to_string();
    co_return body;
  }());
  EXPECT_EQ(got.size(), 64u * 64 * 1024);
}

TEST(HttpClient, ConnectionFailureIsARequestError) {
  auto port = fixture::unused_port();
  Client client;
  try {
    run_coro(client.send(get(fmt::format("http://user:secret@127.0.0.1:{}/x?key=secret", port))));
    FAIL() << "connected to nothing";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Request);
    EXPECT_FALSE(e.is_timeout());
    std::string text = e.what();
    EXPECT_TRUE(text.starts_with(fmt::format("error sending request for url (http://127.0.0.1:{}/x): ", port)))
        << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST(HttpClient, RefusesRequestsItMustNotSend) {
  FixtureServer server;
  struct Case {
    const char* name;
    std::string url;
    std::vector<http::Header> headers;
    std::string method = "GET";
    std::string expected;
  };
  std::string base = server.url();
  std::vector<Case> cases = {
      {"empty URL", "", {}, "GET", "builder error: invalid URL: "},
      {"relative URL", "/chat/completions", {}, "GET", "builder error: invalid URL: "},
      {"file scheme", "file:///etc/passwd", {}, "GET", "builder error for url (file:///etc/passwd): URL scheme is not allowed"},
      {"ftp scheme", "ftp://127.0.0.1/x", {}, "GET", "builder error for url (ftp://127.0.0.1/x): URL scheme is not allowed"},
      {"blank in URL", base + "/a b", {}, "GET", "builder error: invalid URL: it holds a blank or a control character"},
      {"CRLF in URL", base + "/a\r\nX-Injected: 1", {}, "GET", "builder error: invalid URL: it holds a blank or a control character"},
      {"CR LF in header value", base + "/x", {{"x-a", "v\r\nx-injected: 1"}}, "GET",
       "builder error for url (" + base + "/x): invalid header value for \"x-a\""},
      {"LF in header value", base + "/x", {{"x-a", "v\nw"}}, "GET", "builder error for url (" + base + "/x): invalid header value for \"x-a\""},
      {"CR in header value", base + "/x", {{"x-a", "v\rw"}}, "GET", "builder error for url (" + base + "/x): invalid header value for \"x-a\""},
      {"control byte in a secret", base + "/x", {{"authorization", "Bearer a\x01", true}}, "GET",
       "builder error for url (" + base + "/x): invalid header value for \"authorization\""},
      {"DEL in header value", base + "/x", {{"x-a", "a\x7f"}}, "GET", "builder error for url (" + base + "/x): invalid header value for \"x-a\""},
      {"blank in header name", base + "/x", {{"x a", "v"}}, "GET", "builder error for url (" + base + "/x): invalid header name \"x a\""},
      {"colon in header name", base + "/x", {{"x:a", "v"}}, "GET", "builder error for url (" + base + "/x): invalid header name \"x:a\""},
      {"bad method", base + "/x", {}, "GE T", "builder error: invalid HTTP method"},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    r.url = c.url;
    r.headers = c.headers;
    try {
      run_coro(client.send(std::move(r)));
      ADD_FAILURE() << "sent";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), HttpError::Kind::Builder);
      EXPECT_TRUE(std::string(e.what()).starts_with(c.expected)) << e.what();
    }
  }
  // Tabs are allowed in header values.
  server.enqueue(ScriptedResponse::text(200, "ok"));
  Request r = get(server.url("/tab"));
  r.headers = {{"x-tab", "a\tb"}};
  EXPECT_EQ(run_coro([&]() -> Task<std::string> {
              auto resp = co_await client.send(std::move(r));
              co_return co_await resp.read_to_string();
            }()),
            "ok");
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("x-tab"), "a\tb");
}

TEST(HttpClient, FollowsRedirectsUnlessTheRequestCarriesASecret) {
  FixtureServer server;
  auto redirect = [&] {
    auto r = ScriptedResponse::text(302, "moved", "text/plain");
    r.headers.emplace_back("location", "/b");
    return r;
  };
  server.enqueue(redirect());
  server.enqueue(ScriptedResponse::text(200, "final", "text/plain"));
  server.enqueue(redirect());
  Client client;
  auto fetch = [&](Request r) {
    return run_coro([&]() -> Task<std::pair<int, std::string>> {
      auto resp = co_await client.send(std::move(r));
      co_return std::make_pair(int(resp.status()), co_await resp.read_to_string());
    }());
  };
  EXPECT_EQ(fetch(get(server.url("/a"))), std::make_pair(200, std::string("final")));
  Request with_key = get(server.url("/a"));
  with_key.headers = {{"x-api-key", "k", true}};
  EXPECT_EQ(fetch(std::move(with_key)), std::make_pair(302, std::string("moved")));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/a");
  EXPECT_EQ(reqs[1].target, "/b");
  EXPECT_EQ(reqs[2].target, "/a");
}

TEST(HttpClient, UsesTheProxyFromTheEnvironment) {
  FixtureServer proxy;
  proxy.enqueue(ScriptedResponse::text(200, "via proxy", "text/plain"));
  ScopedEnv env;
  env.set("http_proxy", proxy.url().c_str());
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  Client client;
  auto body = run_coro([&]() -> Task<std::string> {
    auto resp = co_await client.send(get("http://upstream.invalid/p?x=1"));
    co_return co_await resp.read_to_string();
  }());
  EXPECT_EQ(body, "via proxy");
  EXPECT_EQ(proxy.wait_request(0).target, "http://upstream.invalid/p?x=1");
}

TEST(HttpClient, LargeBodiesArriveWholeEvenWhenTheReaderLags) {
  FixtureServer server;
  ScriptedResponse big;
  std::string expected;
  for (int i = 0; i < 256; ++i) {
    std::string part(64 * 1024, static_cast<char>('a' + i % 26));
    part[0] = static_cast<char>(i);
    expected += part;
    big.parts.push_back(std::move(part));
  }
  server.enqueue(big);
  Client client;
  auto got = run_coro([&]() -> Task<std::string> {
    auto resp = co_await client.send(get(server.url("/big")));
    co_return co_await resp.read_to_string();
  }());
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
}

TEST(HttpClient, VerifiesTheServersCertificate) {
  fixture::SelfSignedTlsServer tls;
  Client client;
  try {
    run_coro(client.send(get(tls.url("/secret"))));
    FAIL() << "an untrusted certificate was accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Request);
    EXPECT_NE(e.detail().find("certificate"), std::string::npos) << e.what();
  }
  EXPECT_GE(tls.handshakes_attempted(), 1);
  EXPECT_EQ(tls.handshakes_completed(), 0);
}
