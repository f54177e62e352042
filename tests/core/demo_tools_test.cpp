/*
 * Tests the in-memory demo note tools: their initial text and two descriptors, how demo_write_note
 * checks its text argument, how with_demo_tools merges them into a copy of a boot toolbox, and
 * full agent runs over a scripted mock backend. The note lives in the tools object, so a write
 * changes what later reads return, and the merged toolbox serves both tools through one client.
 * The last test runs twice over one shared toolbox, the second time with a ConsultGate built from
 * read_only_tool_names, so the refused write leaves the first run's note.
 */
#include <gtest/gtest.h>

#include "agent/gates.h"
#include "async/runtime.h"
#include "core/demo_tools.h"
#include "llm/mock.h"
#include "runtime/agent_runtime.h"
#include "types/json.h"

using namespace kestrune;
using core::DemoNoteTools;

namespace {

// Every read result is this prefix followed by the note text.
const std::string kPrefix = "便签内容：";

agent::CallToolResult write(DemoNoteTools& tools, const types::Json& args) {
  return tools.call("demo_write_note", args);
}

}  // namespace

TEST(DemoNoteTools, FreshNoteAndDescriptors) {
  // Pins the initial note's size, so any change to its text fails here.
  EXPECT_EQ(DemoNoteTools::kInitialNote.size(), 108u);
  DemoNoteTools tools;
  auto read = tools.call("demo_read_note", types::Json());
  EXPECT_FALSE(read.is_error);
  EXPECT_EQ(read.text, kPrefix + DemoNoteTools::kInitialNote);
  EXPECT_TRUE(read.parts.empty());

  auto d = DemoNoteTools::descriptors();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "demo_read_note");
  EXPECT_FALSE(d[0].changes_state);
  // The read tool declares no properties; a read with extra arguments still succeeds, as the write
  // test shows.
  EXPECT_EQ(types::to_json_text(d[0].parameters), R"({"type":"object","properties":{}})");
  EXPECT_EQ(d[1].name, "demo_write_note");
  EXPECT_TRUE(d[1].changes_state);
  EXPECT_EQ(types::to_json_text(d[1].parameters),
            R"({"type":"object","properties":{"text":{"type":"string","description":"New note contents."}},)"
            R"("required":["text"]})");
  // rfind with position 0 is a prefix check, so only the start of the description is fixed.
  EXPECT_EQ(d[1].description->rfind("[WRITE] Overwrite the in-memory demo note.", 0), 0u);
}

TEST(DemoNoteTools, WritesKeepBlanksAndRefuseEmptyText) {
  DemoNoteTools tools;
  auto ok = write(tools, types::parse_json(R"({"text":"  hello  "})"));
  EXPECT_FALSE(ok.is_error);
  EXPECT_EQ(ok.text, "已写入 demo 便签：  hello  ");
  EXPECT_EQ(tools.call("demo_read_note", types::parse_json(R"({"ignored":1})")).text, kPrefix + "  hello  ");

  // Blank-only text (including U+3000), non-string or null text, a missing key and non-object
  // arguments all get the same error text.
  const char* refused[] = {R"({"text":"   "})", R"({"text":"\u3000\n"})", R"({"text":5})",
                           R"({"text":null})", R"({})",                   R"(["text"])",
                           R"("text")"};
  for (const char* args : refused) {
    auto r = write(tools, types::parse_json(args));
    EXPECT_TRUE(r.is_error) << args;
    EXPECT_EQ(r.text, "demo_write_note 需要非空的 `text` 参数") << args;
  }
  // The refused writes left the note as it was.
  EXPECT_EQ(tools.call("demo_read_note", types::Json()).text, kPrefix + "  hello  ");

  auto unknown = tools.call("demo_erase_note", types::Json());
  EXPECT_TRUE(unknown.is_error);
  EXPECT_EQ(unknown.text, "unknown demo tool: demo_erase_note");
}

