/*
 * Exercises the best-effort audit helper and two API rendering helpers. RecordingSink stands in
 * for the audit store: it keeps every entry handed to append and can answer with a failure.
 * LogCapture gathers log lines, so the tests can check two things. A successful append logs
 * nothing at warn level, and a failed one logs a single warning instead of reaching the caller.
 * The last test checks the verdict field rewrite and UTC timestamp rendering.
 */
#include "api/services/audit_util.h"

#include <gtest/gtest.h>

#include "api_fixture.h"

using namespace kestrune;
using testing_web::LogCapture;
using testing_web::run;

namespace {

class RecordingSink final : public audit::HotlAuditSink {
 public:
  explicit RecordingSink(bool fail) : fail_(fail) {}
  std::string describe() const override { return "RecordingSink"; }
  // The entry is stored before the outcome is chosen, so a failing sink still shows what it was
  // asked to write.
  asio::awaitable<audit::AuditAppendResult> append(audit::AuditEntry entry) override {
    entries.push_back(entry);
    if (fail_) co_return audit::AuditAppendResult::failure("database is locked");
    co_return audit::AuditAppendResult::success();
  }
  std::vector<audit::AuditEntry> entries;

 private:
  bool fail_;
};

}  // namespace

TEST(AppendAuditBestEffort, FillsTheOwnersEntry) {
  LogCapture logs("warn");
  auto sink = std::make_shared<RecordingSink>(false);
  auto before = types::Timestamp::now();
  types::Json details{{"z", 1}, {"a", 2}};
  run(api::append_audit_best_effort(sink, "incident.repaired", "incident:i1", details));
  ASSERT_EQ(sink->entries.size(), 1u);
  const auto& e = sink->entries[0];
  EXPECT_EQ(e.tenant_id, "ten_local_owner");
  EXPECT_EQ(e.actor, "owner");
  EXPECT_EQ(e.action, "incident.repaired");
  EXPECT_EQ(e.resource, "incident:i1");
  // "z" stays ahead of "a", so the details object keeps insertion order rather than sorting its
  // keys.
  EXPECT_EQ(types::to_json_text(e.details), R"({"z":1,"a":2})");  // member order kept
  EXPECT_GE(e.ts, before);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(AppendAuditBestEffort, FailuresAndAbsenceNeverReachTheCaller) {
  LogCapture logs("debug");
  // A null sink is skipped without any log line, even with debug lines captured.
  run(api::append_audit_best_effort(nullptr, "x.y", "r", types::Json::object()));
  EXPECT_TRUE(logs.lines().empty());
  auto failing = std::make_shared<RecordingSink>(true);
  EXPECT_NO_THROW(run(api::append_audit_best_effort(failing, "persona.created", "persona:p1", {})));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& line = lines[0];
  EXPECT_NE(line.find("WARN kestrune_api::audit_util: audit append failed (non-blocking)"), std::string::npos) << line;
  EXPECT_NE(line.find("database is locked"), std::string::npos) << line;
  EXPECT_NE(line.find("persona.created"), std::string::npos) << line;
}

TEST(ApiRenderings, VerdictsAndTimestamps) {
  types::Json obj{{"verdict", "old"}, {"id", 1}};
  // The existing "verdict" value is replaced where it stands, so it stays ahead of "id".
  api::insert_verdict_field(obj, agent::HotlVerdict::Kind::Timeout);
  EXPECT_EQ(types::to_json_text(obj), R"({"verdict":"timeout","id":1})");
  api::insert_verdict_field(obj, agent::HotlVerdict::Kind::Deny);
  EXPECT_EQ(obj["verdict"], "deny");

  struct Case {
    uint32_t nanos;
    const char* text;
  };
  // The fraction is cut to the shortest of three, six or nine digits that holds it. For example,
  // 250000000 ns gives ".250", 1000 gives ".000001", 1 needs all nine digits, and 0 drops the
  // fraction entirely.
  const Case cases[] = {
      {0, "2026-03-01T08:15:30Z"},
      {250000000, "2026-03-01T08:15:30.250Z"},
      {1000, "2026-03-01T08:15:30.000001Z"},
      {1, "2026-03-01T08:15:30.000000001Z"},
      {123456000, "2026-03-01T08:15:30.123456Z"},
  };
  for (const auto& c : cases) {
    auto t = types::Timestamp::from_civil(2026, 3, 1, 8, 15, 30, c.nanos);
    EXPECT_EQ(api::api_timestamp(*t), c.text);
  }
}
