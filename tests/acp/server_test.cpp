// The ACP request loop over in-memory streams: framing, the error answers,
// initialize, the session table, prompt turns with fake delegates, and the
// runtime delegate over a scripted mock model.
#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "acp/runtime_delegate.h"
#include "acp/server.h"
#include "agent_loop/support.h"
#include "async/runtime.h"
#include "log/log_capture.h"

namespace kestrune::acp {
namespace {

using types::Json;

// A single runtime is shared by all tests in the process and created on first use. Every serve and
// run_prompt call runs on it.
async::Runtime& rt() {
  static async::Runtime r;
  return r;
}

// Standard input: the given bytes, then end of input.
class MemoryInput final : public async::ByteReader {
 public:
  explicit MemoryInput(std::string bytes) : bytes_(std::move(bytes)) {}
  // Once all bytes have been handed out, each call returns 0, which the server loop sees as the
  // end of input.
  asio::awaitable<size_t> read_some(std::span<char> buffer) override {
    // pos_ never passes the size of bytes_, so this subtraction cannot wrap around.
    size_t n = std::min(buffer.size(), bytes_.size() - pos_);
    std::copy_n(bytes_.data() + pos_, n, buffer.data());
    pos_ += n;
    co_return n;
  }

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// Standard output: collected; every write after the first `ok_writes`
// fails (a reader that went away).
class MemoryOutput final : public async::ByteWriter {
 public:
  // The sink is shared because the server takes ownership of the writer and may destroy it. The
  // test reads the collected text after the loop ends. The default SIZE_MAX means writes never
  // fail.
  explicit MemoryOutput(std::shared_ptr<std::string> sink, size_t ok_writes = SIZE_MAX)
      : sink_(std::move(sink)), ok_writes_(ok_writes) {}
  asio::awaitable<void> write_all(std::string bytes) override {
    // The counter also counts failed attempts. With ok_writes 1, the first write lands and every
    // later one throws broken_pipe.
    if (writes_++ >= ok_writes_) throw boost::system::system_error(asio::error::broken_pipe);
    sink_->append(bytes);
    co_return;
  }
  void close() override {}

 private:
  std::shared_ptr<std::string> sink_;
  size_t ok_writes_;
  size_t writes_ = 0;
};

// A delegate with a fixed behaviour: push `updates` texts as chunks, then
// (when `block`) wait for the cancellation, then answer.
class FakeDelegate final : public AcpDelegate {
 public:
  std::vector<std::string> chunks;
  bool block = false;
  PromptStopReason answer = PromptStopReason::EndTurn;
  // Guards prompts, because turns for different sessions can run at the same time.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> prompts;  // session, text

