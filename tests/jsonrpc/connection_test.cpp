/*
 * Tests a JSON-RPC Connection by giving it one end of an in-process transport pair and driving the
 * other end by hand through Wire, so each test checks the exact text that crosses the wire.
 * Outgoing calls are spawned as separate tasks through ask. The test then reads those requests off
 * the wire, writes answers and joins the tasks. Incoming requests go to the RequestHandler passed
 * at construction; GatedHandler lets one request stall while others finish. Later tests cover
 * closing from either side, abandoned requests and two Connections serving each other.
 */
#include "jsonrpc/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "async/oneshot.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"

namespace kestrune::jsonrpc {
namespace {

using types::Json;
using types::parse_json;

// The far side as raw messages, so tests see exactly what goes over the wire.
struct Wire {
  std::unique_ptr<MessageTransport> t;
  // Reads one framed message and parses it. An empty optional from the transport means the stream
  // ended, and it is thrown as an error so a test that expects a reply fails instead of carrying
  // on.
  asio::awaitable<Json> next() {
    auto text = co_await t->read_message();
    if (!text) throw std::runtime_error("stream ended");
    co_return parse_json(*text);
  }
  // Not a coroutine: g++ 12 cannot copy a string literal into a coroutine's
  // parameter inside a co_await expression.
  asio::awaitable<void> send(std::string_view text) { return t->write_message(std::string(text)); }
};

class ConnectionTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.worker_threads = 3, .blocking_threads = 1}};

  template <typename F>
  void run(F body) {
    // Gives the body the runtime's executor and runs the coroutine it returns to completion; the
    // body spawns its own tasks on that same executor.
    rt.run(body(rt.executor()));
  }
};

// The parameters are taken by value so they live in the coroutine frame while the spawned task
// waits. Only the Connection pointer must stay valid until the task ends, so each test joins or
// cancels its calls while conn is still in scope.
asio::awaitable<Json> ask(Connection* c, std::string method, std::optional<Json> params) {
  co_return co_await c->request(std::move(method), std::move(params));
}

// Three calls are in flight at once. They are answered in reverse id order, and call i must still
// get {"got":{"n":i}}, so answers must be matched to requests by id and not by arrival order.
TEST_F(ConnectionTest, AnswersReachTheirRequestsWhateverTheOrder) {
  run([](async::Executor ex) -> asio::awaitable<void> {
    auto [mine, theirs] = in_process_transport_pair();
    Connection conn(ex, std::move(mine), nullptr);
    Wire wire{std::move(theirs)};

    std::vector<async::JoinHandle<Json>> calls;
    for (int i = 0; i < 3; ++i) {
      calls.push_back(async::spawn_task(ex, ask(&conn, "echo", Json{{"n", i}})));
    }
    // Keyed by id: if two requests shared an id the map would end up with fewer than three entries
    // and the size check would fail.
    std::map<std::int64_t, Json> seen;
    for (int i = 0; i < 3; ++i) {
      Json m = co_await wire.next();
      EXPECT_EQ(m["jsonrpc"], "2.0");
      EXPECT_EQ(m["method"], "echo");
      seen[m["id"].get<std::int64_t>()] = m["params"];
    }
    EXPECT_EQ(seen.size(), 3u);
    // Answer in reverse order of the ids.
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      // Wraps the request's own params under "got". For example, a request with id 2 and params
      // {"n":1} gets {"jsonrpc":"2.0","id":2,"result":{"got":{"n":1}}}.
      co_await wire.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(it->first) + R"(,"result":{"got":)" +
                         types::to_json_text(it->second) + "}}");
    }
    for (int i = 0; i < 3; ++i) {
      Json r = co_await calls[i].join();
      EXPECT_EQ(r, (Json{{"got", {{"n", i}}}}));
    }
  });
}

