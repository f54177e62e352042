// The API group client commands against `kestrune serve` with owner
// authentication on.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "serve_e2e_support.h"
#include "types/json.h"

using namespace kestrune::testing;

TEST(ServedClientGroups, HotlPoliciesSkillsAndTasksWithTheOwnerCredentials) {
  ServeEnv e;
  auto env = e.env();
  env["KESTRUNE_AUTH__USERNAME"] = "owner";
  env["KESTRUNE_AUTH__PASSWORD"] = "pw";
  // Port 0 leaves the choice of port to the server; the port is read only after "running at"
  // appears, and value_or(0) keeps the URL well formed if none was read.
  ServerProcess server({"serve", "--port", "0"}, env);
  ASSERT_TRUE(server.wait_for_output("running at")) << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port().value_or(0));
  RunOptions owner;
  // Client runs get only the owner credentials, which must match the server's; a default
  // RunOptions carries none, which is what the refused calls further down rely on.
  owner.env = {{"KESTRUNE_AUTH__USERNAME", "owner"}, {"KESTRUNE_AUTH__PASSWORD", "pw"}};
  // Prepends "hotl --api-base <base>" so each call names only its subcommand; args is taken by
  // value, so the caller's list is not changed.
  auto hotl = [&](std::vector<std::string> args, const RunOptions& opts) {
    args.insert(args.begin(), {"hotl", "--api-base", base});
    return run_kestrune(args, opts);
  };

  auto created = hotl({"policy", "create", "--scope", "tool_call.x", "--window-secs", "60", "--max-count", "3",
                       "--escalate-to", "alice"},
                      owner);
  ASSERT_EQ(created.status, 0) << created.err;
  // create prints the stored policy as JSON on stdout; its id is reused by update, get and delete.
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
  // The policy is read back with get rather than taken from update's output, so the unchanged
  // fields are checked as stored; note that "--window-secs" comes back as "window_seconds".
  auto got = hotl({"policy", "get", "--id", id}, owner);
  ASSERT_EQ(got.status, 0) << got.err;
  auto read = kestrune::types::parse_json(got.out);
  EXPECT_EQ(read["max_count"], 5);
  EXPECT_EQ(read["escalate_to"], "alice");
  EXPECT_EQ(read["window_seconds"], 60);

  // Only stdout is compared here; the exit status of delete and pending is not checked.
  EXPECT_EQ(hotl({"policy", "delete", "--id", id}, owner).out, "deleted " + id + "\n");
  EXPECT_EQ(hotl({"pending"}, owner).out, "no pending decisions\n");
  // This server has no check route.
  auto check = hotl({"check", "--scope", "s", "--amount", "1"}, owner);
  EXPECT_EQ(check.status, 1);
  // rfind(prefix, 0) == 0 is a starts-with test; the body the API returned after the prefix may
  // vary.
  EXPECT_EQ(check.err.rfind("Error: API returned 404 Not Found: ", 0), 0u) << check.err;
  // Nor the routes of `watch start` and `watch test`: they end the same way.
  const std::string spec = e.dir.path() + "/watch.yaml";
  // A minimal spec, so that "watch start --file" has a file to send and the failure comes from the
  // server's 404.
  std::ofstream(spec) << "id: w1\nschedule: \"0 * * * *\"\n";
  // Each args is a copy, so the insert leaves the initializer list alone; after it args[3] is
  // "start" or "test", which labels the failures.
  for (std::vector<std::string> args : {std::vector<std::string>{"start", "--file", spec}, {"test", "--id", "w1"}}) {
    args.insert(args.begin(), {"watch", "--api-base", base});
    auto watch = run_kestrune(args, owner);
    EXPECT_EQ(watch.status, 1) << args[3];
    // A failed watch command writes nothing to stdout.
    EXPECT_EQ(watch.out, "") << args[3];
    EXPECT_EQ(watch.err.rfind("Error: API returned 404 Not Found: ", 0), 0u) << watch.err;
  }

  for (std::vector<std::string> args : {std::vector<std::string>{"pending"}, {"policy", "list"}}) {
    // RunOptions{} sends no credentials, so a server with owner authentication refuses both
    // groups.
    auto refused = hotl(args, RunOptions{});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err.rfind("Error: API returned 401 Unauthorized: ", 0), 0u) << refused.err;
  }

  auto skills = run_kestrune({"skills", "--api-base", base, "list"}, owner);
  EXPECT_EQ(skills.status, 0) << skills.err;
  // Substring checks, so other skills and the listing's layout may vary.
  EXPECT_NE(skills.out.find("ar-collections"), std::string::npos) << skills.out;
  EXPECT_NE(skills.out.find("release-notes-team"), std::string::npos) << skills.out;

  // A base ending in "/" must work just as the bare base does.
  auto tasks = run_kestrune({"tasks", "--api-base", base + "/", "list"}, owner);
  EXPECT_EQ(tasks.status, 0);
  // The notice is pinned exactly, trailing newline included, with exit status 0.
  EXPECT_EQ(tasks.out, "Tasks subsystem not yet wired (ships in v1.4). See ADR-0019.\n");
}

