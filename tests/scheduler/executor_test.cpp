/*
 * Tests the scheduler's job executors. RuntimeExecutor reads a string "prompt" from the job
 * payload, runs one agent turn on the base config and shortens the final text for the job output.
 * When it is given a session factory, it opens a session seeded with the prompt and reply after
 * the turn succeeds. CompositeExecutor picks an executor by the payload's string "kind" and
 * otherwise uses its default, and NullAuditAppender accepts any entry.
 */
#include "scheduler/executor.h"

#include <gtest/gtest.h>

#include "agent_loop/support.h"
#include "runner_fakes.h"
#include "scheduler/runtime_executor.h"
#include "store_fixture.h"

namespace kestrune::scheduler {
namespace {

using agent::testing::FailingBackend;
using agent::testing::RecordingBackend;
using testing::make_job;
using testing::run;
using testing::ScriptedExecutor;
using types::Json;

// Base config over the given backend with model "base-model" and an empty toolbox, so no tools are
// offered.
std::shared_ptr<const agent::AgentConfig> config_over(std::shared_ptr<llm::LlmBackend> backend) {
  auto toolbox = std::make_shared<const agent::Toolbox>();
  return std::make_shared<const agent::AgentConfig>("base-model", std::move(backend), std::move(toolbox));
}

// Job "daily-report" with an Interval{60} trigger and the payload the test supplies.
ScheduledJob prompt_job(Json payload) {
  auto job = make_job("daily-report", Trigger::Interval{60});
  job.payload = std::move(payload);
  return job;
}

// Runs one attempt and returns the thrown message, or "" on success, so tests can compare failure
// text directly.
std::string failure(JobExecutor& ex, const ScheduledJob& job, uint32_t attempt = 1) {
  try {
    (void)run(ex.execute(job, attempt));
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

class FakeSessions final : public JobSessionFactory {
 public:
  explicit FakeSessions(bool fail = false) : fail_(fail) {}
  // Records each call before deciding whether to fail, so a failing open still shows up in opened;
  // on success it returns "sess-for-" plus the job id.
  boost::asio::awaitable<std::string> open_session(const ScheduledJob& job, std::string prompt,
                                                   const std::vector<types::Message>& seed) override {
    opened.push_back({job.id, prompt, seed});
    if (fail_) throw std::runtime_error("message append: database error: disk full");
    co_return "sess-for-" + job.id;
  }
  struct Opened {
    std::string job_id;
    std::string prompt;
    std::vector<types::Message> seed;
  };
  std::vector<Opened> opened;

 private:
  bool fail_;
};

TEST(RuntimeExecutor, PayloadWithoutAStringPromptMakesNoModelCall) {
  auto backend = std::make_shared<RecordingBackend>(std::make_shared<llm::MockBackend>("hi"));
  RuntimeExecutor ex(config_over(backend), nullptr);
  // A non-string prompt, a non-object payload, an empty object, null and a differently cased key
  // all give the same message.
  for (const char* payload : {R"({"prompt": 42})", R"("hello")", "{}", "null", R"({"Prompt": "x"})"}) {
    EXPECT_EQ(failure(ex, prompt_job(types::parse_json(payload))),
              "scheduled job payload missing string field `prompt`")
        << payload;
  }
  // The payload is checked before the backend is ever called.
  EXPECT_TRUE(backend->requests().empty());
}

TEST(RuntimeExecutor, OutputIsTheFinalTextCutTo500Characters) {
  struct Case {
    std::string reply;
    std::string output;
  };
  std::string e600, e500;
  // "é" is two bytes in UTF-8, so these strings are 1200 and 1000 bytes long.
  for (int i = 0; i < 600; ++i) e600 += "é";
  for (int i = 0; i < 500; ++i) e500 += "é";
  // Output keeps the first 500 characters and appends "…" when more existed. 501 'a' keep 500, and
  // 600 é keep 500 é, so the cut counts characters, not bytes.
  const std::vector<Case> cases = {
      {std::string(500, 'a'), std::string(500, 'a')},
      {std::string(501, 'a'), std::string(500, 'a') + "…"},
      {e600, e500 + "…"},
      {e500, e500},
  };
  for (const auto& c : cases) {
    RuntimeExecutor ex(config_over(std::make_shared<llm::MockBackend>(c.reply)), nullptr);
    auto out = run(ex.execute(prompt_job(Json::object({{"prompt", "report"}})), 1));
    EXPECT_EQ(out.output, c.output) << c.reply.size();
    // Without a session factory (nullptr) the output carries no session id.
    EXPECT_EQ(out.session_id, std::nullopt);
  }
  EXPECT_EQ(shorten_output(""), "");
}

TEST(RuntimeExecutor, EveryAttemptSendsTheSameRequestOnTheBaseModel) {
  auto backend = std::make_shared<RecordingBackend>(std::make_shared<llm::MockBackend>("fine"));
  RuntimeExecutor ex(config_over(backend), nullptr);
  // The payload's "model" key is not used; the request goes to the config's model.
  auto job = prompt_job(Json::object({{"prompt", "check the disks"}, {"model", "other-model"}}));
  run(ex.execute(job, 1));
  run(ex.execute(job, 3));
  auto requests = backend->requests();
  ASSERT_EQ(requests.size(), 2u);
  auto same = [](const llm::ChatRequest& a, const llm::ChatRequest& b) {
    return a.model == b.model && a.messages == b.messages && a.tools.size() == b.tools.size() &&
           a.session_id == b.session_id && a.user_id == b.user_id && a.request_id == b.request_id &&
           a.temperature == b.temperature && a.max_tokens == b.max_tokens;
  };
  // Attempts 1 and 3 send equal requests, so the attempt number does not reach the model.
  EXPECT_TRUE(same(requests[0], requests[1]));
  EXPECT_EQ(requests[0].model, "base-model");
  // Session id and user id both take "scheduler:" plus the job id.
  EXPECT_EQ(requests[0].session_id, "scheduler:daily-report");
  EXPECT_EQ(requests[0].user_id, "scheduler:daily-report");
  ASSERT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[0].messages[0], types::Message::user("check the disks"));
}

TEST(RuntimeExecutor, SessionWriterAndFailureTexts) {
  auto sessions = std::make_shared<FakeSessions>();
  RuntimeExecutor ex(config_over(std::make_shared<llm::MockBackend>("all good")), sessions);
  auto out = run(ex.execute(prompt_job(Json::object({{"prompt", "p"}})), 1));
  // With a factory, the output's session id is whatever open_session returned.
  EXPECT_EQ(out, (JobOutput{"all good", "sess-for-daily-report"}));
  ASSERT_EQ(sessions->opened.size(), 1u);
  EXPECT_EQ(sessions->opened[0].prompt, "p");
  // The session is seeded with only the prompt and the final reply.
  EXPECT_EQ(sessions->opened[0].seed,
            (std::vector<types::Message>{types::Message::user("p"), types::Message::assistant("all good")}));

  RuntimeExecutor writer_fails(config_over(std::make_shared<llm::MockBackend>("x")),
                               std::make_shared<FakeSessions>(true));
  // Errors from opening the session get the prefix "session writer: ".
  EXPECT_EQ(failure(writer_fails, prompt_job(Json::object({{"prompt", "p"}}))),
            "session writer: message append: database error: disk full");

  RuntimeExecutor backend_fails(config_over(std::make_shared<FailingBackend>(true)), sessions);
  EXPECT_EQ(failure(backend_fails, prompt_job(Json::object({{"prompt", "p"}}))),
            "runtime: agent: llm backend error: network: connection refused");
  // The failed turn never reached open_session on the shared factory, whose count stays at its one
  // earlier call.
  EXPECT_EQ(sessions->opened.size(), 1u);  // a failed turn stores nothing
}

// A routing case: its label, the job payload and the output expected from the chosen executor.
struct Routed {
  const char* name;
  Json payload;
  std::string executor;
};

TEST(CompositeExecutor, RoutesByTheStringKind) {
  auto runtime = std::make_shared<ScriptedExecutor>(std::vector{ScriptedExecutor::ok("runtime")});
  auto watch = std::make_shared<ScriptedExecutor>(std::vector{ScriptedExecutor::ok("watch")});
  auto first_x = std::make_shared<ScriptedExecutor>(std::vector{ScriptedExecutor::ok("x1")});
  auto second_x = std::make_shared<ScriptedExecutor>(std::vector{ScriptedExecutor::ok("x2")});
  // Registering "x" twice keeps the later executor.
  CompositeExecutor composite =
      CompositeExecutor(runtime).with("pack.watch", watch).with("x", first_x).with("x", second_x);
  // Only a string kind that matches a registered name, case included, picks that executor. A
  // number, a missing kind or a non-object payload goes to the default, and a prompt beside a kind
  // does not change the route.
  const std::vector<Routed> cases = {
      {"registered kind", Json::object({{"kind", "pack.watch"}}), "watch"},
      {"other case", Json::object({{"kind", "Pack.Watch"}}), "runtime"},
      {"kind 7", Json::object({{"kind", 7}}), "runtime"},
      {"no kind", Json::object({{"prompt", "p"}}), "runtime"},
      {"kind and prompt", Json::object({{"kind", "pack.watch"}, {"prompt", "p"}}), "watch"},
      {"payload not an object", Json("pack.watch"), "runtime"},
      {"re-registered kind", Json::object({{"kind", "x"}}), "x2"},
  };
  for (const auto& c : cases) {
    auto job = prompt_job(c.payload);
    EXPECT_EQ(run(composite.execute(job, 2)).output, c.executor) << c.name;
  }
  // watch ran for both of its cases, each seen as the job id, "#", then attempt 2.
  EXPECT_EQ(watch->calls(), (std::vector<std::string>{"daily-report#2", "daily-report#2"}));
  // first_x was replaced before it was ever called.
  EXPECT_TRUE(first_x->calls().empty());
}

TEST(NullAuditAppender, AcceptsEverything) {
  NullAuditAppender null;
  audit::AuditEntry entry;
  // An actor with an embedded NUL byte; the null appender must not throw for it either.
  entry.actor = std::string("a\0b", 3);
  EXPECT_NO_THROW(run(null.append(entry)));
}

}  // namespace
}  // namespace kestrune::scheduler
