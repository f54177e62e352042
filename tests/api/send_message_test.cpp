#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/routes.h"
#include "session_store_fixture.h"
#include "sse_frames.h"
#include "turn_fixture.h"
#include "wait_until.h"
#include "web/live_server.h"

using namespace kestrune;
using testing_web::curl;
using testing_web::LiveServer;
using testing_web::RawClient;
using testing_api::SessionStore;

namespace {

using Frame = testing_api::SseFrame;

std::vector<Frame> frames_of(const std::string& body) { return testing_api::sse_frames_of(body); }

std::vector<Frame> frames_by_reference_parser(const std::string& body) {
  return testing_api::sse_frames_by_reference_parser(body);
}

class SendMessage : public ::testing::Test {
 protected:
  SessionStore db{false};
  std::shared_ptr<testing_api::RecordingSink> sink = std::make_shared<testing_api::RecordingSink>();

  SendMessage() {
    db.add_session("s1");
    db.add_session("old", "owner", "NULL", "archived");
    db.state().hotl_audit = sink;
    use_backend(std::make_shared<llm::MockBackend>("Hello from the mock"));
  }
  void use_backend(std::shared_ptr<llm::LlmBackend> backend) {
    db.state().llm = backend;
    db.state().agent_config.backend = backend;
  }
  std::unique_ptr<LiveServer> serve(web::ConnectionLimits limits = {}) {
    testing_web::LogCapture quiet("error");
    return std::make_unique<LiveServer>(api::build_api_router(db.state()), "127.0.0.1", limits);
  }
  // Ends the reply the model began with `begun` in `session` and checks
  // that the turn, once done, stored the whole of it.
  void finish_reply_and_expect_it_stored(llm::ChatStreamWriter& writer, const std::string& begun = "first part, ",
                                         const std::string& session = "s1") {
    llm::ChatChunk rest;
    rest.delta = "and the rest";
    rest.done = true;
    rest.finish_reason = llm::FinishReason::stop();
    writer.push_blocking(rest);
    writer.close();
    wait_turn_done(session);
    const std::string stored = db.store().text(
        "SELECT json_extract(content, '$[0].text') FROM messages WHERE role = 'assistant' AND session_id = '" +
        session + "'");
    // Compared whole, without printing a long reply.
    EXPECT_TRUE(stored == begun + "and the rest") << stored.size() << " bytes stored: " << stored.substr(0, 80);
  }
  // Waits until the session's turn task has released its slot.
  void wait_turn_done(const std::string& session = "s1") {
    ASSERT_TRUE(test_timing::wait_until([&] { return !db.state().in_flight_turns->is_in_flight(session); }));
  }
  static std::vector<std::string> post(LiveServer& server, const std::string& session, const std::string& body) {
    return {"-N",
            "-H",
            "Content-Type: application/json",
            "--data-binary",
            body,
            server.url("/v1/sessions/" + session + "/messages")};
  }
};

}  // namespace

TEST_F(SendMessage, AMockTurnStreamsItsEventsAndStoresTheConversation) {
  auto server = serve();
  auto reply = curl(post(*server, "s1", R"({"content":" hi "})"));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  EXPECT_EQ(reply.header("cache-control"), "no-cache");
  EXPECT_EQ(reply.header("transfer-encoding"), "chunked");
  auto frames = frames_of(reply.body);
  ASSERT_GE(frames.size(), 2u);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].id, std::to_string(i + 1));
    EXPECT_EQ(types::parse_json(frames[i].data)["type"], frames[i].event);
    EXPECT_TRUE(frames[i].data.starts_with(R"({"type":)")) << frames[i].data;
  }
  EXPECT_EQ(frames.front(), (Frame{"text_delta", R"({"type":"text_delta","delta":"Hello from the mock"})", "1"}));
  EXPECT_EQ(frames.back().data, R"({"type":"done","stop_reason":"completed"})");
  EXPECT_EQ(reply.body.find('\r'), std::string::npos);
  EXPECT_EQ(frames_by_reference_parser(reply.body), frames);

  wait_turn_done();
  auto listed = curl({server->url("/v1/sessions/s1/messages")});
  auto messages = types::parse_json(listed.body);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0]["role"], "user");
  EXPECT_EQ(types::to_json_text(messages[0]["content"]), R"([{"type":"text","text":" hi "}])");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(types::to_json_text(messages[1]["content"]), R"([{"type":"text","text":"Hello from the mock"}])");
  auto runs = sink->entries("agent.run");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].details["mode"], "execute");
}