// The signing key is given to the server only; the client runs carry just the owner credentials.
TEST(ServedClientGroups, OutcomesAndTheAuditEvidenceFolder) {
  ServeEnv e;
  auto env = e.env();
  env["KESTRUNE_AUTH__USERNAME"] = "owner";
  env["KESTRUNE_AUTH__PASSWORD"] = "pw";
  env["KESTRUNE_AUDIT_SIGNING_KEY"] = "client-groups-key";
  ServerProcess server({"serve", "--port", "0"}, env);
  ASSERT_TRUE(server.wait_for_output("running at")) << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port().value_or(0));
  RunOptions owner;
  owner.env = {{"KESTRUNE_AUTH__USERNAME", "owner"}, {"KESTRUNE_AUTH__PASSWORD", "pw"}};

  auto record = run_kestrune(
      {"outcomes", "--api-base", base, "record", "--agent-name", "a", "--kind", "hours_saved", "--value", "2"}, owner);
  ASSERT_EQ(record.status, 0) << record.err;
  // record prints the server's answer as JSON indented by two spaces.
  EXPECT_EQ(record.out, "{\n  \"ok\": true\n}\n");
  // The row may land a moment after the answer; the limit only guards a hang.
  std::string listed;
  // At most 200 tries 50 ms apart, about 10 s; the first try does not sleep and the loop stops as
  // soon as the listing names "hours_saved".
  for (int i = 0; i < 200 && listed.find("hours_saved") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listed = run_kestrune({"outcomes", "--api-base", base, "list"}, owner).out;
  }
  // The listing opens with a header row whose first column is RECORDED_AT.
  EXPECT_EQ(listed.rfind("RECORDED_AT", 0), 0u) << listed;
  EXPECT_NE(listed.find("hours_saved"), std::string::npos) << listed;

  const std::filesystem::path out = std::filesystem::path(e.dir.path()) / "evidence";
  // The 2020 to 2099 range covers every entry this run writes.
  auto bundle = run_kestrune({"audit", "--api-base", base + "/", "bundle", "--framework", "soc2", "--from",
                              "2020-01-01T00:00:00Z", "--to", "2099-01-01T00:00:00Z", "--out", out.string()},
                             owner);
  ASSERT_EQ(bundle.status, 0) << bundle.err;
  // Only the first line of stdout is pinned; more may follow it.
  EXPECT_EQ(bundle.out.rfind("evidence bundle written to " + out.string() + "\n", 0), 0u) << bundle.out;
  auto json = kestrune::types::parse_json(slurp((out / "audit-bundle.json").string()));
  // The framework "soc2" given on the command line appears in the header as "soc2-cc72".
  EXPECT_EQ(json["header"]["framework"], "soc2-cc72");
  EXPECT_EQ(slurp((out / "transcript.md").string()).rfind("# Agent run \u2014 compliance evidence bundle\n", 0), 0u);

  // No RunOptions, so this run has no credentials; it targets the same out folder.
  auto refused = run_kestrune({"audit", "--api-base", base, "bundle", "--framework", "soc2", "--from",
                               "2020-01-01T00:00:00Z", "--to", "2099-01-01T00:00:00Z", "--out", out.string()});
  EXPECT_EQ(refused.status, 1);
  // The 401 message must start the second line of stderr, since find('\n') + 1 is where that line
  // begins; with no newline, npos + 1 wraps to 0 and the message must start stderr instead.
  EXPECT_EQ(refused.err.find("Error: API returned HTTP 401"), refused.err.find('\n') + 1) << refused.err;
}

