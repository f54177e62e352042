/*
 * Tests the JavaScript execution tool in two layers. Pure helpers (shell quoting, command
 * building, output truncation and time-out clamping) are checked on fixed inputs. Then real Deno
 * and Node snippets run through run_exec_js on a small async runtime. The ExecRunTest fixture
 * points each config's work_dir at a fresh temporary directory and requires that directory to be
 * empty at teardown, so each run must remove its own run directory. Process checks rely on pids
 * that the snippets print or write to a file. Time-out tests widen their limit until the runtime
 * has visibly started.
 */
#include "mcp_exec_js/exec.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "growing_window.h"
#include "process/process_support.h"
#include "types/json.h"
#include "test_paths.h"

namespace kestrune::mcp_exec_js {
namespace {

using namespace std::chrono_literals;
using testing_process::is_alive;
using testing_process::TempDir;
using testing_process::wait_until_gone;

// The runtime from the npm package `deno` (tests/peers/deno), installed by
// scripts/setup.
std::string deno_binary() {
  // Throwing when the binary is absent makes the test fail with a setup hint instead of a
  // confusing spawn or exit-code failure.
  std::string path = kestrune::testing::source_dir() + "/tests/peers/deno/node_modules/deno/deno";
  if (!std::filesystem::exists(path)) throw std::runtime_error("test peer missing (run scripts/setup): " + path);
  return path;
}

// Lets command building be tested against a fixed environment instead of the real one. A name
// missing from the map gives nullopt, which is distinct from a present but empty value.
types::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Every word is wrapped in single quotes, even an empty or plain one. Each embedded single quote
// becomes close-quote, escaped quote, reopen: it's → 'it'\''s'. Dollar signs, backticks and double
// quotes stay literal inside single quotes.
TEST(ShellQuote, EveryWordIsQuotedAndQuotesSurvive) {
  struct Case {
    std::string_view in;
    std::string out;
  };
  const Case cases[] = {
      {"", "''"},
      {"deno", "'deno'"},
      {"it's", "'it'\\''s'"},
      {"a b$c`d`\"e\"", "'a b$c`d`\"e\"'"},
      {"''", "''\\'''\\'''"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
}

TEST(ExecCommand, ShellLineEnvironmentAndDirectory) {
  ExecJsConfig config = default_exec_js_config();
  // LANG holds a byte that is not valid UTF-8 and LC_ALL is empty. HOME and AWS_SECRET are not on
  // the allowlist.
  auto env = env_of({{"PATH", "/usr/bin:/bin"}, {"LANG", "\xff"}, {"LC_ALL", ""}, {"HOME", "/root"}, {"AWS_SECRET", "s"}});
  process::Command deno = build_exec_js_command(config, "/tmp/ks-exec-js-abc123", "/tmp/ks-exec-js-abc123/main.js", env);
  EXPECT_EQ(deno.program, "/bin/sh");
  // The data-segment limit is in KiB, so 1024 MB gives 1048576, with ulimit errors silenced. exec
  // replaces the shell so the runtime itself is the spawned process. Deno gets run --no-prompt and
  // a V8 heap flag with the same megabyte count.
  EXPECT_EQ(deno.args, (std::vector<std::string>{
                           "-c", "ulimit -d 1048576 2>/dev/null; unset PWD; exec 'deno' run --no-prompt "
                                 "--v8-flags=--max-old-space-size=1024 '/tmp/ks-exec-js-abc123/main.js'"}));
  EXPECT_EQ(deno.working_dir, std::optional<std::string>("/tmp/ks-exec-js-abc123"));
  // Only allowlisted variables, only valid UTF-8, empty values kept.
  EXPECT_EQ(deno.env, (std::optional<process::Environment>(process::Environment{{"PATH", "/usr/bin:/bin"}, {"LC_ALL", ""}})));

  // A quote in the runtime path checks that the program word is quoted too. max_memory_mb is
  // UINT64_MAX/1024 + 1 = 18014398509481984, so multiplying by 1024 would overflow. The ulimit
  // figure saturates at UINT64_MAX while the heap flag keeps the megabytes unchanged. Node gets
  // --no-deprecation and no run subcommand.
  config.runtime = "/opt/it's/node";
  config.runtime_kind = JsRuntimeKind::Node;
  config.max_memory_mb = std::numeric_limits<std::uint64_t>::max() / 1024 + 1;
  process::Command node = build_exec_js_command(config, "/r", "/r/main.js", env);
  EXPECT_EQ(node.args[1], "ulimit -d 18446744073709551615 2>/dev/null; unset PWD; exec '/opt/it'\\''s/node' --no-deprecation "
                          "--max-old-space-size=18014398509481984 '/r/main.js'");
}

// At most 65536 bytes are kept, and any excess adds a marker counting the dropped bytes. In the
// split case the input is 65535 + 2 = 65537 bytes, so the cut keeps only the lead byte of the
// pair. That lead byte is replaced and 1 byte is reported dropped. Invalid bytes elsewhere are
// replaced even when nothing is cut.
TEST(ExecOutput, CutAtTheCapWithAMarker) {
  const std::string fits(65536, 'a');
  const std::string marker1 = "\n\xE2\x80\xA6[truncated; 1 bytes dropped]";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
    bool cut;
  };
  const Case cases[] = {
      {"exactly the cap", fits, fits, false},
      {"one byte over", fits + "b", fits + marker1, true},
      {"a character split by the cut", std::string(65535, 'a') + "\xC3\xA9",
       std::string(65535, 'a') + "\xEF\xBF\xBD" + marker1, true},
      {"invalid bytes inside", "ok\xff\xfe!", "ok\xEF\xBF\xBD\xEF\xBF\xBD!", false},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, cut] = truncate_exec_output(c.in);
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(cut, c.cut);
  }
}

// The requested time-out is clamped to the configured one (60s → 30s, 5s → 5s). The remaining
// checks pin the defaults that other tests rely on.
TEST(ExecTimeout, TheConfigurationIsACeiling) {
  ExecJsConfig config = default_exec_js_config();
  EXPECT_EQ(effective_timeout(config, 60s), 30s);
  EXPECT_EQ(effective_timeout(config, 5s), 5s);
  EXPECT_EQ(config.timeout, 30s);
  EXPECT_EQ(config.max_memory_mb, 1024u);
  EXPECT_TRUE(config.redact_stderr);
  EXPECT_EQ(config.runtime, "deno");
}

// ---------------------------------------------------------------- real runs

class ExecRunTest : public ::testing::Test {
 protected:
  async::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  TempDir work;  // each run's directory is made here

