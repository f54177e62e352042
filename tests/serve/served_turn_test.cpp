// Chat turns through `kestrune serve` whose model is a scripted
// OpenAI-compatible server on loopback, registered as a provider row: the
// model holds its reply until the test lets it go, so the turn is known to
// be running while the test acts on it.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <poll.h>

#include "http/fixture_server.h"
#include "serve_e2e_support.h"
#include "types/json.h"
#include "wait_until.h"

using namespace kestrune::testing;
using kestrune::fixture::FixtureServer;
using kestrune::fixture::ScriptedResponse;
using kestrune::types::Json;
using kestrune::types::parse_json;

namespace served_turn_test {

// A streamed chat completion answering `text`.
std::string answer(const std::string& text) {
  const std::string head =
      R"(data: {"id":"c1","object":"chat.completion.chunk","model":"fake-model","choices":[{"index":0,"delta":)";
  return head + R"({"role":"assistant","content":")" + text + R"("},"finish_reason":null}]})" + "\n\n" + head +
         R"({},"finish_reason":"stop"}]})" + "\n\ndata: [DONE]\n\n";
}

// The same answer, held back until the test calls release().
ScriptedResponse held(const std::string& text) {
  auto r = ScriptedResponse::event_stream_by_event(answer(text));
  r.gates = {0};
  return r;
}

// Sends `body` as a message of `session` on a connection of its own and
// leaves the answer unread; the connection, or -1 when it failed.
int post_message(uint16_t port, const std::string& session, const std::string& body) {
  int fd = connect_to("127.0.0.1", port);
  if (fd < 0) return -1;
  if (!send_all(fd, "POST /v1/sessions/" + session +
                        "/messages HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ServedTurn : public ::testing::Test {
 protected:
  ServeEnv e;
  FixtureServer model;
  std::unique_ptr<ServerProcess> server;
  uint16_t port = 0;

  void start(std::map<std::string, std::string> extra = {}) {
    ServerProcess smoke({"smoke"}, e.env());
    ASSERT_EQ(smoke.wait(), 0) << smoke.err();
    e.sql("DELETE FROM llm_providers; INSERT INTO llm_providers (id, name, kind, endpoint, models, fallback_order) "
          "VALUES ('fake', 'fake', 'openai_compat', '" +
          model.url("/v1") + "', '[\\\"fake-model\\\"]', 1);");
    auto env = e.env();
    env.insert(extra.begin(), extra.end());
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"serve", "--port", "0"}, env);
    ASSERT_TRUE(server->wait_for_output("running at")) << server->err();
    port = server->port().value_or(0);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  CurlReply post(const std::string& path, const std::string& body) {
    return curl_call({"-N", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, url(path)});
  }
  std::string new_session() {
    auto created = post("/v1/sessions", R"({"user_id":"me"})");
    EXPECT_EQ(created.status, 201) << created.body;
    return parse_json(created.body)["id"];
  }
  // The turn task stores its reply after the stream has ended: waits for
  // the session's slot to be free.
  void wait_idle(const std::string& session) {
    for (int i = 0; i < 1500; ++i) {
      if (curl_call({url("/v1/sessions/" + session + "/status")}).body == R"({"in_flight":false})") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "turn still in flight";
  }
  ~ServedTurn() override {
    if (server) {
      server->interrupt();
      server->wait();
    }
  }
};

// A served model backend loads libcurl on its first call, not at start-up:
// an idle server keeps the library (and its dependencies) out of memory, as
// it does the archive reader and ICU, loaded by their first users.
TEST_F(ServedTurn, LibcurlIsLoadedOnTheFirstModelCallNotAtStartUp) {
  start();
  const std::string maps = "/proc/" + std::to_string(server->pid()) + "/maps";
  const std::string at_start = slurp(maps);
  for (const char* library : {"libcurl", "libarchive", "libicuuc"}) {
    EXPECT_EQ(at_start.find(library), std::string::npos) << library;
  }

  const std::string session = new_session();
  model.enqueue(ScriptedResponse::event_stream_by_event(answer("hello")));
  auto turn = post("/v1/sessions/" + session + "/messages", R"({"content":"hi"})");
  EXPECT_NE(turn.body.find("hello"), std::string::npos) << turn.body;
  wait_idle(session);
  EXPECT_NE(slurp(maps).find("libcurl"), std::string::npos);
}

// The model's request begins with the identity file (cut on a character
// boundary), the team glossary and the persona prompt, in that order; a
// client that goes away mid-turn still gets the reply stored.
TEST_F(ServedTurn, TheModelSeesIdentityGlossaryAndPersonaAndAGoneClientsReplyIsStored) {
  // 8,191 ASCII bytes, then a two-byte character across the 8,192 limit.
  std::string identity = std::string(8191, 'a') + "\u00e9";
  identity += std::string(10000 - identity.size(), 'b');
  const std::string identity_path = e.dir.write("USER.md", identity);
  start({{"KESTRUNE_IDENTITY_PATH", identity_path}});

  const std::string session = new_session();
  e.sql("INSERT INTO personas (id, name, system_prompt) VALUES ('p1', 'helper', 'You are the helper.');"
        "INSERT INTO session_personas (session_id, persona_id) VALUES ('" +
        session +
        "', 'p1');"
        "INSERT INTO expert_teams (id, name, lead_persona_id, member_persona_ids, glossary_md) VALUES ('t1', "
        "'crew', 'p1', '[\\\"p1\\\"]', 'kestrel: a small falcon');"
        "INSERT INTO session_teams (session_id, team_id) VALUES ('" +
        session + "', 't1');");
  model.enqueue(held("kept reply"));

  // The client sends the turn and leaves once the model has been asked.
  int fd = post_message(port, session, R"({"content":" hi "})");
  ASSERT_GE(fd, 0);
  Json request = parse_json(model.wait_request(0).body);
  close(fd);
  model.release();
  wait_idle(session);

  const Json& sent = request["messages"];
  ASSERT_GE(sent.size(), 4u) << sent.dump();
  EXPECT_EQ(sent[0]["role"], "system");
  EXPECT_EQ(sent[0]["content"], std::string(8191, 'a'));
  EXPECT_EQ(sent[1]["content"], "Team glossary (crew):\nkestrel: a small falcon");
  EXPECT_EQ(sent[2]["content"], "You are the helper.");
  EXPECT_EQ(sent.back()["role"], "user");
  EXPECT_EQ(sent.back()["content"], " hi ");

  auto messages = parse_json(curl_call({url("/v1/sessions/" + session + "/messages")}).body);
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[0]["content"][0]["text"], " hi ");
  EXPECT_EQ(messages[1]["role"], "assistant");
  EXPECT_EQ(messages[1]["content"][0]["text"], "kept reply");
}

// While a turn waits on its model a second message is refused with 409;
// cancel ends the first stream with done "cancelled" and frees the slot, so
// the next turn runs. The model saw the requests in the order sent.
TEST_F(ServedTurn, OneTurnAtATimeAndCancelEndsTheStream) {
  start();
  const std::string session = new_session();
  const std::string messages_path = "/v1/sessions/" + session + "/messages";
  model.enqueue(held("too late"));
  auto first = std::async(std::launch::async, [&] { return post(messages_path, R"({"content":"first"})"); });
  model.wait_request(0);

  auto second = post(messages_path, R"({"content":"second"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"code":"conflict","message":"conflict: a turn is already in flight for this session"})");

  EXPECT_EQ(post("/v1/sessions/" + session + "/cancel", "").body, R"({"cancelled":true})");
  auto stream = first.get();
  EXPECT_EQ(stream.status, 200);
  const std::string done = R"(data: {"type":"done","stop_reason":"cancelled"})";
  ASSERT_NE(stream.body.find(done), std::string::npos) << stream.body;
  EXPECT_EQ(stream.body.find("event: ", stream.body.find(done)), std::string::npos) << stream.body;
  model.release();
  wait_idle(session);

  model.enqueue(ScriptedResponse::event_stream_by_event(answer("again")));
  auto third = post(messages_path, R"({"content":"third"})");
  EXPECT_NE(third.body.find(R"(data: {"type":"done","stop_reason":"completed"})"), std::string::npos) << third.body;
  wait_idle(session);

  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 2u);
  std::vector<std::string> users;
  const Json again = parse_json(requests[1].body);
  for (const auto& m : again["messages"]) {
    if (m["role"] == "user") users.push_back(m["content"]);
  }
  EXPECT_EQ(users, (std::vector<std::string>{"first", "third"}));
}

// Reads from `fd` until `needle` has arrived or the connection ends; all
// read so far.
std::string read_until(int fd, const std::string& needle, std::string so_far = "") {
  bool ended = false;
  kestrune::test_timing::wait_until([&] {
    if (ended || so_far.find(needle) != std::string::npos) return true;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ended = true;
    } else {
      so_far.append(buf, static_cast<size_t>(n));
    }
    return ended || so_far.find(needle) != std::string::npos;
  });
  return so_far;
}