  // Records the call, sends each chunk in order, and then either returns the fixed answer or, when
  // blocked, waits for the cancellation and reports Cancelled.
  asio::awaitable<PromptStopReason> prompt(std::string session_id, std::string prompt_text, UpdateSender updates,
                                           async::CancellationToken cancel) override {
    {
      std::lock_guard lk(mu);
      prompts.emplace_back(session_id, prompt_text);
    }
    for (const auto& c : chunks) {
      SessionUpdate update = AgentMessageChunk{{text_block(c), std::nullopt, std::nullopt}};
      co_await updates.send(std::move(update));
    }
    if (block) {
      co_await cancel.wait();
      co_return PromptStopReason::Cancelled;
    }
    co_return answer;
  }
};

struct Served {
  std::vector<std::string> lines;
  std::string error;  // the loop's failure, if any
};

// Runs the server to completion over the given input. An AcpIoError from the loop is kept as text,
// and any other exception propagates and fails the test. The output is split into lines; a final
// newline adds no extra empty line.
Served serve(const std::string& input, std::shared_ptr<AcpDelegate> delegate, size_t ok_writes = SIZE_MAX) {
  auto out = std::make_shared<std::string>();
  Served r;
  try {
    rt().run(run_acp_server(std::make_unique<MemoryInput>(input), std::make_unique<MemoryOutput>(out, ok_writes),
                            std::move(delegate)));
  } catch (const AcpIoError& e) {
    r.error = e.what();
  }
  std::istringstream lines(*out);
  for (std::string l; std::getline(lines, l);) r.lines.push_back(l);
  return r;
}

// The id is pasted in as raw JSON text, so callers pass "null", "7" or "\"x\"". Only the message
// is escaped.
std::string error_line(const std::string& id, int code, const std::string& message) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":)" + std::to_string(code) + R"(,"message":)" +
         types::to_json_text(Json(message)) + "}}";
}

// The codes are the JSON-RPC ones: -32700 for unparsable text, -32600 for an invalid request,
// -32601 for an unknown method, -32602 for bad params. The id is echoed whenever it can be read.
// Requests with no id or a null id get no answer at all, even for unknown methods. The session/new
// notification creates no session: the answered requests still get acp-0, acp-1 and acp-2 in that
// order.
TEST(AcpServer, EveryLineGetsItsAnswer) {
  struct Case {
    const char* line;
    std::string answer;  // "" for no output
  };
  const std::string unsupported =
      "is not supported; this agent handles initialize, session/new, session/prompt, session/cancel";
  const Case cases[] = {
      {"", ""},
      {" \t ", ""},
      {"\r", ""},
      {"\xC2\xA0\xE2\x80\xA8", ""},  // no-break space, line separator
      {"42", error_line("null", -32600,
                        "not a valid JSON-RPC request: invalid type: integer `42`, expected struct Incoming")},
      {"{} {}", error_line("null", -32700, "invalid JSON: trailing characters at line 1 column 4")},
      {R"({"a":)", error_line("null", -32700, "invalid JSON: EOF while parsing a value at line 1 column 5")},
      {R"([{"jsonrpc":"2.0","id":1,"method":"initialize"}])",
       error_line("null", -32600, "not a valid JSON-RPC request: invalid type: map, expected a string")},
      {R"({"jsonrpc":"2.0","id":7})", error_line("7", -32600, "not a valid JSON-RPC request: missing field `method`")},
      // An answer to a request of this agent that nothing waits for is dropped;
      // other ids keep their refusal.
      {R"({"jsonrpc":"2.0","id":"kestrune-99","result":{}})", ""},
      {R"({"jsonrpc":"2.0","id":"editor-1","result":{}})",
       error_line("\"editor-1\"", -32600, "not a valid JSON-RPC request: missing field `method`")},
      {R"({"jsonrpc":2,"id":3,"method":"initialize"})",
       error_line("3", -32600, "not a valid JSON-RPC request: invalid type: integer `2`, expected a string")},
      {R"({"id":4,"method":5})", error_line("4", -32600, "not a valid JSON-RPC request: invalid type: integer `5`, expected a string")},
      {R"({"id":null,"method":"initialize"})", ""},
      {R"({"jsonrpc":"2.0","id":"x","method":"session/load"})", error_line("\"x\"", -32601, "method `session/load` " + unsupported)},
      {R"({"jsonrpc":"1.0","id":"y","method":"Initialize"})", error_line("\"y\"", -32601, "method `Initialize` " + unsupported)},
      {R"({"method":"anything/else"})", ""},
      {R"({"method":"session/new"})", ""},
      {R"({"id":9,"method":"session/cancel","params":{"sessionId":"acp-0"}})", ""},
      {R"({"id":9,"method":"session/cancel","params":{}})", ""},
      {R"({"id":"s","method":"session/new"})", R"({"jsonrpc":"2.0","id":"s","result":{"sessionId":"acp-0"}})"},
      {R"({"id":5,"method":"session/new","params":{"cwd":"/x","mcpServers":[]}})",
       R"({"jsonrpc":"2.0","id":5,"result":{"sessionId":"acp-1"}})"},
      {R"({"id":1.5,"method":"session/new","params":null})", R"({"jsonrpc":"2.0","id":1.5,"result":{"sessionId":"acp-2"}})"},
      {R"({"id":{"a":[1]},"method":"session/prompt"})",
       error_line(R"({"a":[1]})", -32602, "invalid session/prompt params: invalid type: null, expected struct PromptRequest")},
      {R"({"id":6,"method":"session/prompt","params":{"sessionId":"acp-9"}})",
       error_line("6", -32602, "invalid session/prompt params: missing field `prompt`")},
      {R"({"id":6,"method":"session/prompt","params":{"sessionId":"acp-5","prompt":[]}})",
       error_line("6", -32602, "unknown session `acp-5`; call session/new first")},
      {R"({"id":6,"method":"session/prompt","params":{"sessionId":"acp-0","prompt":[{"type":"text","text":"a"},{"type":"video"}]}})",
       error_line("6", -32602,
                  "invalid session/prompt params: unknown variant `video`, expected one of `text`, `image`, `audio`, "
                  "`resource_link`, `resource`")},
      {R"({"id":6,"method":"session/prompt","params":{"sessionId":1,"prompt":[]}})",
       error_line("6", -32602, "invalid session/prompt params: invalid type: integer `1`, expected a string")},
  };
  // One process: the session counter runs across the table.
  std::string input;
  // All lines go to one server so the session counter runs across the table. Answers are expected
  // in input order because none of these prompts starts a turn.
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    input += std::string(c.line) + "\n";
    if (!c.answer.empty()) expected.push_back(c.answer);
  }
  Served r = serve(input, std::make_shared<FakeDelegate>());
  EXPECT_EQ(r.error, "");
  ASSERT_EQ(r.lines.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(r.lines[i], expected[i]) << i;
}

// A delegate that asks the client once per prompt and keeps what happened.
class AskingDelegate final : public AcpDelegate {
 public:
  // The server supplies the client through attach_client. prompt relies on it having been called
  // first.
  std::shared_ptr<AcpClient> client;
  std::string outcome;