  // Default config aimed at this fixture's work directory and the installed Deno binary. node()
  // derives from it, so both share work_dir.
  ExecJsConfig deno() {
    ExecJsConfig c = default_exec_js_config();
    c.work_dir = work.path();
    c.runtime = deno_binary();
    return c;
  }
  ExecJsConfig node() {
    ExecJsConfig c = deno();
    // Resolved through PATH, so the host must have node installed.
    c.runtime = "node";
    c.runtime_kind = JsRuntimeKind::Node;
    return c;
  }
  // Blocks until run_exec_js completes on rt. The 30s default equals the config ceiling, so it is
  // never clamped.
  ExecJsOutput run(ExecJsConfig config, std::string snippet, std::chrono::nanoseconds timeout = 30s) {
    return rt.run(run_exec_js(std::move(config), std::move(snippet), timeout));
  }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(work.path())) out.push_back(e.path().filename());
    return out;
  }
  // Every run, including timed-out, failed and cancelled ones, must leave no run directory behind.
  void TearDown() override { EXPECT_EQ(leftovers(), std::vector<std::string>{}); }
};

TEST_F(ExecRunTest, BothRuntimesRunASnippet) {
  for (auto config : {deno(), node()}) {
    ExecJsOutput out = run(config, "console.log(1+1)");
    EXPECT_EQ(out.stdout, "2\n");
    EXPECT_EQ(out.stderr, "");
    EXPECT_EQ(out.exit_code, std::optional<std::int32_t>(0));
    EXPECT_FALSE(out.truncated);
    EXPECT_FALSE(out.timed_out);
  }
  // Deno grants nothing: reading a file fails.
  ExecJsOutput denied = run(deno(), "Deno.readTextFileSync('/etc/hostname')");
  // With --no-prompt a permission check fails at once instead of asking, so the read throws
  // NotCapable and the exit code is nonzero.
  EXPECT_NE(denied.exit_code, std::optional<std::int32_t>(0));
  EXPECT_NE(denied.stderr.find("NotCapable"), std::string::npos) << denied.stderr;
}

TEST_F(ExecRunTest, SnippetSizeCap) {
  // Spaces after the line comment pad the snippet to exactly MAX_SNIPPET_BYTES and still run. One
  // more byte makes run throw SnippetTooLarge, reporting 65537 bytes against the 65536 cap.
  std::string at_cap = "console.log('fits')//";
  at_cap.resize(MAX_SNIPPET_BYTES, ' ');
  EXPECT_EQ(run(deno(), at_cap).stdout, "fits\n");
  try {
    run(deno(), at_cap + " ");
    FAIL() << "ran";
  } catch (const ExecJsError& e) {
    EXPECT_EQ(e.kind(), ExecJsError::Kind::SnippetTooLarge);
    EXPECT_EQ(fmt_exec_js_error(e), "snippet exceeds 65536 byte cap (got 65537 bytes)");
  }
}

