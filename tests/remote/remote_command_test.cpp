// `kestrune remote` run as a program against a loopback fixture server.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/run_binary.h"
#include "http/fixture_server.h"

namespace kestrune::remote {
namespace {

using fixture::FixtureServer;
using fixture::ScriptedResponse;
using testing::run_kestrune;

// Responses are served in queue order: healthz, session create, message stream, message list,
// cancel. Request indices follow that order.
TEST(RemoteCommand, HealthzChatMessagesAndCancel) {
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(200, "ok", "text/plain"));
  server.enqueue(ScriptedResponse::text(201, R"({"id":"sess_0123","user_id":"u","model":"m","status":"active"})"));
  server.enqueue(ScriptedResponse::event_stream_by_event(
      "event: text_delta\ndata: {\"delta\":\"Hel\"}\n\n"
      "event: tool_call_started\ndata: {\"name\":\"search\"}\n\n"
      "event: text_delta\ndata: {\"delta\":\"lo\"}\n\n"
      "event: done\ndata: {\"stop_reason\":\"completed\"}\n\n"));
  server.enqueue(ScriptedResponse::text(200, R"([{"role":"user","content":[{"type":"text","text":"hi"}]}])"));
  server.enqueue(ScriptedResponse::text(200, R"({"cancelled":false})"));
  testing::RunOptions owner;
  owner.env = {{"KESTRUNE_AUTH__USERNAME", "u"}, {"KESTRUNE_AUTH__PASSWORD", "p"}};

  // A trailing slash on the server URL still reaches the healthz path; the plain body is printed
  // with a newline.
  auto health = run_kestrune({"remote", "--server", server.url("/"), "healthz"}, owner);
  EXPECT_EQ(health.status, 0) << health.err;
  EXPECT_EQ(health.out, "ok\n");

  auto chat = run_kestrune({"remote", "--server", server.url(), "chat", "--user-id", "u", "--model", "m", "--prompt",
                            "hi"},
                           owner);
  EXPECT_EQ(chat.status, 0) << chat.err;
  // The deltas join on standard output, and done adds the newline.
  EXPECT_EQ(chat.out, "Hello\n");
  // The session id goes to standard error before any event, followed by the tool start line with
  // its leading blank line.
  EXPECT_EQ(chat.err, "session: sess_0123\n\n[tool start] search\n");
  // The message goes to the id taken from the create reply.
  EXPECT_EQ(server.wait_request(2).target, "/v1/sessions/sess_0123/messages");
  EXPECT_EQ(server.wait_request(2).body, R"({"content":"hi"})");

  auto messages = run_kestrune({"remote", "--server", server.url(), "messages", "--session", "s/1?"}, owner);
  EXPECT_EQ(messages.status, 0) << messages.err;
  // The message list is pretty-printed with two-space indentation.
  EXPECT_EQ(messages.out,
            "[\n  {\n    \"role\": \"user\",\n    \"content\": [\n      {\n        \"type\": \"text\",\n"
            "        \"text\": \"hi\"\n      }\n    ]\n  }\n]\n");
  // Slash and question mark in the session id are percent-encoded within one path segment.
  EXPECT_EQ(server.wait_request(3).target, "/v1/sessions/s%2F1%3F/messages");

  auto cancel = run_kestrune({"remote", "--server", server.url(), "cancel", "--session", "sess_0123"}, owner);
  // The printed value comes from the reply's `cancelled` field.
  EXPECT_EQ(cancel.out, "cancelled=false\n");
  EXPECT_EQ(server.wait_request(4).body, "{}");

  for (const auto& r : server.requests()) EXPECT_EQ(r.header("authorization"), "Basic dTpw") << r.target;
}

TEST(RemoteCommand, OrchestrateSendsOnlyWhatWasGivenAndReportsRefusals) {
  FixtureServer server;
  const std::string session = R"({"id":"s1","user_id":"u","model":"","status":"active"})";
  server.enqueue(ScriptedResponse::text(200, session));
  // final ends the stream, so the error event after it is never read.
  server.enqueue(ScriptedResponse::event_stream(
      "event: run_started\ndata: {\"members\":2}\n\n"
      "event: member_completed\ndata: {\"id\":\"a\",\"ok\":true}\n\n"
      "event: final\ndata: {\"ok\":true,\"text\":\"T\"}\n\n"
      "event: error\ndata: {\"message\":\"never read\"}\n\n"));
  server.enqueue(ScriptedResponse::text(200, session));
  server.enqueue(ScriptedResponse::text(422, R"({"code":"x","message":"m"})"));
  server.enqueue(ScriptedResponse::text(200, session));
  server.enqueue(ScriptedResponse::event_stream("event: error\ndata: {\"message\":\"boom\"}\n\n"));

  // No credentials are passed to this command.
  auto run = run_kestrune({"remote", "--server", server.url(), "orchestrate", "--user-id", "u", "--goal", "g"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "T\n");
  EXPECT_EQ(run.err,
            "session: s1\n\n\u25b6 team run \u2014 2 member(s) working in parallel\n  \u2713 a\n"
            "[done] ok=true, failed_members=0\n");
  // Without `--model`, an empty model string is sent.
  EXPECT_EQ(server.wait_request(0).body, R"({"user_id":"u","model":""})");
  EXPECT_EQ(server.wait_request(1).body, R"({"goal":"g"})");

  auto refused = run_kestrune({"remote", "--server", server.url(), "orchestrate", "--user-id", "u", "--goal", "g",
                               "--team", "t", "--max-members", "0"});
  EXPECT_EQ(refused.status, 1);
  // Refusals from orchestrate start with "orchestrate returned" rather than "remote returned".
  EXPECT_EQ(refused.err, "session: s1\nError: orchestrate returned 422 Unprocessable Entity: m\n");
  // Team and max members are sent only when given, and 0 is still sent. The session is created and
  // its line printed before the refusal.
  EXPECT_EQ(server.wait_request(3).body, R"({"goal":"g","team_id":"t","max_members":0})");

  // An error event is printed and the command still succeeds.
  auto failed = run_kestrune({"remote", "--server", server.url(), "orchestrate", "--user-id", "u", "--goal", "g"});
  EXPECT_EQ(failed.status, 0);
  // The error event is terminal, so the stream ends there.
  EXPECT_EQ(failed.err, "session: s1\n[error] boom\n");
}

TEST(RemoteCommand, UnreachableServer) {
  // A port with nothing listening makes the connection fail.
  auto r = run_kestrune({"remote", "--server", "http://127.0.0.1:" + std::to_string(fixture::unused_port()),
                         "healthz"});
  EXPECT_EQ(r.status, 1);
  // The outer context names the request, and the cause follows.
  EXPECT_TRUE(r.err.starts_with("Error: GET /healthz\n\nCaused by:\n")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kestrune::remote