  void attach_client(std::shared_ptr<AcpClient> c) override { client = std::move(c); }
  asio::awaitable<PromptStopReason> prompt(std::string session_id, std::string prompt_text, UpdateSender updates,
                                           async::CancellationToken cancel) override {
    (void)prompt_text;
    (void)updates;
    (void)cancel;
    try {
      Json params{{"sessionId", session_id}};
      // The permission request waits for a client reply that never comes in this test.
      Json answer = co_await client->request("session/request_permission", std::move(params));
      outcome = "answered " + types::to_json_text(answer);
    } catch (const AcpClientError& e) {
      outcome = e.what();
    }
    co_return PromptStopReason::EndTurn;
  }
};

// The input ends right after the prompt, so the permission request is left unanswered. It fails
// with an AcpClientError whose text starts with "the client's input". The turn still answers
// end_turn, and the loop itself reports no error.
TEST(AcpServer, ARequestToTheClientFailsWhenTheInputEndsUnanswered) {
  auto delegate = std::make_shared<AskingDelegate>();
  Served r = serve(R"({"id":1,"method":"session/new"})"
                   "\n"
                   R"({"id":2,"method":"session/prompt","params":{"sessionId":"acp-0","prompt":[]}})"
                   "\n",
                   delegate);
  EXPECT_EQ(r.error, "");
  // rfind with position 0 equal to 0 checks that the text starts with the given prefix.
  EXPECT_EQ(delegate->outcome.rfind("the client's input", 0), 0u) << delegate->outcome;
  EXPECT_EQ(r.lines.back(), R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}})");
}

