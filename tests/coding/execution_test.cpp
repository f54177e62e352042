/*
 * Exercises the two execution paths of a governed workspace: run_shell_command runs shell text in
 * the work tree, and run_js_snippet runs JavaScript through a deno runtime in a scratch directory.
 * Results are texts headed by a status line such as "[exit 0]" or a timeout notice, followed by
 * captured output, and each completed run leaves one audit record whose summary repeats the input
 * with its outcome. The tests also check that server secrets are filtered from a command's
 * environment, that a deadline or an abandoned call kills the shell and the processes it started,
 * and that denials and launch failures end as CodingError.
 */
#include "coding/execution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/task.h"
#include "coding/governed_fixture.h"
#include "growing_window.h"
#include "test_paths.h"

namespace kestrune::coding {
namespace {

using namespace testing_coding;
using namespace std::chrono_literals;
using testing_process::is_alive;
using testing_process::wait_until_gone;

// Default limits except the shell deadline, for the timeout tests that retry with growing
// deadlines.
ExecutionLimits limits_with_deadline(std::chrono::milliseconds deadline) {
  ExecutionLimits l;
  l.command_deadline = deadline;
  return l;
}

// The status line of a command stopped at `deadline`. The deadlines tried
// (700 ms doubled) are never whole seconds, so they show in milliseconds.
std::string timed_out_after(std::chrono::milliseconds deadline) {
  return "[timed out after " + std::to_string(deadline.count()) + "ms; partial output below]";
}

std::string command(const GovernedFixture& f, std::string text, ExecutionLimits limits = {}) {
  return run(run_shell_command(f.governed, std::move(text), limits));
}

std::vector<int> pids_in(const std::string& file) {
  std::vector<int> out;
  std::istringstream in(read_file(file));
  // Reading stops at the first token that is not a number, so a half-written file yields fewer
  // ids.
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

TEST(RunCommand, ResultsAndRecords) {
  GovernedFixture f;
  // 300 characters in all: "true " plus 295 x.
  const std::string long_command = "true " + std::string(295, 'x');
  struct Case {
    std::string command;
    std::string text;
    std::string summary;
  };
  // Expected texts: stdout comes before stderr, a line break is put between them when stdout lacks
  // one, and "(no output)" follows the status when both are empty; the 300-character command keeps
  // its first 200 characters in the summary, then an ellipsis.
  const Case cases[] = {
      {"echo hi; echo err >&2", "[exit 0]\nhi\nerr\n", "echo hi; echo err >&2 (exit=0)"},
      {"exit 3", "[exit 3] (no output)", "exit 3 (exit=3)"},
      {"printf out; printf err >&2; exit 1", "[exit 1]\nout\nerr", "printf out; printf err >&2; exit 1 (exit=1)"},
      {"kill -9 $$", "[terminated by signal] (no output)", "kill -9 $$ (exit=signal)"},
      {"pwd", "[exit 0]\n" + f.ws.root.string() + "\n", "pwd (exit=0)"},
      {"cat", "[exit 0] (no output)", "cat (exit=0)"},  // standard input is the null device
      {long_command, "[exit 0] (no output)", "true " + std::string(195, 'x') + "\u2026 (exit=0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(command(f, c.command), c.text);
    // Every run appends one code.exec record under scope tool_call.run_command, without a
    // checkpoint.
    EXPECT_EQ(f.audit->records().back(), (Record{"code.exec", f.ws.id, "tool_call.run_command", c.summary, std::nullopt}));
  }
  // Shell commands take no checkpoints.
  EXPECT_EQ(f.checkpoint_labels(), std::vector<std::string>{});

  // Output past the cap is cut, whatever the command printed.
  std::string big = command(f, "head -c 200000 /dev/zero | tr '\\0' a");
  // 200000 bytes of output are kept to 65536, then a line break and "…[truncated]".
  EXPECT_EQ(big, "[exit 0]\n" + std::string(65536, 'a') + "\n\u2026[truncated]");
}

TEST(RunCommand, SecretsOfTheServerNeverReachACommand) {
  GovernedFixture f;
  // Set in the test process itself, so a command inheriting that environment unfiltered would see
  // them.
  ScopedEnv openai("OPENAI_API_KEY", "sk-test-secret");
  ScopedEnv at_rest("KESTRUNE_AT_REST_KEY", "rest-secret");
  ScopedEnv password("KESTRUNE_AUTH__PASSWORD", "pw-secret");
  ScopedEnv aws("AWS_SECRET_ACCESS_KEY", "aws-secret");
  // Set to show that a locale variable still passes the filter.
  ScopedEnv lang("LC_MESSAGES", "C");
  std::string env = command(f, "env");
  EXPECT_NE(env.find("\nPATH="), std::string::npos) << env;
  EXPECT_NE(env.find("\nLC_MESSAGES=C\n"), std::string::npos) << env;
  // Neither the values nor the name prefixes may appear anywhere in the env output.
  for (auto secret : {"sk-test-secret", "rest-secret", "pw-secret", "aws-secret", "OPENAI", "KESTRUNE", "AWS"}) {
    EXPECT_EQ(env.find(secret), std::string::npos) << secret;
  }

  const process::Environment block = {{"PATH", "/bin"}, {"GH_TOKEN", "t"}, {"LC_ALL", "C"}, {"PATH", "/second"},
                                      {"TERM", "\xff"}, {"HOME", "/h"}, {"GIT_DIR", "/x"}};
  // The filter keeps PATH, LC_ALL and HOME in their order, keeps only the first PATH, and drops
  // GH_TOKEN, GIT_DIR and the TERM entry with that value.
  EXPECT_EQ(command_environment(block), (process::Environment{{"PATH", "/bin"}, {"LC_ALL", "C"}, {"HOME", "/h"}}));
}

TEST(RunCommand, ATimeOutKillsTheWholeGroup) {
  GovernedFixture f;
  TempDir side;  // out of the work tree the command runs in
  const std::string pids = side.path() + "/pids";
  // The shell writes its own id, then the background sleep's id, then blocks in a second sleep
  // until the deadline.
  const std::string script = "echo $$ > '" + pids + "'; sleep 100 & echo $! >> '" + pids + "'; sleep 100";
  // The shell writes both ids before the deadline, unless a loaded machine
  // starts it late: then it runs again with a longer deadline.
  std::vector<int> started;
  std::chrono::milliseconds deadline{};
  auto text = test_timing::in_growing_window(700ms, [&](std::chrono::milliseconds d) {
    deadline = d;
    // Cleared on each attempt so ids left by an earlier, too-short attempt are not counted.
    std::filesystem::remove(pids);
    std::string t = command(f, script, limits_with_deadline(d));
    started = pids_in(pids);
    return started.size() == 2 ? std::optional(t) : std::nullopt;
  });
  ASSERT_TRUE(text) << "the shell never wrote both ids before the deadline";
  // Nothing was printed, so the timeout line is followed by " (no output)".
  EXPECT_EQ(*text, timed_out_after(deadline) + " (no output)");
  // A timed-out run is still recorded, its summary ending "(timed out)".
  EXPECT_EQ(f.audit->records().back().summary, script + " (timed out)");
  // Both the shell and its background child must go, so the kill reaches the whole process group,
  // not just the shell.
  for (int pid : started) EXPECT_TRUE(wait_until_gone(pid)) << pid;

  // What was printed before the deadline is kept.
  auto partial = test_timing::in_growing_window(700ms, [&](std::chrono::milliseconds d) {
    deadline = d;
    std::string t = command(f, "echo early; sleep 100", limits_with_deadline(d));
    return t.find("early") != std::string::npos ? std::optional(t) : std::nullopt;
  });
  ASSERT_TRUE(partial) << "the shell never printed before the deadline";
  // The partial output follows the status line on its own line.
  EXPECT_EQ(*partial, timed_out_after(deadline) + "\nearly\n");
}

// Waits d on the current executor without blocking its thread.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Starts a command that never ends, waits until it has written its process
// ids, then abandons the call.
asio::awaitable<void> abandon_command(const GovernedWorkspace* g, std::string pids) {
  auto ex = co_await asio::this_coro::executor;
  std::string text = "echo $$ > '" + pids + "'; sleep 100 & echo $! >> '" + pids + "'; wait";
  // Spawned as a separate task so it can be aborted while the command runs.
  auto call = async::spawn_task(ex, run_shell_command(*g, std::move(text), ExecutionLimits{}));
  while (pids_in(pids).size() < 2) co_await pause(5ms);
  // Abort, then join; the join may throw because of the abort, and that is ignored.
  call.abort();
  try {
    co_await call.join();
  } catch (const std::exception&) {
  }
}

TEST(RunCommand, AnAbandonedCallLeavesNoProcessBehind) {
  GovernedFixture f;
  TempDir side;  // out of the work tree the command runs in
  const std::string pids = side.path() + "/pids";
  run(abandon_command(&f.governed, pids));
  std::vector<int> started = pids_in(pids);
  ASSERT_EQ(started.size(), 2u);
  // Both ids must disappear after the abort: abandoning the call kills the shell and its child.
  for (int pid : started) EXPECT_TRUE(wait_until_gone(pid)) << pid;
  EXPECT_EQ(f.audit->records(), std::vector<Record>{}) << "an abandoned run is not recorded";
}

TEST(RunCommand, ADenialAndAMissingShell) {
  GovernedFixture f;
  f.gate->denials["tool_call.run_command"] = "exec off";
  CodingError denied = failure_of(run_shell_command(f.governed, "touch x", ExecutionLimits{}));
  EXPECT_EQ(denied.what(), std::string("denied by policy: tool_call.run_command (exec off)"));
  // A denied command never runs, so x is not created; the denial is recorded with the reason as
  // summary.
  EXPECT_FALSE(std::filesystem::exists(f.ws.root / "x"));
  EXPECT_EQ(f.audit->records(),
            (std::vector<Record>{{"code.exec_denied", f.ws.id, "tool_call.run_command", "exec off", std::nullopt}}));

  f.gate->denials.clear();
  TempDir empty;
  // PATH points at an empty directory so `sh` cannot be found.
  ScopedEnv path("PATH", empty.path());
  CodingError launch = failure_of(run_shell_command(f.governed, "true", ExecutionLimits{}));
  EXPECT_EQ(launch.what(), std::string("could not run `sh` (is it installed and on PATH?): No such file or directory (os error 2)"));
  // Still one record, the earlier denial: a launch failure is not recorded.
  EXPECT_EQ(f.audit->records().size(), 1u);
}

// ---------------------------------------------------------------- snippets

// The runtime from the npm package `deno` (tests/peers/deno), installed by
// scripts/setup.
std::string deno_binary() {
  std::string path = kestrune::testing::source_dir() + "/tests/peers/deno/node_modules/deno/deno";
  // A missing binary ends the test with a message naming the expected path.
  if (!std::filesystem::exists(path)) throw std::runtime_error("test peer missing (run scripts/setup): " + path);
  return path;
}

struct SnippetFixture : GovernedFixture {
  TempDir work;  // snippet directories are made here
  ExecutionLimits limits() const {
    ExecutionLimits l;
    // Snippet directories are created under work, so work_dir_empty shows whether each run removed
    // its own.
    l.snippet_work_dir = work.path();
    l.snippet_runtime = deno_binary();
    return l;
  }
  std::string snippet(std::string code, ExecutionLimits l) { return run(run_js_snippet(governed, std::move(code), l)); }
  std::string snippet(std::string code) { return snippet(std::move(code), limits()); }
  bool work_dir_empty() const { return std::filesystem::is_empty(work.path()); }
};

// True while a process whose command line mentions `needle` exists.
bool process_mentioning(const std::string& needle) {
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only numeric entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = read_file(e.path() / "cmdline");
    // A match counts only while is_alive also reports the process.
    if (cmdline.find(needle) != std::string::npos && is_alive(std::stoi(name))) return true;
  }
  return false;
}

TEST(RunCode, ResultsMaskingAndRecords) {
  SnippetFixture f;
  // A snippet result has the same status-line form as a shell command.
  EXPECT_EQ(f.snippet("console.log(1)"), "[exit 0]\n1\n");
  EXPECT_EQ(f.audit->records().back(),
            (Record{"code.exec_sandboxed", f.ws.id, "tool_call.run_code", "console.log(1) (exit=0)", std::nullopt}));

  const std::string token = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";
  std::string masked = f.snippet("console.log('" + token + "'); console.error('" + token + "'); Deno.exit(2)");
  // The token printed to stdout stays as it is, while the copy on stderr is masked; stderr follows
  // a blank line and a "stderr:" header.
  EXPECT_EQ(masked, "[exit 2]\n" + token + "\n\nstderr:\nBearer [redacted-token]\n");
  // The snippet's directory is removed and no checkpoint is taken.
  EXPECT_EQ(f.work_dir_empty(), true);
  EXPECT_EQ(f.checkpoint_labels(), std::vector<std::string>{});
}

TEST(RunCode, AnEndlessLoopTimesOutWithNothingLeft) {
  SnippetFixture f;
  ExecutionLimits l = f.limits();
  // A 1500 ms limit ends the endless loop.
  l.snippet_timeout = 1500ms;
  std::string text = f.snippet("console.log('before'); for (;;) {}", l);
  // The expected text is the timeout line alone; the "before" line is not part of it.
  EXPECT_EQ(text, "[timed out; partial output below]");
  EXPECT_EQ(f.audit->records().back().summary, "console.log('before'); for (;;) {} (timed out)");
  EXPECT_TRUE(f.work_dir_empty());
  // No process whose command line mentions the work directory outlives the timeout.
  EXPECT_FALSE(process_mentioning(f.work.path()));
}

TEST(RunCode, ExecutorFailuresAreExecErrorsWithoutRecords) {
  SnippetFixture f;
  // 65537 bytes, one past the 65536-byte cap, is refused as an Exec error before anything runs.
  CodingError big = failure_of(run_js_snippet(f.governed, std::string(65537, ' '), f.limits()));
  EXPECT_EQ(big.kind(), CodingError::Kind::Exec);
  EXPECT_EQ(big.what(), std::string("sandboxed code execution failed: snippet exceeds 65536 byte cap (got 65537 bytes)"));

  ExecutionLimits missing_dir = f.limits();
  missing_dir.snippet_work_dir = f.work.path() + "/missing";
  CodingError dir = failure_of(run_js_snippet(f.governed, "1", missing_dir));
  // The missing work directory fails when the snippet's temporary directory is created under it.
  EXPECT_EQ(dir.what(), "sandboxed code execution failed: create tempdir under " + f.work.path() +
                            "/missing: No such file or directory (os error 2)");
  // Neither executor failure leaves a record.
  EXPECT_EQ(f.audit->records(), std::vector<Record>{});

  // A runtime the shell cannot find is the shell's own failure: a result.
  ExecutionLimits no_runtime = f.limits();
  no_runtime.snippet_runtime = f.work.path() + "/no-such-deno";
  std::string text = f.snippet("1", no_runtime);
  // 127 is the shell's status for a command it cannot find; the text starts with the status line
  // and the stderr header.
  EXPECT_EQ(text.rfind("[exit 127]\nstderr:\n", 0), 0u) << text;
  // Unlike the failures above, this run completed and is recorded with exit=127.
  EXPECT_EQ(f.audit->records().back().summary, "1 (exit=127)");
  EXPECT_TRUE(f.work_dir_empty());

  f.gate->denials["tool_call.run_code"] = "no";
  CodingError denied = failure_of(run_js_snippet(f.governed, "1", f.limits()));
  EXPECT_EQ(denied.what(), std::string("denied by policy: tool_call.run_code (no)"));
  // The denial is recorded as code.exec_sandboxed_denied.
  EXPECT_EQ(f.audit->records().back().action, "code.exec_sandboxed_denied");
}

}  // namespace
}  // namespace kestrune::coding
