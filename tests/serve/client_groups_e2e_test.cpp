// The `hotl`, `skills` and `tasks` client commands against `kestrune serve`
// with owner authentication on.
#include <gtest/gtest.h>

#include "serve_e2e_support.h"
#include "types/json.h"

using namespace kestrune::testing;

TEST(ServedClientGroups, HotlPoliciesSkillsAndTasksWithTheOwnerCredentials) {
  ServeEnv e;
  auto env = e.env();
  env["KESTRUNE_AUTH__USERNAME"] = "owner";
  env["KESTRUNE_AUTH__PASSWORD"] = "pw";
  ServerProcess server({"serve", "--port", "0"}, env);
  ASSERT_TRUE(server.wait_for_output("running at")) << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port().value_or(0));
  RunOptions owner;
  owner.env = {{"KESTRUNE_AUTH__USERNAME", "owner"}, {"KESTRUNE_AUTH__PASSWORD", "pw"}};
  auto hotl = [&](std::vector<std::string> args, const RunOptions& opts) {
    args.insert(args.begin(), {"hotl", "--api-base", base});
    return run_kestrune(args, opts);
  };

  auto created = hotl({"policy", "create", "--scope", "tool_call.x", "--window-secs", "60", "--max-count", "3",
                       "--escalate-to", "alice"},
                      owner);
  ASSERT_EQ(created.status, 0) << created.err;
  auto policy = kestrune::types::parse_json(created.out);
  const std::string id = policy["id"].get<std::string>();
  EXPECT_EQ(policy["max_count"], 3);

  auto list = hotl({"policy", "list"}, owner);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("tool_call.x"), std::string::npos) << list.out;

  // Only the option given changes; the others keep their values.
  auto updated = hotl({"policy", "update", "--id", id, "--max-count", "5"}, owner);
  ASSERT_EQ(updated.status, 0) << updated.err;
  auto got = hotl({"policy", "get", "--id", id}, owner);
  ASSERT_EQ(got.status, 0) << got.err;
  auto read = kestrune::types::parse_json(got.out);
  EXPECT_EQ(read["max_count"], 5);
  EXPECT_EQ(read["escalate_to"], "alice");
  EXPECT_EQ(read["window_seconds"], 60);

  EXPECT_EQ(hotl({"policy", "delete", "--id", id}, owner).out, "deleted " + id + "\n");
  EXPECT_EQ(hotl({"pending"}, owner).out, "no pending decisions\n");
  // This server has no check route.
  auto check = hotl({"check", "--scope", "s", "--amount", "1"}, owner);
  EXPECT_EQ(check.status, 1);
  EXPECT_EQ(check.err.rfind("Error: API returned 404 Not Found: ", 0), 0u) << check.err;

  for (std::vector<std::string> args : {std::vector<std::string>{"pending"}, {"policy", "list"}}) {
    auto refused = hotl(args, RunOptions{});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("Error: API returned 401 Unauthorized: ", 0), 0u) << refused.err;
  }

  auto skills = run_kestrune({"skills", "--api-base", base, "list"}, owner);
  EXPECT_EQ(skills.status, 1);
  EXPECT_EQ(skills.err.rfind("Error: Endpoint returned 503 \u2014 the skill-packs subsystem", 0), 0u) << skills.err;

  auto tasks = run_kestrune({"tasks", "--api-base", base + "/", "list"}, owner);
  EXPECT_EQ(tasks.status, 0);
  EXPECT_EQ(tasks.out, "Tasks subsystem not yet wired (ships in v1.4). See ADR-0019.\n");
}