TEST(AcpServer, FramingAndInitialize) {
  // CR LF, a last line without its newline, a multi-megabyte line.
  std::string big(3 * 1024 * 1024, 'x');
  // The first line ends in CR LF, the second is over three megabytes with an unknown method, and
  // the third has no trailing newline. All three are still answered, the last one getting acp-1.
  Served r = serve("{\"id\":1,\"method\":\"session/new\"}\r\n{\"id\":2,\"method\":\"x\",\"params\":\"" + big +
                    "\"}\n{\"id\":3,\"method\":\"session/new\"}",
                std::make_shared<FakeDelegate>());
  ASSERT_EQ(r.lines.size(), 3u);
  EXPECT_EQ(r.lines[0], R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"acp-0"}})");
  EXPECT_TRUE(r.lines[1].starts_with(R"({"jsonrpc":"2.0","id":2,"error":{"code":-32601)"));
  EXPECT_EQ(r.lines[2], R"({"jsonrpc":"2.0","id":3,"result":{"sessionId":"acp-1"}})");

  // A line that is not UTF-8 ends the loop.
  Served bad = serve("{\"id\":1,\"method\":\"session/new\"}\n\"\xFF\"\n{\"id\":2,\"method\":\"session/new\"}\n",
                  std::make_shared<FakeDelegate>());
  // The loop stops at the bad line with an AcpIoError. The first line's answer is already out, and
  // the line after the bad one is never answered.
  EXPECT_EQ(bad.error, "stream did not contain valid UTF-8");
  EXPECT_EQ(bad.lines.size(), 1u);

  const std::string v1 =
      R"({"protocolVersion":1,"agentCapabilities":{"loadSession":false,"promptCapabilities":{"image":false,"audio":false,"embeddedContext":false},"mcpCapabilities":{"http":false,"sse":false},"sessionCapabilities":{},"auth":{}},"authMethods":[],"agentInfo":{"name":"kestrune","version":"1.35.0"}})";
  Served init = serve(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":1}})" "\n",
                   std::make_shared<FakeDelegate>());
  ASSERT_EQ(init.lines.size(), 1u);
  EXPECT_EQ(init.lines[0], R"({"jsonrpc":"2.0","id":0,"result":)" + v1 + "}");
  struct Case {
    const char* params;
    int version;
  };
  // Only params that read as version 0 get 0 back, whether keyed or positional, as with [0] or
  // [0,"a","b","c"]. Every other value, a missing version, or params that are not an object yield
  // 1. No other member ever changes the result.
  const Case cases[] = {
      {R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":true,"writeTextFile":true},"terminal":true},"clientInfo":{"name":"zed","version":"1"}})", 1},
      {R"({"protocolVersion":0})", 0},
      {R"({"protocolVersion":2})", 1},
      {R"({"protocolVersion":65535})", 1},
      {R"({})", 1},
      {R"({"protocolVersion":"1"})", 1},
      {R"({"protocolVersion":-1})", 1},
      {R"({"protocolVersion":65536})", 1},
      {R"({"protocolVersion":1.5})", 1},
      {"null", 1},
      {"3", 1},
      {R"("x")", 1},
      {"[0]", 0},
      {"[]", 1},
      {R"([0,null,null,null,null])", 1},
      {R"([0,"a","b","c"])", 0},
      {R"({"protocolVersion":0,"clientCapabilities":"x","_meta":4,"other":{"deep":1}})", 0},
      {R"({"protocolVersion":0,"clientCapabilities":{"fs":3,"terminal":"yes"},"clientInfo":{"name":"n"}})", 0},
  };
  for (const auto& c : cases) {
    // Calls the handler directly, with no server loop, to check the reply built for each params
    // value.
    Json answer = handle_acp_initialize(types::parse_json(c.params), "id");
    EXPECT_EQ(answer["result"]["protocolVersion"], c.version) << c.params;
    EXPECT_EQ(answer["id"], "id");
    // With the version reset, the rest of the result must equal v1 exactly, so the capabilities
    // never depend on the client's params.
    answer["result"]["protocolVersion"] = 1;
    EXPECT_EQ(types::to_json_text(answer["result"]), v1) << c.params;
  }
}

// Builds one prompt request line, ending in a newline, ready to be joined with others into an
// input.
std::string prompt_line(int id, const std::string& session, const std::string& blocks) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"session/prompt","params":{"sessionId":")" +
         session + R"(","prompt":)" + blocks + "}}\n";
}

// The text is inserted without escaping, so it must not contain quotes or backslashes.
std::string chunk_line(const std::string& session, const std::string& text) {
  return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":")" + session +
         R"(","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":")" + text + R"("}}}})";
}