TEST_F(ExecRunTest, OutputPastTheCapIsCountedAndDropped) {
  // console.log appends a newline, so the output is 65537 bytes and the one dropped byte is that
  // newline.
  ExecJsOutput over = run(deno(), "console.log('a'.repeat(65536))");
  EXPECT_EQ(over.stdout, std::string(65536, 'a') + "\n\xE2\x80\xA6[truncated; 1 bytes dropped]");
  EXPECT_TRUE(over.truncated);
  // 65535 + 2 + 1 newline = 65538 bytes. The cut at 65536 leaves a lone lead byte, which is
  // replaced, and the continuation byte plus the newline make 2 dropped bytes.
  ExecJsOutput split = run(deno(), "console.log('a'.repeat(65535) + '\\u00e9')");
  EXPECT_EQ(split.stdout, std::string(65535, 'a') + "\xEF\xBF\xBD\n\xE2\x80\xA6[truncated; 2 bytes dropped]");
}

// Reads whitespace-separated integers and stops at the first token that is not one. Used to
// recover pids printed by snippets.
std::vector<int> numbers_in(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (int n; in >> n;) out.push_back(n);
  return out;
}

TEST_F(ExecRunTest, ATimeOutKeepsWhatWasPrintedAndLeavesNoProcess) {
  // Runs `snippet` with a time-out that doubles from one second until the
  // runtime had started and printed `numbers` numbers before it (a loaded
  // machine starts a runtime late); that run's output and time-out.
  auto run_until_printed = [this](ExecJsConfig config, const std::string& snippet, size_t numbers) {
    return test_timing::in_growing_window(1s, [&](std::chrono::milliseconds limit) {
      ExecJsOutput out = run(config, snippet, limit);
      // Requiring the exact count retries runs that were killed before the runtime printed
      // everything.
      return numbers_in(out.stdout).size() == numbers ? std::optional(std::pair(std::move(out), limit)) : std::nullopt;
    });
  };
  auto deno_run = run_until_printed(deno(), "console.log(Deno.pid); while (true) {}", 1);
  ASSERT_TRUE(deno_run) << "deno never printed its id before the time-out";
  const auto& [out, limit] = *deno_run;
  EXPECT_TRUE(out.timed_out);
  // A timed-out run reports no exit code, and its duration is never shorter than the limit it was
  // given.
  EXPECT_EQ(out.exit_code, std::nullopt);
  auto pids = numbers_in(out.stdout);
  // The pid is the runtime's own, so it must already be gone by the time run_exec_js returns.
  EXPECT_FALSE(is_alive(pids[0]));
  EXPECT_GE(out.duration_ms, static_cast<uint64_t>(limit.count()));

  // What the snippet starts dies with it.
  const char* spawns = R"(const c = require('child_process').spawn('sleep', ['60'], {stdio: 'ignore'});
require('fs').writeSync(1, process.pid + ' ' + c.pid + '\n');
setInterval(() => {}, 1000);)";
  auto node_run = run_until_printed(node(), spawns, 2);
  ASSERT_TRUE(node_run) << "node never printed both ids before the time-out";
  const ExecJsOutput& node_out = node_run->first;
  EXPECT_TRUE(node_out.timed_out);
  auto both = numbers_in(node_out.stdout);
  EXPECT_FALSE(is_alive(both[0]));
  // The grandchild is polled rather than checked once, since it may vanish shortly after the run
  // returns.
  EXPECT_TRUE(wait_until_gone(both[1]));
}

// The pids go to a file outside the work directory because a cancelled run returns no output.
// TearDown still checks that cancellation removed the run directory.
TEST_F(ExecRunTest, AnAbandonedRunLeavesNoProcessAndNoDirectory) {
  TempDir side;
  std::string pids = side.path() + "/pids";
  // JSON text of the path serves as a JavaScript string literal.
  std::string snippet = "const c = require('child_process').spawn('sleep', ['60'], {stdio: 'ignore'});\n"
                        "require('fs').writeFileSync(" + types::to_json_text(types::Json(pids)) +
                        ", process.pid + ' ' + c.pid + '\\n');\nsetInterval(() => {}, 1000);";
  bool abandoned = rt.run([](ExecJsConfig config, std::string snippet, std::string pids) -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    async::CancellationToken token;
    auto work = async::spawn_task(ex, async::until_cancelled(token, run_exec_js(std::move(config), std::move(snippet), 30s)));
    // Waiting for the line guarantees that both node and sleep exist before cancelling.
    co_await testing_process::wait_for_lines(pids, 1);
    token.cancel();
    auto r = co_await work.join();
    // A cancelled task joins to an empty result, so true means the run was abandoned rather than
    // finished.
    co_return !r.has_value();
  }(node(), snippet, pids));
  EXPECT_TRUE(abandoned);
  auto both = numbers_in(testing_process::read_file(pids));
  ASSERT_EQ(both.size(), 2u);
  EXPECT_FALSE(is_alive(both[0]));
  EXPECT_TRUE(wait_until_gone(both[1]));
}

