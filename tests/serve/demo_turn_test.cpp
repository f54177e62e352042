// The demo note tools through a running server: an execute turn that writes
// the note changes what a read returns; a consult turn is offered only the
// read tool. The model is a scripted Ollama stand-in on loopback.
#include <gtest/gtest.h>

#include "http/fixture_server.h"
#include "serve_e2e_support.h"
#include "types/json.h"

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// Appends a newline to each line, so the parts form one NDJSON stream body that the content-type
// header declares, one JSON object per line.
fixture::ScriptedResponse ollama_lines(std::vector<std::string> lines) {
  fixture::ScriptedResponse r;
  r.headers = {{"content-type", "application/x-ndjson"}};
  for (auto& l : lines) r.parts.push_back(l + "\n");
  return r;
}

// Two chunks: the first carries a single tool call with empty content and done false, the second
// ends the reply with done true. `arguments` is spliced in unquoted, so it must already be JSON
// object text, e.g. {"text":"buy milk"}.
fixture::ScriptedResponse tool_call(const std::string& name, const std::string& arguments) {
  return ollama_lines({R"({"message":{"role":"assistant","content":"","tool_calls":[{"function":{"name":")" + name +
                           R"(","arguments":)" + arguments + R"(}}]},"done":false})",
                       R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})"});
}

// `text` goes into the JSON string unescaped, so it holds only for plain words such as "noted".
fixture::ScriptedResponse answer(const std::string& text) {
  return ollama_lines({R"({"message":{"role":"assistant","content":")" + text + R"("},"done":false})",
                       R"({"message":{"role":"assistant","content":""},"done":true,"done_reason":"stop"})"});
}

// The tool messages a model request carried, in order.
std::vector<std::string> tool_messages(const fixture::RecordedRequest& request) {
  std::vector<std::string> out;
  // Parses the body the server sent to the model; each tool message content is read as a string,
  // and get throws if one is not.
  const types::Json body = types::parse_json(request.body);
  for (const auto& m : body["messages"]) {
    if (m["role"] == "tool") out.push_back(m["content"].get<std::string>());
  }
  return out;
}

// Sorted so the comparison ignores the order the server lists tools in; a request with no "tools"
// key yields an empty list.
std::vector<std::string> offered_tools(const fixture::RecordedRequest& request) {
  std::vector<std::string> out;
  auto body = types::parse_json(request.body);
  if (!body.contains("tools")) return out;
  for (const auto& t : body["tools"]) out.push_back(t["function"]["name"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(ServeDemoTools, AWriteChangesTheNextReadAndConsultOffersOnlyTheRead) {
  // Replies are used in order, one per model request: the first three serve the execute turn
  // (write, read, final answer) and the last three serve the consult turn.
  fixture::FixtureServer model;
  model.enqueue(tool_call("demo_write_note", R"({"text":"buy milk"})"));
  model.enqueue(tool_call("demo_read_note", "{}"));
  model.enqueue(answer("noted"));
  model.enqueue(tool_call("demo_write_note", R"({"text":"overwritten"})"));
  model.enqueue(tool_call("demo_read_note", "{}"));
  model.enqueue(answer("kept"));

  ServeEnv e;
  {
    // The smoke run completes in the same environment before serving; the delete then leaves only
    // the ollama-local provider, which OLLAMA_HOST points at the scripted model.
    ServerProcess smoke({"smoke"}, e.env());
    ASSERT_EQ(smoke.wait(), 0) << smoke.err();
  }
  e.sql("DELETE FROM llm_providers WHERE id <> 'ollama-local'");
  auto env = e.env();
  env["OLLAMA_HOST"] = model.url();
  env["KESTRUNE_DEMO_TOOLS"] = "1";
  ServerProcess p({"serve", "--port", "0"}, env);
  ASSERT_TRUE(p.wait_for_output("running at")) << p.err();
  const uint16_t port = p.port().value();

  auto created = parse_response(post_json(port, "/v1/sessions", R"({"user_id":"u1","model":"qwen2.5-coder"})"));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = types::parse_json(created.body)["id"].get<std::string>();

  auto execute = parse_response(post_json(port, "/v1/sessions/" + id + "/messages", R"({"content":"note it"})"));
  ASSERT_EQ(execute.status, 200) << execute.body;
  EXPECT_NE(execute.body.find("event: done"), std::string::npos) << execute.body;
  // Three model rounds: after the write result, after the read result, and the answer. Request 2
  // therefore carries both tool results, write reply first.
  ASSERT_EQ(model.requests().size(), 3u);
  EXPECT_EQ(offered_tools(model.wait_request(0)), (std::vector<std::string>{"demo_read_note", "demo_write_note"}));
  EXPECT_EQ(tool_messages(model.wait_request(2)),
            (std::vector<std::string>{"已写入 demo 便签：buy milk", "便签内容：buy milk"}));

  // The turn keeps its slot until its messages are stored.
  for (int i = 0; i < 6000; ++i) {
    auto status = parse_response(http_request(port, "GET", "/v1/sessions/" + id + "/status"));
    if (status.body.find("\"in_flight\":false") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto consult = parse_response(
      post_json(port, "/v1/sessions/" + id + "/messages", R"({"content":"try","mode":"consult"})"));
  ASSERT_EQ(consult.status, 200) << consult.body;
  // Requests 3 to 5 belong to the consult turn. Request 3 offers only the read tool; the last tool
  // message in request 5 is the read's reply, still showing the first text.
  ASSERT_EQ(model.requests().size(), 6u);
  EXPECT_EQ(offered_tools(model.wait_request(3)), (std::vector<std::string>{"demo_read_note"}));
  // The refused write did not change the note.
  const auto last = tool_messages(model.wait_request(5));
  ASSERT_FALSE(last.empty());
  EXPECT_EQ(last.back(), "便签内容：buy milk");

  p.interrupt();
  EXPECT_EQ(p.wait(), 0) << p.err();
}