// SIGTERM stops the server as Ctrl-C does: the stream in progress ends with
// a closing event rather than a bare close, the running turn still finishes
// and stores its reply, and the process exits 0.
TEST_F(ServedTurn, SigtermEndsStreamsInOrderAndTheRunningTurnIsStored) {
  start();
  const std::string session = new_session();
  // The reply's text comes at once; its end waits for the test.
  auto reply = ScriptedResponse::event_stream_by_event(answer("kept after the stop"));
  reply.gates = {1};
  model.enqueue(reply);

  int fd = post_message(port, session, R"({"content":"hi"})");
  ASSERT_GE(fd, 0);
  std::string stream = read_until(fd, "kept after the stop");
  ASSERT_NE(stream.find("kept after the stop"), std::string::npos) << stream;

  kill(server->pid(), SIGTERM);
  stream = read_until(fd, "\r\n0\r\n\r\n", stream);
  ::close(fd);
  EXPECT_NE(stream.find("event: error\ndata: {\"type\":\"error\",\"message\":\"server is shutting down\"}\nid: 2\n\n"),
            std::string::npos)
      << stream;
  EXPECT_TRUE(stream.ends_with("\r\n0\r\n\r\n")) << stream;

  model.release();
  EXPECT_EQ(server->wait(), 0) << server->err();
  EXPECT_GE(event_index(log_events(server->err()), "INFO serve: shutdown via SIGTERM"), 0) << server->err();
  EXPECT_EQ(e.sql("SELECT json_extract(content, '$[0].text') FROM messages WHERE role = 'assistant';"),
            "kept after the stop\n");
  server.reset();
}

}  // namespace served_turn_test