// The connection turns each error answer into an RpcError. When "error" is not an object, or its
// code and message have the wrong types, it falls back to kInternalError with "malformed error
// object" and no data.
TEST_F(ConnectionTest, ErrorAnswersAndTheirShapes) {
  struct Case {
    const char* answer;  // the part after the id
    int code;
    const char* message;
    std::optional<Json> data;
  };
  const Case cases[] = {
      {R"("error":{"code":-32000,"message":"boom","data":{"why":1}})", -32000, "boom", Json{{"why", 1}}},
      {R"("error":{"code":-32601,"message":"Method not found"})", -32601, "Method not found", std::nullopt},
      {R"("error":"not an object")", kInternalError, "malformed error object", std::nullopt},
      {R"("error":{"code":"x","message":7})", kInternalError, "malformed error object", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // Each case gets its own run. The Case is passed as a coroutine parameter rather than
    // captured, because a lambda coroutine's captures stay in the temporary lambda object and are
    // not kept in its frame.
    rt.run([](async::Executor ex, const Case* c) -> asio::awaitable<void> {
      auto [mine, theirs] = in_process_transport_pair();
      Connection conn(ex, std::move(mine), nullptr);
      Wire wire{std::move(theirs)};
      auto call = async::spawn_task(ex, ask(&conn, "m", std::nullopt));
      Json m = co_await wire.next();
      // Echoes whatever id the request carried, serialized back to JSON, so the test never depends
      // on how ids are chosen.
      co_await wire.send(R"({"jsonrpc":"2.0","id":)" + types::to_json_text(m["id"]) + "," + c->answer + "}");
      try {
        co_await call.join();
        ADD_FAILURE() << "no error";
      } catch (const RpcError& e) {
        EXPECT_EQ(e.code(), c->code);
        EXPECT_EQ(e.message(), c->message);
        EXPECT_EQ(e.data(), c->data);
        // For example, code -32000 with message "boom" gives "JSON-RPC error -32000: boom".
        EXPECT_EQ(std::string(e.what()), "JSON-RPC error " + std::to_string(c->code) + ": " + c->message);
      }
    }(rt.executor(), &c));
  }
}

// A request without params must leave the "params" key out entirely. A null result is a normal
// answer and not an error. The reply uses id 0, so the first request on a fresh connection is
// expected to carry id 0.
TEST_F(ConnectionTest, RequestsWithoutParamsAndNullResults) {
  run([](async::Executor ex) -> asio::awaitable<void> {
    auto [mine, theirs] = in_process_transport_pair();
    Connection conn(ex, std::move(mine), nullptr);
    Wire wire{std::move(theirs)};
    auto call = async::spawn_task(ex, ask(&conn, "bare", std::nullopt));
    Json m = co_await wire.next();
    EXPECT_FALSE(m.contains("params"));
    co_await wire.send(R"({"jsonrpc":"2.0","id":0,"result":null})");
    EXPECT_TRUE((co_await call.join()).is_null());

    std::string note = "note";
    Json one = Json::array({1});
    co_await conn.notify(note, one);
    Json n = co_await wire.next();
    // Exact equality means the notification must have no "id" field at all.
    EXPECT_EQ(n, parse_json(R"({"jsonrpc":"2.0","method":"note","params":[1]})"));
  });
}

TEST_F(ConnectionTest, TheBasicHandlerAnswersPingAndRefusesTheRest) {
  run([](async::Executor ex) -> asio::awaitable<void> {
    auto [mine, theirs] = in_process_transport_pair();
    Connection conn(ex, std::move(mine), std::make_shared<BasicHandler>());
    Wire wire{std::move(theirs)};
    // Ids come back exactly as the peer sent them.
    co_await wire.send(R"({"jsonrpc":"2.0","id":"abc","method":"ping"})");
    // The handler result {} comes back under the string id "abc" unchanged.
    EXPECT_EQ(co_await wire.next(), parse_json(R"({"jsonrpc":"2.0","id":"abc","result":{}})"));
    co_await wire.send(R"({"jsonrpc":"2.0","id":7,"method":"roots/list","params":{}})");
    EXPECT_EQ(co_await wire.next(),
              parse_json(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"));
    // Notifications, unreadable lines and stray answers get no reply; batches
    // and objects that are neither requests nor answers do.
    co_await wire.send(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
    co_await wire.send("this is not JSON");
    co_await wire.send(R"({"jsonrpc":"2.0","id":99,"result":{}})");
    // After three inputs that get no reply, the next message read must be the reply to this batch.
    // That shows the notification, the bad line and the stray answer each wrote nothing.
    co_await wire.send(R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])");
    EXPECT_EQ(co_await wire.next(),
              parse_json(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batches are not supported"}})"));
    // An object with an id but neither a method nor a result or error is answered with Invalid
    // Request under that same id.
    co_await wire.send(R"({"jsonrpc":"2.0","id":5})");
    EXPECT_EQ(co_await wire.next(),
              parse_json(R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request"}})"));
    // A final ping shows the connection still serves requests after all the bad input above.
    co_await wire.send(R"({"jsonrpc":"2.0","id":8,"method":"ping"})");
    EXPECT_EQ(co_await wire.next(), parse_json(R"({"jsonrpc":"2.0","id":8,"result":{}})"));
  });
}

// Holds "slow" until released; fails "broken" with a plain exception.
class GatedHandler : public RequestHandler {
 public:
  // Moved in from a oneshot before the Connection is built. "slow" waits on it, and when recv
  // yields no value the answer is -1.
  async::OneShotReceiver<int> gate;
  asio::awaitable<Json> handle_request(std::string method, Json params) override {
    if (method == "slow") {
      auto v = co_await gate.recv();
      co_return Json(v.value_or(-1));
    }
    // The test expects only -32603 "Internal error" on the wire, so the exception text must never
    // reach the peer.
    if (method == "broken") throw std::runtime_error("secret detail");
    co_return params;
  }
};

// Request 1 stays pending on the gate while requests 2 and 3 are answered. The gate is then
// released and request 1 answers with 42, so each incoming request runs on its own.
TEST_F(ConnectionTest, ASlowRequestHandlerHoldsUpNothingElse) {
  run([](async::Executor ex) -> asio::awaitable<void> {
    auto [mine, theirs] = in_process_transport_pair();
    auto gate = async::make_oneshot<int>();
    auto handler = std::make_shared<GatedHandler>();
    handler->gate = std::move(gate.receiver);
    Connection conn(ex, std::move(mine), handler);
    Wire wire{std::move(theirs)};
    co_await wire.send(R"({"jsonrpc":"2.0","id":1,"method":"slow"})");
    co_await wire.send(R"({"jsonrpc":"2.0","id":2,"method":"echo","params":[2]})");
    EXPECT_EQ(co_await wire.next(), parse_json(R"({"jsonrpc":"2.0","id":2,"result":[2]})"));
    co_await wire.send(R"({"jsonrpc":"2.0","id":3,"method":"broken"})");
    EXPECT_EQ(co_await wire.next(),
              parse_json(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32603,"message":"Internal error"}})"));
    gate.sender.send(42);
    EXPECT_EQ(co_await wire.next(), parse_json(R"({"jsonrpc":"2.0","id":1,"result":42})"));
  });
}

TEST_F(ConnectionTest, EndingTheConnectionFailsWaitingAndLaterRequests) {
  // The peer ends its stream.
  run([](async::Executor ex) -> asio::awaitable<void> {
    auto [mine, theirs] = in_process_transport_pair();
    Connection conn(ex, std::move(mine), nullptr);
    Wire wire{std::move(theirs)};
    auto call = async::spawn_task(ex, ask(&conn, "m", std::nullopt));
    (void)co_await wire.next();
    // Dropping the peer's transport ends the Connection's input stream. The pending call must then
    // fail with "connection closed", and the connection must report itself closed.
    wire.t.reset();
    try {
      co_await call.join();
      ADD_FAILURE() << "answered";
    } catch (const ConnectionError& e) {
      EXPECT_STREQ(e.what(), "connection closed");
    }
    EXPECT_TRUE(conn.is_closed());
    // Once closed, both new requests and notifications fail with ConnectionError instead of
    // writing anything.
    try {
      std::string later = "later";
      co_await conn.request(later, std::nullopt);
      ADD_FAILURE() << "answered";
    } catch (const ConnectionError& e) {
      EXPECT_STREQ(e.what(), "connection closed");
    }
    bool notify_failed = false;
    try {
      std::string later = "later";
      co_await conn.notify(later, std::nullopt);
    } catch (const ConnectionError&) {
      notify_failed = true;
    }
    EXPECT_TRUE(notify_failed);
  });
  // This side closes; the peer reads the end of the stream.
  run([](async::Executor ex) -> asio::awaitable<void> {
    auto [mine, theirs] = in_process_transport_pair();
    Connection conn(ex, std::move(mine), nullptr);
    Wire wire{std::move(theirs)};
    auto call = async::spawn_task(ex, ask(&conn, "m", std::nullopt));
    (void)co_await wire.next();
    conn.close();
    // A second close must have no further effect and must not throw.
    conn.close();
    EXPECT_THROW(co_await call.join(), ConnectionError);
    // Closing this side ends the stream the peer reads, which shows up as an empty optional.
    EXPECT_EQ(co_await wire.t->read_message(), std::nullopt);
  });
}

// A cancelled call leaves its id pending on the wire. The late answer to that id must be dropped
// and must not be handed to the next request.
TEST_F(ConnectionTest, AnAbandonedRequestDropsItsLateAnswer) {
  run([](async::Executor ex) -> asio::awaitable<void> {
    auto [mine, theirs] = in_process_transport_pair();
    Connection conn(ex, std::move(mine), nullptr);
    Wire wire{std::move(theirs)};
    async::CancellationToken token;
    auto call = async::spawn_task(ex, async::until_cancelled(token, ask(&conn, "first", std::nullopt)));
    Json first = co_await wire.next();
    token.cancel();
    // until_cancelled yields an empty optional when the token fires before the call finishes.
    EXPECT_EQ(co_await call.join(), std::nullopt);
    co_await wire.send(R"({"jsonrpc":"2.0","id":)" + types::to_json_text(first["id"]) + R"(,"result":"late"})");
    auto second = async::spawn_task(ex, ask(&conn, "second", std::nullopt));
    Json m = co_await wire.next();
    EXPECT_EQ(m["method"], "second");
    co_await wire.send(R"({"jsonrpc":"2.0","id":)" + types::to_json_text(m["id"]) + R"(,"result":"mine"})");
    Json mine_answer = "mine";
    // The second call gets "mine" and not the earlier "late", so the stray answer was discarded
    // rather than queued.
    EXPECT_EQ(co_await second.join(), mine_answer);
  });
}

TEST_F(ConnectionTest, TwoConnectionsServeEachOther) {
  run([](async::Executor ex) -> asio::awaitable<void> {
    auto [a_side, b_side] = in_process_transport_pair();
    auto handler = std::make_shared<GatedHandler>();
    Connection server(ex, std::move(b_side), handler);
    Connection client(ex, std::move(a_side), nullptr);
    std::vector<async::JoinHandle<Json>> calls;
    // Fifty concurrent echo requests go through a real server Connection. GatedHandler returns
    // each request's params, so call i must get [i].
    for (int i = 0; i < 50; ++i) calls.push_back(async::spawn_task(ex, ask(&client, "echo", Json::array({i}))));
    for (int i = 0; i < 50; ++i) {
      Json expected = Json::array({i});
      EXPECT_EQ(co_await calls[i].join(), expected);
    }
    std::string ping = "ping";
    // The client was built with no handler, yet ping is answered with {}, so a Connection without
    // a handler still answers ping.
    EXPECT_EQ(co_await server.request(ping, std::nullopt), Json::object());
  });
}

}  // namespace
}  // namespace kestrune::jsonrpc