TEST(DemoNoteTools, JoinTheBootToolboxOnceAndOnlyTheReadToolIsReadOnly) {
  // A stub client whose methods return empty values; only its pointer identity is compared.
  struct Other final : agent::McpClient {
    asio::awaitable<agent::ToolSourceIdentity> connect() override { co_return agent::ToolSourceIdentity{"other", "0"}; }
    asio::awaitable<std::vector<agent::ToolDescriptor>> list_tools() override {
      co_return std::vector<agent::ToolDescriptor>{};
    }
    asio::awaitable<agent::CallToolResult> call_tool(std::string, types::Json) override {
      co_return agent::CallToolResult{};
    }
    asio::awaitable<void> shutdown() override { co_return; }
  };
  agent::Toolbox boot;
  auto other = std::make_shared<Other>();
  boot.register_tool({"git_status", "status", types::Json::object(), false}, other);
  // A boot tool with a demo tool's name is replaced, not duplicated: 2 boot tools plus 2 demo
  // tools minus 1 replaced gives 3.
  boot.register_tool({"demo_write_note", "an older tool of that name", types::Json::object(), false}, other);

  agent::Toolbox with = core::with_demo_tools(boot);
  EXPECT_EQ(boot.size(), 2u);  // the boot toolbox itself is left alone
  EXPECT_EQ(with.size(), 3u);
  ASSERT_NE(with.find("demo_write_note"), nullptr);
  EXPECT_TRUE(with.find("demo_write_note")->descriptor.changes_state);
  EXPECT_EQ(with.find("demo_write_note")->client, with.find("demo_read_note")->client);
  EXPECT_EQ(with.find("git_status")->client, other);

  // With an empty boot toolbox, only the read tool counts as read-only, since the write descriptor
  // has changes_state set.
  EXPECT_EQ(agent::read_only_tool_names(core::with_demo_tools({})),
            (std::set<std::string, std::less<>>{"demo_read_note"}));
}

// A turn that writes the note changes what the next read returns; a consult
// turn cannot write it.
TEST(DemoNoteTools, ScriptedTurnsWriteThenReadTheNote) {
  async::Runtime rt({2, 2});
  auto toolbox = std::make_shared<const agent::Toolbox>(core::with_demo_tools({}));

  // Each turn's tool call is run, and its result is fed to the next turn; the third turn ends the
  // run with done.
  const std::vector<types::MockTurn> script = {
      {"", {{"c1", "demo_write_note", R"({"text":"buy milk"})"}}},
      {"", {{"c2", "demo_read_note", "{}"}}},
      {"done", {}},
  };
  agent::AgentConfig config("mock", llm::MockBackend::with_script(script), toolbox);
  auto outcome = rt.run(runtime::run_agent_to_outcome(config, {types::Message::user("note it")}, {}));
  std::vector<std::string> tool_texts;
  for (const auto& m : outcome.transcript) {
    if (m.role == types::Role::Tool) tool_texts.push_back(m.content);
  }
  EXPECT_EQ(tool_texts, (std::vector<std::string>{"已写入 demo 便签：buy milk", kPrefix + "buy milk"}));

  // Consult: the gate refuses the write, and the note stays.
  const std::vector<types::MockTurn> consult_script = {
      {"", {{"c3", "demo_write_note", R"({"text":"overwritten"})"}}},
      {"", {{"c4", "demo_read_note", "{}"}}},
      {"done", {}},
  };
  agent::AgentConfig consult("mock", llm::MockBackend::with_script(consult_script), toolbox);
  // The gate's allowed set comes from the same toolbox, so demo_write_note is outside it; the
  // toolbox is shared with the first run and still holds buy milk.
  consult.gate = std::make_shared<agent::ConsultGate>(nullptr, agent::read_only_tool_names(*toolbox), nullptr);
  auto refused = rt.run(runtime::run_agent_to_outcome(consult, {types::Message::user("try")}, {}));
  ASSERT_GE(refused.transcript.size(), 5u);
  std::string last_tool;
  for (const auto& m : refused.transcript) {
    if (m.role == types::Role::Tool) last_tool = m.content;
  }
  // The last tool message is the read, which still shows the first run's text.
  EXPECT_EQ(last_tool, kPrefix + "buy milk");
}