// Only the two text blocks are joined, with "\n", into the prompt text "A\nB". The image block is
// left out of it.
TEST(AcpServer, PromptTurnsWithAFakeDelegate) {
  // Nothing pushed: one line, the answer. The prompt text joins the text blocks.
  auto quiet = std::make_shared<FakeDelegate>();
  Served r = serve(R"({"id":0,"method":"session/new"})" "\n" +
                    prompt_line(1, "acp-0", R"([{"type":"text","text":"A"},{"type":"image","data":"x","mimeType":"image/png"},["text",null,"B"]])"),
                quiet);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[1], R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"end_turn"}})");
  EXPECT_EQ(quiet->prompts, (std::vector<std::pair<std::string, std::string>>{{"acp-0", "A\nB"}}));

  // Updates come before the answer, in order; a blocked turn refuses a
  // second prompt of its session, is cancelled by session/cancel... and by
  // the end of input, and still answers.
  auto blocking = std::make_shared<FakeDelegate>();
  blocking->chunks = {"one", "two"};
  blocking->block = true;
  // No session/cancel is sent here, so it is the end of input that cancels both blocked turns.
  Served b = serve(R"({"id":0,"method":"session/new"})" "\n" R"({"id":1,"method":"session/new"})" "\n" +
                    prompt_line(2, "acp-0", "[]") + prompt_line(3, "acp-0", "[]") + prompt_line(4, "acp-1", "[]"),
                blocking);
  // Lines of the loop and of the two turns interleave; each stream keeps its order.
  std::vector<std::string> lines = b.lines;
  // Nine lines: two session/new answers, one refusal, then two chunks plus an answer for each of
  // the two sessions.
  ASSERT_EQ(lines.size(), 9u);
  const std::string refused = error_line("3", -32600, "a turn is already in flight for session `acp-0`");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), refused), 1);
  std::vector<std::string> acp0;
  std::vector<std::string> acp1;
  // The first two lines are the session/new answers and are skipped. Answer id 4 contains no
  // session id, so it falls into acp1.
  for (size_t i = 2; i < lines.size(); ++i) {
    if (lines[i] == refused) continue;
    (lines[i].find("acp-0") != std::string::npos || lines[i].find("\"id\":2") != std::string::npos ? acp0 : acp1)
        .push_back(lines[i]);
  }
  EXPECT_EQ(acp0, (std::vector<std::string>{chunk_line("acp-0", "one"), chunk_line("acp-0", "two"),
                                            R"({"jsonrpc":"2.0","id":2,"result":{"stopReason":"cancelled"}})"}));
  EXPECT_EQ(acp1, (std::vector<std::string>{chunk_line("acp-1", "one"), chunk_line("acp-1", "two"),
                                            R"({"jsonrpc":"2.0","id":4,"result":{"stopReason":"cancelled"}})"}));

  // A finished turn frees its session: a later prompt is admitted.
  auto done = std::make_shared<FakeDelegate>();
  // The delegate's answer is passed through as the written stop reason "max_turn_requests".
  done->answer = PromptStopReason::MaxTurnRequests;
  Served again = serve(R"({"id":0,"method":"session/new"})" "\n" + prompt_line(1, "acp-0", "[]"), done);
  EXPECT_EQ(again.lines.back(), R"({"jsonrpc":"2.0","id":1,"result":{"stopReason":"max_turn_requests"}})");
}

TEST(AcpServer, AClosedStandardOutput) {
  // The loop's own write fails: the loop ends with that error.
  Served loop = serve(R"({"id":0,"method":"session/new"})" "\n", std::make_shared<FakeDelegate>(), 0);
  EXPECT_EQ(loop.error, asio::error::make_error_code(asio::error::broken_pipe).message());

  // Inside a turn: one WARN per failed write, the session is freed, the loop
  // goes on and ends normally.
  testing_log::LogCapture logs("warn");
  auto delegate = std::make_shared<FakeDelegate>();
  delegate->chunks = {"a", "b"};
  // With ok_writes 1, only the session/new answer lands. Both chunks and the prompt answer fail,
  // are logged as warnings, and do not stop the loop.
  Served turn = serve(R"({"id":0,"method":"session/new"})" "\n" + prompt_line(1, "acp-0", "[]"), delegate, 1);
  EXPECT_EQ(turn.error, "");
  EXPECT_EQ(turn.lines.size(), 1u);
  EXPECT_EQ(logs.matching("failed to write session/update").size(), 2u);
  EXPECT_EQ(logs.matching("failed to write prompt response").size(), 1u);
}

// ------------------------------------------------------------ runtime delegate

using agent::testing::script;
using agent::testing::text_turn;
using agent::testing::tool_turn;