TEST_F(ExecRunTest, ExitsSignalsAndStandardInput) {
  // Standard input is at its end at once.
  ExecJsOutput read = run(deno(), "console.log(Deno.stdin.readSync(new Uint8Array(8)))");
  EXPECT_EQ(read.stdout, "null\n");
  ExecJsOutput failed = run(node(), "process.exit(3)");
  EXPECT_EQ(failed.exit_code, std::optional<std::int32_t>(3));
  // Death by signal gives no exit code but is not counted as a time-out.
  ExecJsOutput killed = run(node(), "process.kill(process.pid, 'SIGKILL')");
  EXPECT_EQ(killed.exit_code, std::nullopt);
  EXPECT_FALSE(killed.timed_out);
  // A runtime that cannot be found is the shell's failure, not an error.
  ExecJsConfig missing = deno();
  // The shell's exec fails with status 127, which comes back as ordinary output rather than an
  // ExecJsError.
  missing.runtime = work.path() + "/no-such-deno";
  ExecJsOutput absent = run(missing, "1");
  EXPECT_EQ(absent.exit_code, std::optional<std::int32_t>(127));
}

TEST_F(ExecRunTest, TheChildSeesOnlyTheAllowedVariables) {
  ::setenv("KESTRUNE_EXEC_TEST_SECRET", "hidden", 1);
  ExecJsOutput out = run(node(), "console.log(JSON.stringify(Object.keys(process.env).sort()))");
  ::unsetenv("KESTRUNE_EXEC_TEST_SECRET");
  types::Json keys = types::parse_json(out.stdout);
  for (auto& k : keys) {
    std::string name = k.get<std::string>();
    // Only PATH is required, because LANG, LC_ALL and LC_CTYPE pass through only when the host has
    // them.
    EXPECT_TRUE(name == "PATH" || name == "LANG" || name == "LC_ALL" || name == "LC_CTYPE") << name;
  }
  EXPECT_NE(std::find(keys.begin(), keys.end(), types::Json("PATH")), keys.end());
}

TEST_F(ExecRunTest, OnlyTheErrorStreamIsMasked) {
  // The same text goes to both streams. Masking applies only to stderr, and turning redact_stderr
  // off leaves stderr untouched too.
  const char* both = "console.log('write to ada@example.com'); console.error('write to ada@example.com')";
  ExecJsOutput masked = run(node(), both);
  EXPECT_EQ(masked.stdout, "write to ada@example.com\n");
  EXPECT_EQ(masked.stderr, "write to [redacted-email]\n");
  ExecJsConfig plain = node();
  plain.redact_stderr = false;
  EXPECT_EQ(run(plain, both).stderr, "write to ada@example.com\n");
}

TEST_F(ExecRunTest, TheMemoryCapStopsLargeBuffersButNotOrdinarySnippets) {
  // A 2 GiB buffer exceeds the 1024 MB cap, so both runtimes fail before printing. A tiny snippet
  // must still start under the same cap.
  const char* huge = "const a = new Uint8Array(2 * 1024 ** 3); a.fill(1); console.log(a.length)";
  for (auto config : {deno(), node()}) {
    ExecJsOutput out = run(config, huge);
    EXPECT_NE(out.exit_code, std::optional<std::int32_t>(0)) << out.stdout;
    EXPECT_EQ(out.stdout, "");
    EXPECT_EQ(run(config, "console.log('still starts')").stdout, "still starts\n");
  }
  // No child of this process ever grew near the buffer (ru_maxrss in KiB).
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 1024 * 1024);
}

TEST_F(ExecRunTest, AWorkDirThatCannotHoldARunDirectory) {
  ExecJsConfig config = deno();
  // The run directory cannot be created under a missing parent. The error has kind TempDir and
  // quotes the path and the OS error text with its number.
  config.work_dir = work.path() + "/missing";
  try {
    run(config, "1");
    FAIL() << "ran";
  } catch (const ExecJsError& e) {
    EXPECT_EQ(e.kind(), ExecJsError::Kind::TempDir);
    EXPECT_EQ(fmt_exec_js_error(e),
              "create tempdir under " + work.path() + "/missing: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace kestrune::mcp_exec_js