TEST_F(SendMessage, Refusals) {
  auto enforcer = std::make_shared<testing_api::FakeEnforcer>();
  enforcer->verdict = hotl::EnforcerVerdict::allow();
  db.state().hotl_enforcer = enforcer;
  auto server = serve();
  struct Case {
    const char* name;
    std::string session;
    std::string body;
    int status;
    std::string answer;  // prefix
    std::optional<hotl::EnforcerVerdict> verdict = hotl::EnforcerVerdict::allow();
  };
  const Case cases[] = {
      {"blank content", "s1", R"({"content":" \t\n"})", 400,
       R"({"code":"bad_request","message":"bad request: content must be non-empty"})"},
      {"unknown session", "nope", R"({"content":"hi"})", 404, R"({"code":"not_found","message":"not found"})"},
      {"archived session", "old", R"({"content":"hi"})", 409,
       R"({"code":"conflict","message":"conflict: session is not active"})"},
      {"mode in capitals", "s1", R"({"content":"hi","mode":"CONSULT"})", 422,
       "Failed to deserialize the JSON body into the target type: unknown variant `CONSULT`"},
      {"no content", "s1", R"({"model":"m"})", 422,
       "Failed to deserialize the JSON body into the target type: missing"},
      {"null content", "s1", R"({"content":null})", 422, "Failed to deserialize the JSON body"},
      {"LLM call denied", "s1", R"({"content":"denied"})", 503,
       R"({"code":"service_unavailable","message":"service unavailable: LLM call denied by HOTL policy: over budget"})",
       hotl::EnforcerVerdict::deny("over budget")},
      {"enforcer failed", "s1", R"({"content":"unavailable"})", 503,
       R"({"code":"service_unavailable","message":"service unavailable: LLM call denied: HOTL enforcer unavailable"})",
       std::nullopt},
  };
  testing_web::LogCapture quiet("error");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    enforcer->verdict = c.verdict;
    auto reply = curl(post(*server, c.session, c.body));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body.substr(0, c.answer.size()), c.answer);
    EXPECT_FALSE(db.state().in_flight_turns->is_in_flight("s1"));
  }
  // Only the two messages the enforcer refused after they were stored remain.
  EXPECT_EQ(db.store().text("SELECT group_concat(json_extract(content, '$[0].text'), '|') FROM messages"),
            "denied|unavailable");

  // A null mode (and a null model) run an execute turn.
  enforcer->verdict = hotl::EnforcerVerdict::allow();
  auto ok = curl(post(*server, "s1", R"({"content":"go","mode":null,"model":null})"));
  EXPECT_EQ(ok.status, 200);
  wait_turn_done();
  EXPECT_EQ(sink->entries("agent.run").back().details["mode"], "execute");
}

TEST_F(SendMessage, OneTurnAtATimeAndCancelEndsTheStream) {
  auto backend = std::make_shared<agent::testing::FeedBackend>();  // the model call never answers
  use_backend(backend);
  auto server = serve();
  RawClient client(server->port());
  std::string body = R"({"content":"long job"})";
  client.send(
      "POST /v1/sessions/s1/messages HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body);
  client.read_until("\r\n\r\n");  // the head: the turn runs
  auto busy = curl(post(*server, "s1", R"({"content":"again"})"));
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"code":"conflict","message":"conflict: a turn is already in flight for this session"})");
  EXPECT_EQ(curl({server->url("/v1/sessions/s1/status")}).body, R"({"in_flight":true})");

  EXPECT_EQ(curl({"-X", "POST", server->url("/v1/sessions/s1/cancel")}).body, R"({"cancelled":true})");
  std::string stream = client.read_until("\r\n0\r\n\r\n");
  EXPECT_NE(stream.find(R"(data: {"type":"done","stop_reason":"cancelled"})"), std::string::npos) << stream;
  wait_turn_done();
  EXPECT_EQ(curl({"-X", "POST", server->url("/v1/sessions/s1/cancel")}).body, R"({"cancelled":false})");
  EXPECT_EQ(sink->entries("agent.run").back().details["stop_reason"], "Cancelled");
}

// A turn whose client leaves, or stops reading its stream (the server cuts
// the connection after the write time), runs on: the whole reply is
// stored and the session's slot freed, as for a client that stayed.
TEST_F(SendMessage, TheTurnOutlivesItsClient) {
  struct Case {
    const char* name;
    std::string session;
    bool stops_reading;
  };
  db.add_session("s2");
  const Case cases[] = {{"the client leaves", "s1", false}, {"the client stops reading", "s2", true}};
  auto backend = std::make_shared<agent::testing::FeedBackend>();
  std::vector<llm::ChatStreamWriter> writers;
  for (size_t i = 0; i < std::size(cases); ++i) writers.push_back(backend->prepare());
  use_backend(backend);
  web::ConnectionLimits limits;
  limits.write_time = std::chrono::milliseconds(100);
  auto server = serve(limits);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    llm::ChatStreamWriter& writer = writers[i];
    RawClient client(server->port(), 4096);  // a small window: unread bytes soon hold the server up
    std::string body = R"({"content":"write it down"})";
    client.send("POST /v1/sessions/" + c.session +
                "/messages HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
    llm::ChatChunk part;
    part.delta = "first part, ";
    ASSERT_TRUE(writer.push_blocking(part));
    client.read_until("first part");
    std::string reply = part.delta;
    if (c.stops_reading) {
      // More than the way to the client holds: the run waits until the
      // server has cut the connection and dropped the stream.
      const std::string piece(4096, 'x');
      const size_t pieces = testing_web::more_than_a_connection_holds() / piece.size() + 128;
      std::atomic<bool> pushed{false};
      std::thread pusher([&] {
        for (size_t n = 0; n < pieces; ++n) {
          llm::ChatChunk more;
          more.delta = piece;
          if (!writer.push_blocking(more)) return;
        }
        pushed = true;
      });
      const bool flowed = test_timing::wait_until([&] { return pushed.load(); });
      if (!flowed) client.close();  // lets the run go on, so the test ends
      pusher.join();
      ASSERT_TRUE(flowed) << "the unread stream held the turn";
      for (size_t n = 0; n < pieces; ++n) reply += piece;
      EXPECT_TRUE(test_timing::wait_until([&] { return server->server().open_connections() == 0; }));
    } else {
      client.close();
    }
    finish_reply_and_expect_it_stored(writer, reply, c.session);
    if (c.stops_reading) {
      EXPECT_EQ(client.read_to_end().find(R"("type":"done")"), std::string::npos);
    }
  }
}