TEST(ServedClientGroups, ScheduleCommandsShareTheServersStoreAndChain) {
  ServeEnv e;
  auto env = e.env();
  env["KESTRUNE_LLM__MOCK"] = "1";
  env["KESTRUNE_SCHEDULER__ENABLED"] = "true";
  env["KESTRUNE_AUTH__USERNAME"] = "owner";
  env["KESTRUNE_AUTH__PASSWORD"] = "pw";
  env["KESTRUNE_AUDIT_SIGNING_KEY"] = "schedule-e2e-key";
  ServerProcess server({"serve", "--port", "0"}, env);
  ASSERT_TRUE(server.wait_for_output("running at")) << server.err();
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port().value_or(0));
  RunOptions cli;
  cli.env = env;
  cli.env.erase("SPDLOG_LEVEL");

  auto created = run_kestrune({"schedule", "create", "--name", "nightly", "--cron", "0 0 3 * * *", "--prompt", "hi"},
                              cli);
  ASSERT_EQ(created.status, 0) << created.err;
  // Assumes create's output has 8 characters before a 36-character job id.
  const std::string id = created.out.substr(8, 36);
  // run-now gets only the first 12 characters of the id; the reply must still echo the full id and
  // the job's name.
  auto fired = run_kestrune({"schedule", "run-now", id.substr(0, 12), "--server", base + "/"}, cli);
  ASSERT_EQ(fired.status, 0) << fired.err;
  EXPECT_EQ(fired.out.rfind("fired " + id + " (nightly)", 0), 0u) << fired.out;
  // The run lands once the mock turn ends; the limit only guards a hang.
  std::string runs;
  // At most 400 tries 50 ms apart, about 20 s; sql returns each row ending in a newline, so
  // exactly one succeeded run reads "succeeded\n".
  for (int i = 0; i < 400 && runs != "succeeded\n"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    runs = e.sql("SELECT status FROM scheduled_job_runs WHERE job_id = '" + id + "'");
  }
  EXPECT_EQ(runs, "succeeded\n");
  // The count below expects exactly two audit entries by cli:owner in the shared log.
  ASSERT_EQ(run_kestrune({"schedule", "pause", id}, cli).status, 0);

  // The server's export verifies the chain the CLI and the server wrote
  // together (a broken chain is refused with 409).
  auto bundle = run_kestrune({"audit", "--api-base", base, "bundle", "--framework", "soc2", "--from",
                              "2020-01-01T00:00:00Z", "--to", "2099-01-01T00:00:00Z", "--out",
                              e.dir.path() + "/evidence"},
                             cli);
  // Export succeeds only if the chain holding both writers' entries verifies.
  EXPECT_EQ(bundle.status, 0) << bundle.err;
  EXPECT_EQ(e.sql("SELECT count(*) FROM audit_log WHERE actor = 'cli:owner'"), "2\n");
  // The server must also have written audit entries of its own under another actor.
  EXPECT_NE(e.sql("SELECT count(*) FROM audit_log WHERE actor <> 'cli:owner'"), "0\n");
}
