/*
 * Exercises the eval suite loader, the runner and the eval run command. Loader tests build case
 * files in throwaway directories and check which names are taken, their order and the exact load
 * error texts. Runner tests drive run_eval_suite on a small runtime with MockAgentFactory and read
 * pass, fail and cannot-run results from the report. Command tests launch the built program and
 * check its printed summary, exit status, JSON report and the error chain on standard error.
 */
#include "eval/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "async/runtime.h"
#include "cli/run_binary.h"
#include "test_paths.h"

namespace kestrune::eval {
namespace {

namespace fs = std::filesystem;

// One scripted text turn that satisfies both assertions, so this case passes.
constexpr const char* kPassing = R"(id: greets
input_messages:
  - role: user
    content: hi
mock_script:
  turns:
    - text: Hello there
assertions:
  - kind: final_message_contains
    text: Hello
  - kind: agent_event_sequence
    expected: [{event_type: text_delta}, {event_type: done}]
)";

// The script calls read_file once and then answers, while the assertion expects two calls, so the
// case fails with actual=1.
constexpr const char* kFailing = R"(id: reads-file
input_messages:
  - role: user
    content: read it
mock_script:
  turns:
    - tool_calls: [{id: c1, name: read_file, arguments_json: '{"path": "a.txt"}'}]
    - text: done
assertions:
  - kind: tool_invocation_count
    tool_name: read_file
    expected: 2
)";

// A script whose last turn asks for a tool keeps the loop calling it.
std::string looping_case(const std::string& id) {
  // The id is spliced in ahead of the fixed YAML, so each caller can name its case.
  return "id: " + id + R"(
input_messages: [{role: user, content: go}]
mock_script:
  turns:
    - tool_calls: [{id: c, name: spin, arguments_json: '{}'}]
assertions: []
)";
}

