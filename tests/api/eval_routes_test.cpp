/*
 * Drives the admin eval routes end to end through the router built from AppState. Each EvalApi
 * test gets its own temporary suites directory and an EvalService wired to it with a mock agent
 * factory and the Transcripts fake. call builds a fresh router for every request, so swapping or
 * resetting state_.eval takes effect on the next call. The tests cover suite listing, which suite
 * names and directories a run accepts, the case-count and wall-clock limits, turning a stored
 * session into a case, and the HTTP status for each service error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/routes.h"
#include "api/services/eval_service.h"
#include "api_fixture.h"

namespace kestrune {
namespace {

namespace fs = std::filesystem;
using testing_web::json_request;
using testing_web::make_request;
using testing_web::run;

// A one-case suite whose scripted mock reply contains the asserted text, so every case built from
// it passes.
constexpr const char* kCase = R"(id: ID
input_messages: [{role: user, content: hi}]
mock_script: {turns: [{text: hello}]}
assertions: [{kind: final_message_contains, text: hello}]
)";

// Replaces the first "ID", which is the placeholder since the YAML key is the lowercase "id".
std::string case_text(const std::string& id) {
  std::string t = kCase;
  t.replace(t.find("ID"), 2, id);
  return t;
}

class Transcripts final : public sessions_bridge::SessionTranscriptSource {
 public:
  // Only "sess_1" has a transcript, with one user message and one tool call. "broken" raises a
  // database error (answered 500), and any other id raises not-found (answered 400).
  async::Task<sessions_bridge::SessionTranscript> load_transcript(std::string id) override {
    if (id == "broken") throw sessions_bridge::TranscriptError::database("disk I/O error");
    if (id != "sess_1") throw sessions_bridge::TranscriptError::session_not_found();
    sessions_bridge::SessionTranscript t;
    t.session_id = id;
    t.messages = {types::Message::user("Show the project root")};
    t.tool_calls = {{"list_dir", R"({"path":"."})"}};
    t.final_text = "Two files";
    co_return t;
  }
};

// A factory that waits before every case.
class SlowFactory final : public eval::EvalAgentFactory {
 public:
  // The 30-second wait outlasts the 1500 ms budget SuiteLimits sets, so a run through this factory
  // hits the wall-clock limit first.
  asio::awaitable<agent::AgentConfig> agent_config(std::shared_ptr<llm::MockBackend> backend) override {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
    co_await t.async_wait(asio::use_awaitable);
    co_return eval::MockAgentFactory().make_config(std::move(backend));
  }
};

class EvalApi : public ::testing::Test {
 protected:
  // The process id plus a per-process counter keeps roots apart between tests in one run and
  // between runs side by side.
  EvalApi() {
    static int n = 0;
    root_ = fs::temp_directory_path() / ("eval-api-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    suites_ = root_ / "suites";
    fs::create_directories(suites_);
    use_service(std::make_shared<eval::MockAgentFactory>());
  }
  // Owner permissions are added back first so remove_all can descend into the root even if its
  // mode was changed.
  ~EvalApi() override {
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(root_);
  }
  // Replaces the service with one on the same suites directory; the budget defaults to the routes'
  // own suite run budget.
  void use_service(std::shared_ptr<eval::EvalAgentFactory> factory,
                   std::chrono::milliseconds budget = api::kSuiteRunBudget) {
    state_.eval = std::make_shared<const api::EvalService>(suites_, std::move(factory),
                                                            std::make_shared<Transcripts>(), budget);
  }
  // Parent directories are created first, and the relative path may climb out of the suites
  // directory with "..".
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((suites_ / rel).parent_path());
    std::ofstream(suites_ / rel) << text;
  }
  web::Response call(web::Request r) { return run(api::build_api_router(state_).handle(std::move(r))); }
  web::Response post(const std::string& target, const std::string& body) {
    return call(json_request("POST", target, body));
  }
  types::Json body(const web::Response& r) { return types::parse_json(r.body); }

  fs::path root_;
  fs::path suites_;
  api::AppState state_ = testing_api::test_state();
  testing_web::LogCapture quiet_{"error"};
};

TEST_F(EvalApi, ListsSuites) {
  for (int i = 0; i < 3; ++i) write("regression/c" + std::to_string(i) + ".eval.yaml", case_text("c"));
  write("regression/README.md", "x");
  write("regression/nested/d.eval.yaml", case_text("d"));
  write("smoke.eval.yaml", case_text("s"));
  write("notes.yaml", "x");
  write("Case.Eval.Yaml", "x");
  write("empty/readme.txt", "x");
  write("a.eval.yaml", case_text("a"));
  fs::create_directory_symlink(suites_ / "regression", suites_ / "linked");
  fs::create_symlink(suites_ / "gone", suites_ / "dangling.eval.yaml");
  // The listing keeps top-level files ending exactly in ".eval.yaml" (case_count null) and
  // directories, symlinked ones included, that hold such files directly. Counts skip nested and
  // other files: regression shows 3 for c0 to c2, not nested/d or README.md. Entries are sorted by
  // name with the suffix dropped. The dangling link, notes.yaml, Case.Eval.Yaml and the empty
  // directory are left out.
  auto r = call(make_request("GET", "/v1/admin/eval/suites"));
  ASSERT_EQ(r.status, 200) << r.body;
  std::string s = suites_.string();
  EXPECT_EQ(r.body, R"([{"name":"a","path":")" + s + R"(/a.eval.yaml","case_count":null},)" +
                        R"({"name":"linked","path":")" + s + R"(/linked","case_count":3},)" +
                        R"({"name":"regression","path":")" + s + R"(/regression","case_count":3},)" +
                        R"({"name":"smoke","path":")" + s + R"(/smoke.eval.yaml","case_count":null}])");

  // A suites directory that does not exist lists as empty rather than failing.
  state_.eval = std::make_shared<const api::EvalService>(root_ / "none", std::make_shared<eval::MockAgentFactory>(),
                                                          std::make_shared<Transcripts>());
  EXPECT_EQ(call(make_request("GET", "/v1/admin/eval/suites")).body, "[]");
  state_.eval = std::make_shared<const api::EvalService>(suites_ / "a.eval.yaml",
                                                          std::make_shared<eval::MockAgentFactory>(),
                                                          std::make_shared<Transcripts>());
  // A suites path that is a regular file is answered 500.
  r = call(make_request("GET", "/v1/admin/eval/suites"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"code":"internal_error","message":"internal error"})");
  // With no eval service wired, the route answers 503.
  state_.eval.reset();
  r = call(make_request("GET", "/v1/admin/eval/suites"));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, R"({"code":"service_unavailable","message":"service unavailable: eval service not wired"})");
}

TEST_F(EvalApi, RunsASuite) {
  write("regression/a.eval.yaml", case_text("a"));
  write("regression/b.eval.yaml", case_text("b"));
  write("smoke.eval.yaml", case_text("s"));
  // suite_name names a directory under the suites directory; only the two cases in regression run,
  // not smoke.eval.yaml.
  auto r = post("/v1/admin/eval/run", R"({"suite_name":"regression"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto report = body(r);
  EXPECT_EQ(report["suite"], "regression");
  EXPECT_EQ(report["results"].size(), 2u);
  EXPECT_EQ(report["pass_rate"], 1.0);
  EXPECT_EQ(r.body.find(' '), std::string::npos);  // compact

  struct Refusal {
    std::string body;
    uint16_t status;
    std::string message;
  };
  const std::string smoke_dir = (suites_ / "smoke").string();
  // suite_name must be one non-empty path segment. "/", "\\" or ".." anywhere, even inside "x..y",
  // is invalid. A name that passes but has no directory is a bad request. A cases_dir replaces the
  // suite directory, and one that is a file fails with 500.
  const Refusal refusals[] = {
      {R"({"suite_name":"smoke"})", 400, "bad request: suite directory " + smoke_dir + " does not exist"},
      {R"({"suite_name":""})", 400, "invalid request: suite_name must not be empty"},
      {R"({"suite_name":"a/b"})", 400,
       R"(invalid request: suite_name must be a single path segment (no '/', '\\', or '..'))"},
      {R"({"suite_name":"a\\b"})", 400,
       R"(invalid request: suite_name must be a single path segment (no '/', '\\', or '..'))"},
      {R"({"suite_name":"x..y"})", 400,
       R"(invalid request: suite_name must be a single path segment (no '/', '\\', or '..'))"},
      // A given directory is taken exactly as sent, relative ones from the
      // working directory.
      {R"({"suite_name":"n","cases_dir":"../kestrune-no-such-suite"})", 400,
       "bad request: suite directory ../kestrune-no-such-suite does not exist"},
      {R"({"suite_name":"n","cases_dir":")" + (suites_ / "smoke.eval.yaml").string() + R"("})", 500,
       "internal error"},
  };
  for (const auto& c : refusals) {
    auto resp = post("/v1/admin/eval/run", c.body);
    EXPECT_EQ(resp.status, c.status) << c.body << " " << resp.body;
    EXPECT_EQ(body(resp)["message"], c.message) << c.body;
  }
  // Any directory runs: inside the suites directory or outside it, by an
  // absolute path, one through "..", or one relative to the working directory.
  write("../elsewhere/e.eval.yaml", case_text("e"));
  const fs::path elsewhere = root_ / "elsewhere";
  // The report's suite is the suite_name sent, whatever directory supplied the cases; regression
  // holds two cases, each other directory one.
  for (const fs::path& dir : {suites_ / "regression", elsewhere, suites_ / ".." / "elsewhere",
                              fs::relative(elsewhere, fs::current_path())}) {
    r = post("/v1/admin/eval/run", R"({"suite_name":"nightly","cases_dir":")" + dir.string() + R"("})");
    EXPECT_EQ(r.status, 200) << dir << " " << r.body;
    EXPECT_EQ(body(r)["suite"], "nightly");
    EXPECT_EQ(body(r)["results"].size(), dir == suites_ / "regression" ? 2u : 1u) << dir;
  }
  // A lone dot runs the files directly in the suites directory.
  r = post("/v1/admin/eval/run", R"({"suite_name":"."})");
  // Only smoke.eval.yaml sits directly in the suites directory, so subdirectories are not
  // searched.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["results"].size(), 1u);
  // Body refusals come from the frame.
  EXPECT_EQ(call(make_request("POST", "/v1/admin/eval/run", {}, R"({"suite_name":"x"})")).status, 415);
  // Sent through make_request rather than json_request, the body above gets 415. Malformed JSON
  // gets 400. A JSON array is read positionally and fails with 422 for having no elements.
  EXPECT_EQ(post("/v1/admin/eval/run", "{").status, 400);
  r = post("/v1/admin/eval/run", "[]");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("invalid length 0, expected struct RunEvalRequest with 2 elements"), std::string::npos);
}

TEST_F(EvalApi, SuiteLimits) {
  for (int i = 0; i < 100; ++i) write("big/c" + std::to_string(1000 + i) + ".eval.yaml", case_text("c"));
  // 100 cases is still within the limit and runs; the 101st file turns the same request into a
  // 413.
  EXPECT_EQ(post("/v1/admin/eval/run", R"({"suite_name":"big"})").status, 200);
  write("big/c9999.eval.yaml", case_text("c"));
  auto r = post("/v1/admin/eval/run", R"({"suite_name":"big"})");
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(body(r)["message"], "payload too large: suite too large: 101 cases (max 100)");

  write("slow/a.eval.yaml", case_text("a"));
  // A 1500 ms budget against the factory's 30-second wait; the message gives the budget in whole
  // seconds, so 1500 ms reads as 1s.
  use_service(std::make_shared<SlowFactory>(), std::chrono::milliseconds(1500));
  r = post("/v1/admin/eval/run", R"({"suite_name":"slow"})");
  EXPECT_EQ(r.status, 504);
  EXPECT_EQ(body(r)["message"], "gateway timeout: suite exceeded 1s wall-clock budget");
}

TEST_F(EvalApi, CaseFromSession) {
  // The unknown "x" field is ignored.
  auto r = post("/v1/admin/eval/case-from-session", R"({"session_id":"sess_1","x":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto b = body(r);
  // Case id and file name are "from-session-" plus the session id, and the tool count matches the
  // transcript's single list_dir call.
  EXPECT_EQ(b["case_id"], "from-session-sess_1");
  EXPECT_EQ(b["suggested_filename"], "from-session-sess_1.eval.yaml");
  EXPECT_EQ(b["tool_invocation_count"], 1);
  EXPECT_EQ(types::parse_eval_case_yaml(b["case_yaml"].get<std::string>()).id, "from-session-sess_1");

  // Saved into the suites directory, the case runs.
  write("fromsession/" + b["suggested_filename"].get<std::string>(), b["case_yaml"].get<std::string>());
  r = post("/v1/admin/eval/run", R"({"suite_name":"fromsession"})");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["pass_rate"], 1.0) << r.body;

  // An array body is read positionally, so ["x"] asks for session "x", which the fake does not
  // know.
  r = post("/v1/admin/eval/case-from-session", R"(["x"])");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r)["message"], "bad request: session x");
  r = post("/v1/admin/eval/case-from-session", R"({"session_id":""})");
  EXPECT_EQ(body(r)["message"], "invalid request: session_id must not be empty");
  r = post("/v1/admin/eval/case-from-session", R"({"session_id":"broken"})");
  EXPECT_EQ(r.status, 500);
  r = post("/v1/admin/eval/case-from-session", "[]");
  EXPECT_EQ(r.status, 422);
  EXPECT_NE(r.body.find("invalid length 0, expected struct CaseFromSessionRequest with 1 element"),
            std::string::npos);
  // Without a service the route answers 503 even for a body that would fail validation, so the
  // wiring check comes first.
  state_.eval.reset();
  EXPECT_EQ(post("/v1/admin/eval/case-from-session", R"({"session_id":""})").status, 503);
}

// Each EvalServiceError variant maps to one status and body. Backend failures hide their text
// behind internal_error, not-found becomes a 400 bad request, and the two limits map to 413 and
// 504.
TEST(EvalServiceErrors, ConvertToApiAnswers) {
  struct Case {
    api::EvalServiceError error;
    uint16_t status;
    const char* body;
  };
  const Case cases[] = {
      {api::EvalServiceError::backend("x"), 500, R"({"code":"internal_error","message":"internal error"})"},
      {api::EvalServiceError::not_found("session s"), 400, R"({"code":"bad_request","message":"bad request: session s"})"},
      {api::EvalServiceError::invalid_argument("v"), 400,
       R"({"code":"invalid_request","message":"invalid request: v"})"},
      {api::EvalServiceError::suite_too_large(150, 100), 413,
       R"j({"code":"payload_too_large","message":"payload too large: suite too large: 150 cases (max 100)"})j"},
      {api::EvalServiceError::timeout(60), 504,
       R"({"code":"gateway_timeout","message":"gateway timeout: suite exceeded 60s wall-clock budget"})"},
  };
  testing_web::LogCapture quiet("off");
  for (const auto& c : cases) {
    web::Response r = web::into_response(api::eval_error_to_api_error(c.error));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

}  // namespace
}  // namespace kestrune
