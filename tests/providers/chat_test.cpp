// `kestrune chat` in its two local modes, end to end through the program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/run_binary.h"
#include "http/fixture_server.h"

namespace {

using kestrune::fixture::FixtureServer;
using kestrune::fixture::ScriptedResponse;
using kestrune::testing::run_kestrune;

// Builds a newline-delimited JSON reply whose parts are written separately, so a record can be cut
// across writes.
ScriptedResponse ndjson(std::vector<std::string> parts, int status = 200) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"content-type", "application/x-ndjson"}};
  r.parts = std::move(parts);
  return r;
}

// Flag order does not matter and --model is accepted with --mock; the fixed reply goes to stdout
// with a newline and stderr stays empty.
TEST(Chat, MockModePrintsTheMockReply) {
  for (std::vector<std::string> args : {std::vector<std::string>{"chat", "--mock", "--prompt", "hi"},
                                        std::vector<std::string>{"chat", "--prompt", "hi", "--mock", "--model", "x"}}) {
    auto r = run_kestrune(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Hello from Kestrune!\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(Chat, OllamaModeSendsOneRequestAndPrintsTheStreamedReply) {
  FixtureServer server;
  // The reply arrives over several writes, a line cut in the middle.
  server.enqueue(ndjson({"{\"message\":{\"role\":\"assistant\",\"content\":\"Hel\"},\"done\":false}\n{\"message\":",
                         "{\"role\":\"assistant\",\"content\":\"lo <think>x</think>\"},\"done\":false}\n",
                         "{\"message\":{\"role\":\"assistant\",\"content\":\"!\"},\"done\":true}\n"}));
  // A record without a role still counts as a reply.
  server.enqueue(ndjson({"{\"message\":{\"content\":\"ok\"},\"done\":true}\n"}));

  // With no --model the request names qwen2.5-coder, and the URL's trailing slash does not double
  // the slash before api/chat.
  auto r = run_kestrune({"chat", "--prompt", "hi", "--ollama-url", server.url("/")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The pieces are joined in order, the cut line included, and think tags are printed as they
  // arrived.
  EXPECT_EQ(r.out, "Hello <think>x</think>!\n");
  auto sent = server.wait_request(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/chat");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body, R"({"model":"qwen2.5-coder","messages":[{"role":"user","content":"hi"}],"stream":true})");

  // The quotes in the prompt come out escaped in the body, and a URL without a trailing slash
  // gives the same path.
  r = run_kestrune({"chat", "--prompt", "say \"ok\"", "--model", "llama3.2", "--ollama-url", server.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(server.wait_request(1).body,
            R"({"model":"llama3.2","messages":[{"role":"user","content":"say \"ok\""}],"stream":true})");
}

TEST(Chat, LocalFailuresPrintTheErrorChainAndExitOne) {
  FixtureServer server;
  server.enqueue(ScriptedResponse::text(404, R"({"error":"model not found"})"));
  // Text, then a line that is not a reply record: nothing of the reply is printed.
  server.enqueue(ndjson({"{\"message\":{\"content\":\"partial\"},\"done\":false}\n{\"message\":{}}\n"}));
  // The server's own error line.
  server.enqueue(ndjson({"{\"error\":\"model 'qwen2.5-coder' not found\"}\n"}));
  // A port with nothing listening makes the request fail to connect.
  const std::string unreachable = fmt::format("http://127.0.0.1:{}", kestrune::fixture::unused_port());

  struct Case {
    std::string name;
    std::string url;
    std::string err;
  };
  std::vector<Case> cases = {
      {"unreachable", unreachable,
       fmt::format("Error: backend chat_stream failed\n\nCaused by:\n    network: error sending request for url "
                   "({}/api/chat): ",
                   unreachable)},
      {"failing status", server.url(),
       "Error: backend chat_stream failed\n\nCaused by:\n    provider returned error: status 404 Not Found\n"},
      {"broken reply", server.url(),
       "Error: stream chunk error\n\nCaused by:\n    provider returned error: decode: missing field `done` at line 1 "
       "column 14\n"},
      {"error line", server.url(),
       "Error: stream chunk error\n\nCaused by:\n    provider returned error: model 'qwen2.5-coder' not found\n"},
  };
  // Every failure exits with 1 and an empty stdout, even when text arrived first; only the start
  // of stderr is compared, since the network error goes on past the URL.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run_kestrune({"chat", "--prompt", "hi", "--ollama-url", c.url});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

}  // namespace
