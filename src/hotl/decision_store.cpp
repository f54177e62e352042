/*
 * Turns an operator's verdict into one inserted hotl_decisions row and maps database failures to
 * HotlDecisionError. record_hotl_decision draws the row id and runs a single INSERT ... RETURNING
 * on a pooled connection. It then rebuilds the HotlDecision from the returned columns, so
 * recorded_at is whatever the database wrote. A uniqueness failure becomes AlreadyDecided carrying
 * the caller's escalation id, any other failure becomes Backend, and cancellation passes through
 * unchanged.
 */
#include "hotl/decision_store.h"

#include <fmt/format.h>

#include "async/awaitable.h"
#include "storage/repositories/timestamps.h"
#include "types/ids.h"

namespace kestrune::hotl {

namespace asio = boost::asio;
using storage::Connection;
using types::Diag;

namespace {

// RETURNING lists six columns in the order the job reads them by index 0 to 5; changing one side
// without the other misreads the row.
constexpr std::string_view kInsert =
    "INSERT INTO hotl_decisions (id, request_id, verdict, decided_by, raised_policy_id) VALUES (?, ?, ?, ?, ?) "
    "RETURNING id, request_id, verdict, decided_by, raised_policy_id, recorded_at";

}  // namespace

// Any value other than Allow yields "deny".
std::string_view to_string(DecisionVerdict v) { return v == DecisionVerdict::Allow ? "allow" : "deny"; }

std::optional<DecisionVerdict> parse_decision_verdict(std::string_view text) {
  if (text == "allow") return DecisionVerdict::Allow;
  if (text == "deny") return DecisionVerdict::Deny;
  return std::nullopt;
}

// display becomes the types::Error text, while message_ is kept apart so diagnostic() can report
// Backend's raw text; AlreadyDecided passes an empty message.
HotlDecisionError::HotlDecisionError(Kind kind, std::string message, std::string display, Uuid request_id)
    : types::Error(std::move(display)), kind_(kind), message_(std::move(message)), request_id_(request_id) {}

HotlDecisionError HotlDecisionError::already_decided(const Uuid& request_id) {
  return HotlDecisionError(Kind::AlreadyDecided, {},
                           "decision already recorded for escalation_id " + types::uuid_to_string(request_id),
                           request_id);
}

// Backend uses the same text for both the message and the display.
HotlDecisionError HotlDecisionError::backend(std::string message) {
  auto display = message;
  return HotlDecisionError(Kind::Backend, std::move(message), std::move(display));
}

Diag HotlDecisionError::diagnostic() const {
  if (kind_ == Kind::AlreadyDecided) return Diag::tuple("AlreadyDecided", {Diag::raw(types::uuid_to_string(request_id_))});
  return Diag::tuple("Backend", {Diag::text(message_)});
}

std::string SqliteHotlDecisionStore::debug() const {
  return fmt::format("SqliteHotlDecisionStore {{ pool: StorePool({}) }}", types::debug_quote(pool_.path().string()));
}

asio::awaitable<HotlDecision> SqliteHotlDecisionStore::record_hotl_decision(Uuid request_id, DecisionVerdict verdict,
                                                                            std::string decided_by,
                                                                            std::optional<Uuid> raised_policy_id) {
  // Drawn before the job is built so the lambda captures one fixed id.
  Uuid id = types::random_uuid_bytes();
  auto job = [id, request_id, verdict, decided_by = std::move(decided_by), raised_policy_id](Connection& c) {
    auto st = c.prepare(kInsert);
    st.bind_all(id, request_id, to_string(verdict), decided_by, raised_policy_id);
    st.step_one();
    HotlDecision d;
    d.id = storage::read_uuid(st, 0);
    d.request_id = storage::read_uuid(st, 1);
    // The verdict column is read as text here but parsed only after every column is decoded; an
    // unrecognised value throws Backend from inside the job.
    auto text = st.get<std::string>(2);
    d.decided_by = st.get<std::string>(3);
    d.raised_policy_id = storage::read_optional_uuid(st, 4);
    d.recorded_at = storage::read_timestamp(st, 5);
    auto parsed = parse_decision_verdict(text);
    if (!parsed) throw HotlDecisionError::backend("unexpected verdict text from DB: " + text);
    d.verdict = *parsed;
    return d;
  };
  try {
    co_return co_await pool_.run_raw(std::move(job));
  } catch (const HotlDecisionError&) {
    throw;
  } catch (const storage::DbError& e) {
    // Only an Sqlite-kind error whose message contains "UNIQUE constraint failed" counts as a
    // repeat decision; the test is a substring match on the driver's text.
    if (e.kind() == storage::DbError::Kind::Sqlite && e.message().find("UNIQUE constraint failed") != std::string::npos) {
      throw HotlDecisionError::already_decided(request_id);
    }
    throw HotlDecisionError::backend(e.what());
  } catch (const std::exception& e) {
    // Cancellation must reach the awaiting task, so it is rethrown before the Backend wrapping.
    if (async::is_cancellation(std::current_exception())) throw;
    throw HotlDecisionError::backend(e.what());
  }
}

}  // namespace kestrune::hotl
