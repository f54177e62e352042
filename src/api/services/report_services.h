// The read and write services behind the owner's reports: recorded business
// outcomes, token usage with its cost, and the daily digest of what the
// agent did. AppState holds each as an optional shared handle (serve builds
// the SQLite implementations of api/services/report_stores.h); a route whose handle
// is empty answers 503. Implementations are shared and safe to use from many
// tasks at once; every operation throws its service's error type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "async/awaitable.h"
#include "types/error.h"
#include "types/json.h"
#include "types/time.h"

namespace kestrune::api {

// The two failures of a report service: the database (or a row that does
// not read), displayed "<prefix>: <text>", and a refused argument, displayed
// "invalid argument: <text>".
class ReportError : public types::Error {
 public:
  enum class Kind { Backend, InvalidArgument };
  Kind kind() const noexcept { return kind_; }
  const std::string& text() const noexcept { return text_; }

 protected:
  ReportError(Kind kind, std::string_view backend_prefix, std::string text)
      : types::Error((kind == Kind::Backend ? std::string(backend_prefix) + ": " : std::string("invalid argument: ")) +
                     text),
        kind_(kind),
        text_(std::move(text)) {}

 private:
  Kind kind_;
  std::string text_;
};

// A service's own error type: Backend displayed with the tag's prefix.
template <typename Tag>
class ServiceError : public ReportError {
 public:
  static ServiceError backend(std::string text) { return {Kind::Backend, std::move(text)}; }
  static ServiceError invalid_argument(std::string text) { return {Kind::InvalidArgument, std::move(text)}; }

 private:
  ServiceError(Kind kind, std::string text) : ReportError(kind, Tag::kBackend, std::move(text)) {}
};

// ---- Outcomes ------------------------------------------------------------

struct OutcomeErrorTag {
  static constexpr std::string_view kBackend = "outcomes backend";
};
using OutcomeError = ServiceError<OutcomeErrorTag>;

struct OutcomeInput {
  std::optional<std::string> session_id;
  std::string agent_name;
  std::string kind;
  double value = 0;
  std::optional<std::string> unit;
  std::optional<std::string> description;
  types::Json metadata;  // null when the caller gave none
};

struct AgentOutcome {
  std::optional<std::string> session_id;
  std::string agent_name;
  std::string kind;
  double value = 0;
  std::optional<std::string> unit;
  std::optional<std::string> description;
  types::Timestamp attributed_at;
  types::Json metadata;
};

// Either side may be open.
struct OutcomeWindow {
  std::optional<types::Timestamp> from;
  std::optional<types::Timestamp> to;
};

struct OutcomeDailyPoint {
  std::string date;  // YYYY-MM-DD, a UTC day
  std::string kind;
  double sum = 0;
  uint64_t count = 0;
};

struct OutcomeTotals {
  double sum = 0;
  uint64_t count = 0;
  double avg = 0;
};

class OutcomeRecorder {
 public:
  virtual ~OutcomeRecorder() = default;
  virtual async::Task<void> record_outcome(OutcomeInput input) = 0;
};

class OutcomeQueries {
 public:
  virtual ~OutcomeQueries() = default;
  // Kind → totals, kinds in byte order.
  virtual async::Task<std::map<std::string, OutcomeTotals>> outcome_summary(OutcomeWindow window) = 0;
  virtual async::Task<std::vector<OutcomeDailyPoint>> outcome_daily_series(std::optional<std::string> kind,
                                                                            OutcomeWindow window) = 0;
  virtual async::Task<OutcomeTotals> outcome_total(std::optional<std::string> kind, OutcomeWindow window) = 0;
  // The newest first, at most `limit`.
  virtual async::Task<std::vector<AgentOutcome>> list_outcomes(std::optional<std::string> kind, OutcomeWindow window,
                                                               int64_t limit) = 0;
};

// The window of a range text ("24h", "7d" or "30d", exact) ending now;
// OutcomeError InvalidArgument "unknown range '<text>'; expected 24h | 7d | 30d"
// for any other text.
OutcomeWindow parse_outcomes_range(std::string_view range);

// ---- Usage ---------------------------------------------------------------

struct UsageErrorTag {
  static constexpr std::string_view kBackend = "usage backend";
};
using UsageError = ServiceError<UsageErrorTag>;

enum class UsageGroupBy { Day, Provider, Model };

struct UsageQuery {
  std::optional<types::Timestamp> since;
  std::optional<types::Timestamp> until;
  UsageGroupBy group_by = UsageGroupBy::Day;
};

struct UsageBucket {
  std::string bucket;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> cost_cents;  // absent: not every row of the bucket is priced
};

struct UsageReport {
  std::vector<UsageBucket> rows;  // ascending by bucket
  uint64_t total_input_tokens = 0;
  uint64_t total_output_tokens = 0;
  std::optional<uint64_t> cost_cents;  // present when every bucket (at least one) has a cost
};

class UsageBackend {
 public:
  virtual ~UsageBackend() = default;
  virtual async::Task<UsageReport> usage_buckets(UsageQuery query) = 0;
};

// ---- Daily digest --------------------------------------------------------

struct TodayErrorTag {
  static constexpr std::string_view kBackend = "today backend";
};
using TodayError = ServiceError<TodayErrorTag>;

enum class TodayKind { Chat, Im, Scheduled };

struct TodayQuery {
  int64_t limit = 50;
  std::optional<types::Timestamp> since;
  std::optional<TodayKind> kind;  // absent: all three
};

struct TodayChat {
  types::Timestamp ts;  // the session's updated_at
  std::string session_id;
  std::string user_id;
  types::Timestamp started_at;
  std::optional<std::string> last_message_preview;
  int64_t message_count = 0;
  int64_t tool_count = 0;
};

struct TodayIm {
  types::Timestamp ts;
  std::string session_id;
  std::string provider;
  std::string chat_id;
  types::Timestamp started_at;
  std::optional<std::string> last_message_preview;
  int64_t message_count = 0;
};

struct TodayScheduled {
  types::Timestamp ts;  // the run's created_at
  std::string job_id;
  int64_t run_id = 0;
  int32_t attempt = 0;
  std::string status;
  types::Timestamp fired_at;  // started_at, else created_at
  std::optional<std::string> output_preview;
  std::optional<std::string> error_message;
  std::optional<std::string> reason;  // a proactive check's reason
};

using TodayItem = std::variant<TodayChat, TodayIm, TodayScheduled>;

class TodayBackend {
 public:
  virtual ~TodayBackend() = default;
  // Newest first, at most query.limit items.
  virtual async::Task<std::vector<TodayItem>> today_items(TodayQuery query) = 0;
};

}  // namespace kestrune::api