TEST_F(SendMessage, AClientGoneDuringTheStartCancelsTheTurn) {
  // An enforcer that never answers holds start_turn at its last check.
  class StuckEnforcer final : public hotl::HotlEnforcer {
   public:
    std::string debug() const override { return "StuckEnforcer"; }
    asio::awaitable<hotl::EnforcerVerdict> enforce(std::string, double) override {
      (void)entered.sender.try_send(1);
      co_await never.wait();
      co_return hotl::EnforcerVerdict::allow();
    }
    async::Channel<int> entered = async::make_channel<int>(4);
    async::CancellationToken never;
  };
  auto enforcer = std::make_shared<StuckEnforcer>();
  db.state().hotl_enforcer = enforcer;
  auto backend = std::make_shared<agent::testing::RecordingBackend>(std::make_shared<llm::MockBackend>("x"));
  use_backend(backend);
  auto server = serve();
  {
    RawClient client(server->port());
    std::string body = R"({"content":"never mind"})";
    client.send(
        "POST /v1/sessions/s1/messages HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(enforcer->entered.receiver.blocking_recv());
    EXPECT_TRUE(db.state().in_flight_turns->is_in_flight("s1"));
  }
  wait_turn_done();
  EXPECT_TRUE(backend->requests().empty());                         // no agent started
  EXPECT_EQ(db.store().count("SELECT count(*) FROM messages"), 1);  // the user's message stays
  EXPECT_TRUE(sink->entries("agent.run").empty());
}

namespace {

// The real store, taking its time over a turn's output: a stream that told
// its client `done` before the output was stored (and the slot freed)
// shows at once.
class SlowTurnInserts final : public testing_api::ForwardingMessages {
 public:
  using testing_api::ForwardingMessages::ForwardingMessages;
  asio::awaitable<void> insert_messages(std::vector<storage::MessageRecord> m) override {
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await pause.async_wait(asio::use_awaitable);
    co_await inner_->insert_messages(std::move(m));
  }
};

std::string post_request(const std::string& session, const std::string& body) {
  return "POST /v1/sessions/" + session +
         "/messages HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

// A client that sends its next message as soon as it has read `done` is
// never refused: the event comes once the turn's reply is stored and its
// slot is free.
TEST_F(SendMessage, DoneComesOnceTheReplyIsStoredSoTheNextMessageIsAccepted) {
  db.state().messages = std::make_shared<SlowTurnInserts>(db.state().messages);
  auto server = serve();
  for (int i = 1; i <= 30; ++i) {
    SCOPED_TRACE("turn " + std::to_string(i));
    RawClient client(server->port());
    client.send(post_request("s1", R"({"content":"turn )" + std::to_string(i) + R"("})"));
    std::string seen = client.read_until(R"(data: {"type":"done")");
    ASSERT_TRUE(seen.starts_with("HTTP/1.1 200 ")) << seen.substr(0, seen.find("\r\n\r\n"));
    EXPECT_FALSE(db.state().in_flight_turns->is_in_flight("s1"));
    EXPECT_EQ(db.store().count("SELECT count(*) FROM messages WHERE role = 'assistant'"), i);
  }
}

// When the server stops, a turn's stream ends with a closing event (the
// next id) instead of a bare close; the turn itself runs on and stores its
// reply.
TEST_F(SendMessage, AStopEndsTheStreamWithAClosingEventAndTheTurnRunsOn) {
  auto backend = std::make_shared<agent::testing::FeedBackend>();
  auto writer = backend->prepare();
  use_backend(backend);
  auto server = serve();
  RawClient client(server->port());
  client.send(post_request("s1", R"({"content":"write it down"})"));
  llm::ChatChunk part;
  part.delta = "first part, ";
  ASSERT_TRUE(writer.push_blocking(part));
  client.read_until("first part");

  server.reset();  // stops the server
  std::string stream = client.read_until("\r\n0\r\n\r\n");
  EXPECT_NE(stream.find("event: error\ndata: {\"type\":\"error\",\"message\":\"server is shutting down\"}\nid: 2\n\n"),
            std::string::npos)
      << stream;
  EXPECT_EQ(stream.find("event: done"), std::string::npos);

  finish_reply_and_expect_it_stored(writer);
}
