// `kestrune acp` as an editor starts it: the real binary on a temporary
// data directory, driven by the official ACP SDK client.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "serve_e2e_support.h"
#include "types/json.h"

using namespace kestrune;
using namespace kestrune::testing;

namespace {

// Runs `command` in a shell; its standard output and exit status.
std::pair<std::string, int> run_shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {"", -1};
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string env_prefix(const ServeEnv& e) {
  std::string s = "env";
  for (const auto& [k, v] : e.env()) s += " " + k + "='" + v + "'";
  return s;
}

}  // namespace

TEST(AcpCommand, WithoutProvidersEveryPromptGetsTheFixedReply) {
  ServeEnv e;
  // A first start creates and migrates the store, then ends with its input.
  auto [first, status] = run_shell(env_prefix(e) + " '" KESTRUNE_BINARY "' acp < /dev/null 2>/dev/null");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(first, "");
  e.sql("DELETE FROM llm_providers");
  const std::string stderr_file = e.dir.path() + "/acp-stderr.txt";
  auto [out, node_status] = run_shell("cd '" KESTRUNE_SOURCE_DIR "/tests/peers/acp' && " + env_prefix(e) +
                                      " node --no-warnings acp_client.mjs '" KESTRUNE_BINARY "' acp 2>'" + stderr_file +
                                      "'");
  ASSERT_EQ(node_status, 0) << out;
  types::Json r = types::parse_json(out);
  EXPECT_EQ(r["invalid"], types::Json::array()) << types::to_json_text(r["invalid"]);
  EXPECT_EQ(r["linesParse"], true);
  EXPECT_EQ(r["exitCode"], 0);
  const std::string chunk =
      R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"No LLM providers configured. Register one via `kestrune provider register`."}})";
  // The SDK hands updates over re-ordered by its own schema: compare by member.
  EXPECT_EQ(nlohmann::json(r["updates"]["acp-0"]), nlohmann::json::parse("[" + chunk + "," + chunk + "]"))
      << types::to_json_text(r["updates"]["acp-0"]);
  EXPECT_EQ(types::to_json_text(r["stops"]["acp-0"]), R"(["end_turn","end_turn"])");
  std::string err = run_shell("cat '" + stderr_file + "'").first;
  EXPECT_NE(err.find("acp: llm_providers table is empty — using MockBackend"), std::string::npos) << err;
  EXPECT_NE(err.find("acp: serving Agent Client Protocol over stdio"), std::string::npos) << err;
}

TEST(AcpCommand, FailuresCarryTheirContext) {
  ServeEnv e;
  // A line that is not UTF-8.
  auto [out, status] = run_shell("printf '\\377\\n' | " + env_prefix(e) + " '" KESTRUNE_BINARY "' acp 2>&1 >/dev/null");
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("acp serve loop"), std::string::npos) << out;
  EXPECT_NE(out.find("stream did not contain valid UTF-8"), std::string::npos) << out;
  // A store that cannot be created.
  auto [db, db_status] = run_shell(env_prefix(e) + " KESTRUNE_DATABASE__URL='sqlite:///proc/none/x.db' '" KESTRUNE_BINARY
                                   "' acp < /dev/null 2>&1 >/dev/null");
  EXPECT_NE(db_status, 0);
  EXPECT_NE(db.find("acp: db connect"), std::string::npos) << db;
  // A malformed at-rest key.
  auto [key, key_status] = run_shell(env_prefix(e) + " KESTRUNE_AT_REST_KEY='not-a-key' '" KESTRUNE_BINARY
                                     "' acp < /dev/null 2>&1 >/dev/null");
  EXPECT_NE(key_status, 0);
  EXPECT_NE(key.find("acp: load at-rest encryption key"), std::string::npos) << key;
}
