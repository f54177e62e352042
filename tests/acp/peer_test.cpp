// The agent loop with the runtime delegate, spawned as a process and driven
// by the official ACP SDK client (tests/peers/acp, pinned).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/node_peer.h"
#include "types/json.h"
#include "test_paths.h"

namespace kestrune::acp {
namespace {

using types::Json;

Json drive(std::vector<std::string> args) {
  std::string out = providers_test::run_node_peer("acp", "acp_client.mjs", args);
  if (out.empty()) return Json::object();
  return types::parse_json(out);
}

TEST(AcpSdkPeer, PromptsWithToolCallUpdates) {
  // The second argument lists the model's scripted replies: a read_file call first, then the text
  // "done".
  Json r = drive({kestrune::testing::build_path(KESTRUNE_ACP_DRIVER), R"([{"tool_calls":[{"id":"c1","name":"read_file","arguments_json":"{\"path\":\"a\"}"}]},{"text":"done"}])"});
  EXPECT_EQ(r["invalid"], Json::array()) << types::to_json_text(r["invalid"]);
  EXPECT_EQ(r["linesParse"], true);
  EXPECT_EQ(r["exitCode"], 0);
  EXPECT_EQ(r["initialize"]["protocolVersion"], 1);
  // The client is expected to open two sessions, and their ids come out in the order they were
  // created.
  EXPECT_EQ(types::to_json_text(r["sessions"]), R"(["acp-0","acp-1"])");
  const Json& a = r["updates"]["acp-0"];
  // Four updates arrive for acp-0: the tool call, its failed update, and one text chunk for each
  // of the two prompts.
  ASSERT_EQ(a.size(), 4u) << types::to_json_text(a);
  // The SDK hands updates over re-ordered by its own schema: compare by member.
  auto same = [](const Json& got, const char* want) { return nlohmann::json(got) == nlohmann::json::parse(want); };
  EXPECT_TRUE(same(a[0], R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"read_file","kind":"read"})"))
      << types::to_json_text(a[0]);
  EXPECT_EQ(a[1]["status"], "failed");
  EXPECT_NE(a[1]["content"][0]["content"]["text"].get<std::string>().find("not in toolbox"), std::string::npos);
  EXPECT_TRUE(same(a[2], R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"done"}})"))
      << types::to_json_text(a[2]);
  EXPECT_EQ(a[3], a[2]);  // the second prompt: the script's last reply again
  EXPECT_EQ(types::to_json_text(r["stops"]["acp-0"]), R"(["end_turn","end_turn"])");
}

TEST(AcpSdkPeer, TwoSessionsAtOnceAreCancelled) {
  // With --cancel, the scripted tool never returns, so both sessions stay blocked in their first
  // turn until the client cancels them. Each one must still have reported its tool call before
  // stopping with "cancelled".
  Json r = drive({"--cancel", kestrune::testing::build_path(KESTRUNE_ACP_DRIVER), R"([{"tool_calls":[{"id":"w","name":"wait_forever","arguments_json":"{}"}]}])"});
  EXPECT_EQ(r["invalid"], Json::array()) << types::to_json_text(r["invalid"]);
  EXPECT_EQ(r["linesParse"], true);
  EXPECT_EQ(r["exitCode"], 0);
  for (const char* sid : {"acp-0", "acp-1"}) {
    EXPECT_EQ(types::to_json_text(r["stops"][sid]), R"(["cancelled"])") << sid;
    EXPECT_EQ(r["updates"][sid][0]["sessionUpdate"], "tool_call") << sid;
  }
}

}  // namespace
}  // namespace kestrune::acp
