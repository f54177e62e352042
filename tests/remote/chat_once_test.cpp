// `kestrune chat` against a server (its default mode), run as a program
// against a loopback fixture server: the requests of one turn, where its
// output goes, and how each kind of failure ends.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/run_binary.h"
#include "http/fixture_server.h"

namespace kestrune::remote {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using testing::run_kestrune;

// The session created in each turn. Its id s1 appears in the "session: s1" line on standard error
// and in the messages path.
const char* const kChatOnceSession = R"({"id":"s1","user_id":"me","model":"","status":"active"})";

// The three scripted answers are consumed in order: health check, session creation, then the
// message stream.
TEST(ChatOnce, OneTurnInANewSession) {
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(200, "ok", "text/plain"));
  server.enqueue(ScriptedResponse::text(201, kChatOnceSession));
  // A think block cut across two deltas is still removed: one filter serves
  // the whole stream.
  server.enqueue(ScriptedResponse::event_stream_by_event(
      "event: text_delta\ndata: {\"delta\":\"A<thi\"}\n\n"
      "event: text_delta\ndata: {\"delta\":\"nk>hidden</think>B\"}\n\n"
      "event: done\ndata: {\"stop_reason\":\"completed\"}\n\n"));
  // With both credential variables set, every request must carry the same Basic authorization
  // header, as the final loop checks.
  testing::RunOptions owner;
  owner.env = {{"KESTRUNE_AUTH__USERNAME", "u"}, {"KESTRUNE_AUTH__PASSWORD", "p"}};

  // The server address ends in "//", yet the health request still targets "/healthz", so the
  // trailing slashes are dropped before paths are appended.
  auto r = run_kestrune({"chat", "--prompt", "hi", "--server", server.url("//"), "--user-id", "me"}, owner);
  EXPECT_EQ(r.status, 0) << r.err;
  // The reply text goes to standard output, ended by one newline once the turn is over. The
  // session line goes to standard error.
  EXPECT_EQ(r.out, "AB\n");
  EXPECT_EQ(r.err, "session: s1\n");

  ASSERT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.wait_request(0).method, "GET");
  EXPECT_EQ(server.wait_request(0).target, "/healthz");
  EXPECT_EQ(server.wait_request(1).target, "/v1/sessions");
  // No --model: the empty text goes as it is, for the server to choose.
  EXPECT_EQ(server.wait_request(1).body, R"({"user_id":"me","model":""})");
  EXPECT_EQ(server.wait_request(2).method, "POST");
  EXPECT_EQ(server.wait_request(2).target, "/v1/sessions/s1/messages");
  EXPECT_EQ(server.wait_request(2).body, R"({"content":"hi"})");
  for (const auto& req : server.requests()) EXPECT_EQ(req.header("authorization"), "Basic dTpw") << req.target;
}

// One server serves every case, with each case enqueuing its own answers. The request count, taken
// before and after, shows each case consumed exactly its answers and no more.
TEST(ChatOnce, HowATurnEnds) {
  FixtureServer server;
  const std::string url = server.url();
  // Nothing listens on the port unused_port returns, so the connection is refused.
  const std::string unreachable = fmt::format("http://127.0.0.1:{}/", fixture::unused_port());
  // This hint follows the address whenever the health check fails.
  const std::string hint = " \u2014 start it with `kestrune serve`, or pass --mock / --ollama-url for a direct backend";
  struct Case {
    std::string name;
    std::string server;
    std::vector<ScriptedResponse> responses;
    int status;
    std::string out;
    std::string err_prefix;  // the whole of standard error when `exact`
    // A prefix is used when the tail of standard error is a transport error text that is not
    // fixed.
    bool exact = true;
  };
  // The usual turn: a healthy server, a created session, then the given event stream.
  auto turn = [](std::string stream) {
    return std::vector<ScriptedResponse>{ScriptedResponse::text(200, "ok"), ScriptedResponse::text(201, kChatOnceSession),
                                         ScriptedResponse::event_stream_by_event(stream)};
  };
  // The error event ends with status 0 and the later delta is never printed. A stream that stops
  // without a terminal event also exits 0. A refused session stops after two requests, and a
  // failed health check after one.
  const std::vector<Case> cases = {
      {"an error event ends the turn, read no further", url,
       turn("event: error\ndata: {\"message\":\"boom\"}\n\nevent: text_delta\ndata: {\"delta\":\"late\"}\n\n"), 0,
       "", "session: s1\n[error] boom\n"},
      {"a stream without a terminal event", url, turn("event: text_delta\ndata: {\"delta\":\"part\"}\n\n"), 0, "part",
       "session: s1\n"},
      {"event data that is not JSON", url, turn("event: text_delta\ndata: {oops\n\n"), 1, "",
       "session: s1\nError: decode sse data: {oops\n", false},
      {"message refused", url,
       {ScriptedResponse::text(200, "ok"), ScriptedResponse::text(201, kChatOnceSession),
        ScriptedResponse::text(500, R"({"message":"m"})")},
       1, "", "session: s1\nError: remote returned status 500 Internal Server Error\n"},
      {"session refused", url, {ScriptedResponse::text(200, "ok"), ScriptedResponse::text(401, "")}, 1, "",
       "Error: remote returned status 401 Unauthorized\n"},
      {"unhealthy", url, {ScriptedResponse::text(503, "down")}, 1, "",
       "Error: could not reach the server at " + url + hint +
           "\n\nCaused by:\n    healthz status 503 Service Unavailable\n"},
      // The address is shown as given, trailing "/" included.
      {"unreachable", unreachable, {}, 1, "",
       "Error: could not reach the server at " + unreachable + hint + "\n\nCaused by:\n    0: GET /healthz\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& response : c.responses) server.enqueue(response);
    const size_t before = server.requests().size();
    // No credential variables and no --user-id are passed here.
    auto r = run_kestrune({"chat", "--prompt", "hi", "--server", c.server});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.exact) {
      EXPECT_EQ(r.err, c.err_prefix);
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << r.err;
    }
    EXPECT_EQ(server.requests().size(), before + c.responses.size()) << "one request per scripted answer";
  }
}

}  // namespace
}  // namespace kestrune::remote
