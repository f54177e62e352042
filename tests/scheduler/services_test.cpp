// Trigger lines of the job listing and the compiler's rationale, the
// service errors' texts, and the whole-job JSON writer.
#include "scheduler/services.h"

#include <gtest/gtest.h>

#include "scheduler/job_json.h"
#include "store_fixture.h"

namespace kestrune::scheduler {
namespace {

using namespace testing;

// Summary and description agree for every variant except the webhook, whose description calls it a
// route. The maximum interval prints in full.
TEST(TriggerSummary, OneLinePerVariant) {
  struct Case {
    Trigger trigger;
    std::string summary;
    std::string description;
  };
  const Case cases[] = {
      {Trigger::Cron{"0 0 8 * * *"}, "cron `0 0 8 * * *` (UTC)", "cron `0 0 8 * * *` (UTC)"},
      {Trigger::Interval{90}, "every 90s", "every 90s"},
      {Trigger::Interval{UINT64_MAX}, "every 18446744073709551615s", "every 18446744073709551615s"},
      {Trigger::FileWatch{"/data/in"}, "watch `/data/in`", "watch `/data/in`"},
      {Trigger::Webhook{"deploy"}, "webhook `deploy`", "webhook route `deploy`"},
      {Trigger::GitPush{"https://git.example/r", "main"}, "git push `https://git.example/r`@`main`",
       "git push `https://git.example/r`@`main`"},
      {Trigger::DbPoll{"SELECT 1"}, "db poll `SELECT 1`", "db poll `SELECT 1`"},
      {Trigger::Proactive{"disk full?", 300}, "proactive every 300s \u2014 `disk full?`",
       "proactive every 300s \u2014 `disk full?`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trigger_summary(c.trigger), c.summary);
    EXPECT_EQ(trigger_description(c.trigger), c.description);
  }
}

// display puts the kind's prefix before the carried text; WebhookFireError texts are shown under
// the source backend prefix.
TEST(ServiceErrors, PrefixesAndCarriedTexts) {
  struct Case {
    types::Error error;
    std::string display;
  };
  const Case cases[] = {
      {SchedulerAdminError::backend("b"), "backend: b"},
      {SchedulerAdminError::not_found("j1"), "not found: j1"},
      {JobCreateError::invalid_job("missing field `name`"), "invalid job: missing field `name`"},
      {JobCreateError::repository("backend: x"), "repository: backend: x"},
      {WebhookFireError("webhook source not started"), "source backend: webhook source not started"},
      {JobCompileError::backend("network: down"), "backend: network: down"},
      {JobCompileError::unparseable("not valid JSON: x"), "compiler returned unparseable job: not valid JSON: x"},
      {JobCompileError::invalid_argument("description must not be empty"),
       "invalid argument: description must not be empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // text returns the carried text without the prefix, while debug shows the kind's name and the
  // quoted text.
  EXPECT_EQ(JobCompileError::unparseable("t").text(), "t");
  EXPECT_EQ(WebhookFireError("event receiver dropped").text(), "event receiver dropped");
  EXPECT_EQ(SchedulerAdminError::not_found("j1").debug(), "NotFound(\"j1\")");
}

TEST(WriteJob, FieldsInOrderAndReadBackWhole) {
  // Fractional seconds print in groups of three digits: 500,000,000 ns becomes .500 and
  // 123,456,000 ns becomes .123456.
  ScheduledJob job = make_job("j", Trigger::Proactive{"q", 60}, at(2024, 1, 1, 0, 0, 0, 500'000'000));
  job.description = "d";
  job.sinks = {"inbox:owner"};
  job.next_fire_at = at(2024, 1, 2, 3, 4, 5, 123'456'000);
  types::Json out = write_job(job);
  // Keys follow a fixed order, and an unset last_fire_at is written as null.
  EXPECT_EQ(types::to_json_text(out),
            R"({"id":"j","name":"job","description":"d","trigger":{"type":"proactive","check_prompt":"q",)"
            R"("interval_secs":60},"payload":{"prompt":"hello"},"retry_policy":{"max_attempts":3,)"
            R"("initial_backoff_secs":30,"multiplier":2.0,"max_backoff_secs":3600},"sinks":["inbox:owner"],)"
            R"("enabled":true,"next_fire_at":"2024-01-02T03:04:05.123456Z","last_fire_at":null,)"
            R"("created_at":"2024-01-01T00:00:00.500Z","updated_at":"2024-01-01T00:00:00.500Z"})");
  // read_job restores an equal job, fractional seconds included.
  EXPECT_EQ(read_job(out), job);
  job.description.reset();
  // A missing description is written as null, not left out.
  EXPECT_TRUE(write_job(job)["description"].is_null());
}

}  // namespace
}  // namespace kestrune::scheduler