// Each instance gets its own directory, named from the process id and a counter that increases per
// construction, and removes it recursively when destroyed.
class TempDir {
 public:
  TempDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() / ("eval-runner-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    // Binary mode writes the text byte for byte and replaces any existing file of that name.
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// Returns the EvalLoadError text, or an empty string if the load succeeded; other exceptions
// propagate.
std::string load_error(const fs::path& dir) {
  try {
    (void)load_eval_suite(dir, "s");
  } catch (const types::EvalLoadError& e) {
    return e.what();
  }
  return "";
}

TEST(EvalSuiteLoadTest, CaseFileNames) {
  struct Case {
    const char* path;
    bool accepted;
  };
  // Only names ending exactly in lowercase ".eval.yaml" are accepted, even with nothing before it.
  // Other suffixes, other case, a trailing "..", empty names and bytes that are not UTF-8 are
  // refused.
  const Case cases[] = {{"a.eval.yaml", true},  {"dir/b.eval.yaml", true}, {".eval.yaml", true},
                        {"a.eval.yml", false},  {"Smoke.EVAL.yaml", false}, {"a.eval.yaml/..", false},
                        {"/", false},           {"", false},               {"a.eval.yaml.bak", false},
                        {"dir/\xFF.eval.yaml", false}};
  for (const auto& c : cases) EXPECT_EQ(is_eval_case_file(c.path), c.accepted) << c.path;
}

TEST(EvalSuiteLoadTest, WhichFilesAndInWhatOrder) {
  TempDir dir;
  dir.write("x.eval.yml", kPassing);
  dir.write("X.EVAL.YAML", kPassing);
  // Files that differ only by extension spelling or case do not count, so the load fails with no
  // cases found.
  EXPECT_EQ(load_error(dir.path()), "no .eval.yaml files found under " + dir.path().string());

  for (const char* name : {"b", "a", "B"}) {
    std::string text = kPassing;
    // Replacing the six letters of "greets" gives each file its own case id.
    text.replace(text.find("greets"), 6, name);
    dir.write(std::string(name) + ".eval.yaml", text);
  }
  // A directory and a dangling symlink carry the case suffix but are skipped, while a symlink to a
  // regular file is read.
  fs::create_directory(dir.path() / "c.eval.yaml");
  TempDir other;
  other.write("target.yaml", std::string(kPassing).replace(4, 6, "linked"));
  fs::create_symlink(other.path() / "target.yaml", dir.path() / "l.eval.yaml");
  fs::create_symlink(other.path() / "gone.yaml", dir.path() / "m.eval.yaml");
  EvalSuite suite = load_eval_suite(dir.path(), "smoke");
  EXPECT_EQ(suite.name, "smoke");
  std::vector<std::string> ids;
  for (const auto& c : suite.cases) ids.push_back(c.id);
  // B, a, b, l shows the files are taken in byte order of their names, uppercase before lowercase.
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b", "linked"}));

  // One bad file ends the load, naming that file.
  dir.write("z.eval.yaml", std::string(kPassing) + "---\n" + kPassing);
  std::string err = load_error(dir.path());
  // Two YAML documents in one file fail the parse, and only the prefix naming the file is checked.
  EXPECT_EQ(err.rfind("yaml parse error in " + (dir.path() / "z.eval.yaml").string() + ": ", 0), 0u) << err;
  // A missing directory reports the operating system's error text and code.
  EXPECT_EQ(load_error(dir.path() / "none"),
            "io error reading " + (dir.path() / "none").string() + ": No such file or directory (os error 2)");
  // Bytes that are not UTF-8 are reported as an io error, before any YAML parsing.
  dir.write("z.eval.yaml", "id: \xFF\n");
  EXPECT_EQ(load_error(dir.path()), "io error reading " + (dir.path() / "z.eval.yaml").string() +
                                        ": stream did not contain valid UTF-8");
}

class EvalRunTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> task) {
    return rt_.run(std::move(task));
  }
  // Two workers and one blocking thread; run blocks until the coroutine finishes and returns its
  // value.
  async::Runtime rt_{{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(EvalRunTest, CasesPassFailAndCannotRun) {
  EvalSuite suite{"smoke", {}};
  suite.cases.push_back(types::parse_eval_case_yaml(kPassing));
  suite.cases.push_back(types::parse_eval_case_yaml(kFailing));
  // A case without mock_script and one with no turns cannot run; each gets a fixed reason instead
  // of a transcript.
  suite.cases.push_back(types::parse_eval_case_yaml("id: no-script\ninput_messages: []\nassertions: []\n"));
  suite.cases.push_back(
      types::parse_eval_case_yaml("id: empty\ninput_messages: []\nmock_script: {turns: }\nassertions: []\n"));
  MockAgentFactory factory;
  EvalReport report = run(run_eval_suite(suite, factory));
  ASSERT_EQ(report.results.size(), 4u);
  EXPECT_TRUE(report.results[0].passed) << report.results[0].reasons.front();
  EXPECT_GT(report.results[0].transcript_len, 0u);
  EXPECT_FALSE(report.results[1].passed);
  EXPECT_EQ(report.results[1].reasons,
            std::vector<std::string>{"tool_invocation_count: tool \"read_file\" expected=2 actual=1"});
  EXPECT_EQ(report.results[2].reasons, std::vector<std::string>{std::string(kNoScriptReason)});
  EXPECT_EQ(report.results[2].transcript_len, 0u);
  EXPECT_EQ(report.results[3].reasons, std::vector<std::string>{std::string(kEmptyScriptReason)});
  // One passing case out of four gives 0.25.
  EXPECT_FLOAT_EQ(report.pass_rate, 0.25f);
  EXPECT_LE(report.started_at, report.finished_at);
}

TEST_F(EvalRunTest, IterationLimit) {
  // The added ToolInvocationCount with expected 0 always fails, and its reason reports the actual
  // number of calls started.
  auto started_calls = [&](uint32_t max_iterations) {
    EvalSuite suite{"loop", {types::parse_eval_case_yaml(looping_case("spin"))}};
    MockAgentFactory factory(max_iterations);
    // Count the started calls through the grader's own counting.
    suite.cases[0].assertions.push_back({types::Assertion::ToolInvocationCount{"spin", 0}});
    EvalReport report = run(run_eval_suite(suite, factory));
    return report.results[0].reasons.at(0);
  };
  // With 0 the loop still stops, after 8 started calls; with 3 it stops after 3.
  EXPECT_EQ(started_calls(0), "tool_invocation_count: tool \"spin\" expected=0 actual=8");
  EXPECT_EQ(started_calls(3), "tool_invocation_count: tool \"spin\" expected=0 actual=3");
}

TEST_F(EvalRunTest, AgentFailureEndsTheRun) {
  struct Failing : EvalAgentFactory {
    // The throw precedes co_return, so the failure surfaces when the config is awaited.
    asio::awaitable<agent::AgentConfig> agent_config(std::shared_ptr<llm::MockBackend>) override {
      throw agent::AgentError::other("no model");
      co_return agent::AgentConfig("x", nullptr, nullptr);
    }
  } factory;
  EvalSuite suite{"s", {types::parse_eval_case_yaml(kPassing)}};
  try {
    (void)run(run_eval_suite(suite, factory));
    ADD_FAILURE() << "the run went on";
  } catch (const EvalRunError& e) {
    // An agent error ends the whole run as EvalRunError instead of becoming one failed result.
    EXPECT_STREQ(e.what(), "agent: agent loop failed: no model");
  }
}

// The command, through the built program.
TEST(EvalCommandTest, RunsASuiteAndReports) {
  TempDir dir;
  dir.write("a.eval.yaml", kPassing);
  dir.write("b.eval.yaml", kFailing);
  auto out = dir.path() / "r.json";
  auto r = testing::run_kestrune({"eval", "run", "--suite", "smoke", "--cases-dir", dir.path().string(), "--out",
                                  out.string()});
  // Any failing case makes the exit status 1.
  EXPECT_EQ(r.status, 1) << r.err;
  // The summary line comes first, then the cases in file order: greets from a.eval.yaml before
  // reads-file.
  EXPECT_EQ(r.out.rfind("suite: smoke \u2014 1/2 passed (50.0%)\n  PASS  greets ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  FAIL  reads-file "), std::string::npos);
  EXPECT_NE(r.out.find("        - tool_invocation_count: tool \"read_file\" expected=2 actual=1\n"),
            std::string::npos);
  std::string json = testing::slurp(out.string());
  ASSERT_FALSE(json.empty());
  EXPECT_EQ(json.front(), '{');
  EXPECT_EQ(json.back(), '}');
  auto parsed = types::parse_json(json);
  // One pass out of two cases gives 0.5.
  EXPECT_EQ(parsed["pass_rate"], 0.5);

  fs::remove(dir.path() / "b.eval.yaml");
  // With only the passing case left, the status is 0; no --out is given, so no report is written.
  r = testing::run_kestrune({"eval", "run", "--suite", "smoke", "--cases-dir", dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.err;

}

// A report that cannot be written: the error chain on standard error, status
// 1, nothing printed, and no file left where the report was to go. The failure
// comes after the run has awaited its cases, on every build.
TEST(EvalCommandTest, AReportThatCannotBeWrittenEndsWithTheErrorChain) {
  TempDir dir;
  // Cases enough for a report longer than the capped file size below.
  for (int i = 0; i < 8; ++i) {
    std::string text = kPassing;
    text.replace(text.find("greets"), 6, "greets-" + std::to_string(i));
    dir.write("c" + std::to_string(i) + ".eval.yaml", text);
  }
  // The parent directory does not exist, so opening the report fails.
  const std::string missing = (dir.path() / "missing" / "r.json").string();
  const std::string folder = (dir.path() / "reports").string();
  fs::create_directory(folder);
  const std::string capped = (dir.path() / "capped.json").string();
  struct Case {
    std::string out;
    std::string cause;
    // Runs the program through a shell that caps the files it writes at 512
    // bytes: the report's write stops part way, the error chain still fits.
    bool capped_size = false;
  };
  const Case cases[] = {
      {missing, "io error writing " + missing + ": No such file or directory (os error 2)"},
      {folder, "refusing to write to " + folder + ": it is a directory, not a regular file"},
      // A device is not replaced by a report: refused before anything is written.
      {"/dev/full", "refusing to write to /dev/full: it is a character device, not a regular file"},
      {capped, "io error writing " + capped + ": File too large (os error 27)", true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"eval", "run", "--suite", "smoke", "--cases-dir", dir.path().string(), "--out", c.out};
    testing::RunOptions opts;
    if (c.capped_size) {
      // The signal the kernel sends at the cap is ignored, so the write fails
      // with EFBIG.
      opts.program = "/bin/sh";
      // "$0" becomes the program path and "$@" the remaining arguments, so exec runs the program
      // with the shell's limits in place.
      args.insert(args.begin(), {"-c", "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$@\"", kestrune::testing::kestrune_binary()});
    }
    auto r = testing::run_kestrune(args, opts);
    EXPECT_EQ(r.status, 1) << c.out << "\n" << r.err;
    // Signal 0 confirms the ignored XFSZ did not kill the process.
    EXPECT_EQ(r.signal, 0) << c.out;
    EXPECT_EQ(r.out, "") << c.out;
    EXPECT_EQ(r.err, "Error: write report to " + c.out + "\n\nCaused by:\n    " + c.cause + "\n") << c.out;
  }
  // After each failure no report file remains, including the partly written capped one.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(fs::is_empty(folder));
  EXPECT_FALSE(fs::exists(capped));
}

TEST(EvalCommandTest, DefaultDirectoryAndLoadFailure) {
  TempDir dir;
  fs::create_directories(dir.path() / "eval" / "alpha");
  dir.write("eval/alpha/a.eval.yaml", kPassing);
  // The command runs from inside the temporary directory with no --cases-dir, so it finds
  // eval/alpha relative to the working directory; standard error is merged into the output.
  std::string cmd = "cd '" + dir.path().string() + "' && '" + kestrune::testing::kestrune_binary() + "' eval run --suite alpha 2>&1";
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  int status = ::pclose(p);
  // pclose returns the wait status, so WEXITSTATUS extracts the exit code.
  EXPECT_EQ(WEXITSTATUS(status), 0) << output;
  EXPECT_EQ(output.rfind("suite: alpha \u2014 1/1 passed (100.0%)\n", 0), 0u) << output;

  auto r = testing::run_kestrune({"eval", "run", "--suite", "beta", "--cases-dir", (dir.path() / "nope").string()});
  EXPECT_EQ(r.status, 1);
  const std::string nope = (dir.path() / "nope").string();
  // A load failure is wrapped with the suite name and directory, followed by the io error as its
  // cause.
  EXPECT_EQ(r.err, "Error: load suite beta from " + nope + "\n\nCaused by:\n    io error reading " + nope +
                       ": No such file or directory (os error 2)\n");
}

}  // namespace
}  // namespace kestrune::eval