// The updates one prompt pushes, written, and its stop reason.
std::pair<std::vector<std::string>, PromptStopReason> run_prompt(AcpRuntimeDelegate& d, const std::string& session,
                                                                 const std::string& text) {
  // Runs one prompt to completion on the shared runtime, then drains every update it queued. The
  // channel's capacity of 1024 lets the sends finish without a reader running at the same time.
  return rt().run([&]() -> asio::awaitable<std::pair<std::vector<std::string>, PromptStopReason>> {
    async::Channel<SessionUpdate> channel = async::make_channel<SessionUpdate>(1024);
    // The token is default-built and is not cancelled anywhere in this helper.
    PromptStopReason reason = co_await d.prompt(session, text, std::move(channel.sender), async::CancellationToken());
    std::vector<std::string> out;
    for (;;) {
      // try_recv yields nothing once the queue is empty, which ends the drain.
      std::optional<SessionUpdate> u = channel.receiver.try_recv();
      if (!u) break;
      out.push_back(types::to_json_text(serialize_session_update(*u)));
    }
    co_return std::make_pair(out, reason);
  }());
}

TEST(AcpRuntimeDelegate, EventsBecomeUpdatesAndHistoriesCarryOver) {
  // The name-to-kind mapping is exact and case-sensitive: "Read_file" falls back to Other.
  EXPECT_EQ(tool_kind_for_tool("edit_file"), ToolKind::Edit);
  EXPECT_EQ(tool_kind_for_tool("run_command"), ToolKind::Execute);
  EXPECT_EQ(tool_kind_for_tool("git_status"), ToolKind::Read);
  EXPECT_EQ(tool_kind_for_tool("rollback"), ToolKind::Other);
  EXPECT_EQ(tool_kind_for_tool("Read_file"), ToolKind::Other);

  // The toolbox is empty, so the scripted read_file call fails with "not in toolbox". The model
  // then answers "done".
  agent::AgentConfig config("mock", script({tool_turn({{"c1", "read_file", R"({"path":"a"})"}}), text_turn("done")}),
                            std::make_shared<agent::Toolbox>());
  AcpRuntimeDelegate d(config);
  auto [updates, reason] = run_prompt(d, "acp-0", "hi");
  EXPECT_EQ(reason, PromptStopReason::EndTurn);
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0], R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"read_file","kind":"read"})");
  EXPECT_TRUE(updates[1].starts_with(
      R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","content":[{"type":"content","content":{"type":"text","text":")"))
      << updates[1];
  EXPECT_NE(updates[1].find("not in toolbox"), std::string::npos) << updates[1];
  EXPECT_EQ(updates[2], R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"done"}})");
  // The second prompt continues the first turn's transcript.
  std::vector<types::Message> first = d.history("acp-0");
  // The first turn leaves at least four messages, beginning with the user's "hi".
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first.front().content, "hi");
  run_prompt(d, "acp-0", "again");
  std::vector<types::Message> second = d.history("acp-0");
  // The second prompt adds exactly two messages after an unchanged copy of the first turn's
  // history. The first of them is the new user text.
  ASSERT_EQ(second.size(), first.size() + 2);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), second.begin()));
  EXPECT_EQ(second[first.size()].content, "again");
  // A session that was never prompted has an empty history.
  EXPECT_TRUE(d.history("acp-1").empty());
}

TEST(AcpRuntimeDelegate, LimitsAndFailures) {
  // The model asks for tools on every call: the iteration limit.
  agent::AgentConfig looping("mock", script({tool_turn({{"c", "grep", "{}"}})}), std::make_shared<agent::Toolbox>());
  looping.max_iterations = 2;
  AcpRuntimeDelegate limited(looping);
  EXPECT_EQ(run_prompt(limited, "acp-0", "go").second, PromptStopReason::MaxTurnRequests);

  // A failing model: a "⚠ " chunk, end_turn, and the history untouched.
  agent::AgentConfig failing("mock", std::make_shared<agent::testing::FailingBackend>(true),
                             std::make_shared<agent::Toolbox>());
  AcpRuntimeDelegate broken(failing);
  // The failure comes out as a text chunk and an end_turn stop, not as an error. The session's
  // history stays empty.
  auto [updates, reason] = run_prompt(broken, "acp-0", "hi");
  EXPECT_EQ(reason, PromptStopReason::EndTurn);
  ASSERT_FALSE(updates.empty());
  EXPECT_NE(updates.back().find("\"text\":\"\xE2\x9A\xA0 agent run failed: "), std::string::npos) << updates.back();
  EXPECT_TRUE(broken.history("acp-0").empty());
}

}  // namespace
}  // namespace kestrune::acp
