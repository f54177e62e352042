// The SQLite implementations of the report services (api/services/report_services.h):
// outcomes in `agent_outcomes`, the token ledger `token_usage` priced with
// the providers' rates, and the daily digest over sessions, IM conversations
// and scheduled runs. Each holds only the pool handle and runs one statement
// per query on a pooled connection; every figure is computed by SQLite.
//
// Window bounds are bound as RFC 3339 text in UTC with the offset "+00:00".
// The outcome windows compare them with the stored stamps as instants (to
// the millisecond; a stamp that is no date and time lies in no bounded
// window), so an outcome recorded before a window that ends now is inside
// it. The usage and digest queries compare the texts.
#pragma once

#include "api/services/report_services.h"
#include "storage/db.h"

namespace kestrune::api {

class SqliteOutcomeStore final : public OutcomeRecorder, public OutcomeQueries {
 public:
  explicit SqliteOutcomeStore(storage::StorePool pool) : pool_(std::move(pool)) {}

  async::Task<void> record_outcome(OutcomeInput input) override;
  async::Task<std::map<std::string, OutcomeTotals>> outcome_summary(OutcomeWindow window) override;
  async::Task<std::vector<OutcomeDailyPoint>> outcome_daily_series(std::optional<std::string> kind,
                                                                         OutcomeWindow window) override;
  async::Task<OutcomeTotals> outcome_total(std::optional<std::string> kind, OutcomeWindow window) override;
  async::Task<std::vector<AgentOutcome>> list_outcomes(std::optional<std::string> kind,
                                                            OutcomeWindow window, int64_t limit) override;

 private:
  storage::StorePool pool_;
};

class SqliteUsageBackend final : public UsageBackend {
 public:
  explicit SqliteUsageBackend(storage::StorePool pool) : pool_(std::move(pool)) {}
  async::Task<UsageReport> usage_buckets(UsageQuery query) override;

 private:
  storage::StorePool pool_;
};

class SqliteTodayBackend final : public TodayBackend {
 public:
  explicit SqliteTodayBackend(storage::StorePool pool) : pool_(std::move(pool)) {}
  async::Task<std::vector<TodayItem>> today_items(TodayQuery query) override;

 private:
  storage::StorePool pool_;
};

// US dollars as whole cents, half away from zero: negative, infinite or NaN
// amounts give 0, amounts past the largest 64-bit count give that count.
uint64_t usd_to_cents(double usd);

// A preview as the digest shows it: trimmed of Unicode white space, one
// pair of surrounding double quotes removed, nothing when empty.
std::optional<std::string> clean_preview(std::optional<std::string> text);

}  // namespace kestrune::api
