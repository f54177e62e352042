// The ledger of operator decisions: one `hotl_decisions` row per escalation
// an operator decided. The UNIQUE constraint on `request_id` is what keeps a
// decision final: a retry or a second operator answering the same
// escalation gets AlreadyDecided, and SQLite's write lock arbitrates two at
// once (exactly one insert wins).
//
// Ids (the row's own, the escalation's, a raised policy's) are stored as
// their 16 raw bytes; the hyphenated text of an escalation id finds no row.
// Rows are written once and never updated or deleted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "storage/repositories/uuid_blob.h"
#include "types/error.h"
#include "types/time.h"

namespace kestrune::hotl {

using storage::Uuid;

enum class DecisionVerdict { Allow, Deny };

// "allow" or "deny" (the form of the table, the route and the audit entry).
std::string_view to_string(DecisionVerdict v);
// Exactly "allow" or "deny"; nullopt otherwise.
std::optional<DecisionVerdict> parse_decision_verdict(std::string_view text);

struct HotlDecision {
  Uuid id{};          // drawn by the store
  Uuid request_id{};  // the escalation decided
  DecisionVerdict verdict = DecisionVerdict::Allow;
  std::string decided_by;
  std::optional<Uuid> raised_policy_id;
  types::Timestamp recorded_at;  // the database's clock, whole seconds
  bool operator==(const HotlDecision&) const = default;
};

// AlreadyDecided: the insert broke a uniqueness constraint; carries the
// escalation id passed in. Backend: any other failure, with the database
// layer's text (or "unexpected verdict text from DB: <text>"). The decision
// route words the messages its clients read.
class HotlDecisionError : public types::Error {
 public:
  enum class Kind { AlreadyDecided, Backend };

  static HotlDecisionError already_decided(const Uuid& request_id);
  static HotlDecisionError backend(std::string message);

  Kind kind() const noexcept { return kind_; }
  const Uuid& request_id() const noexcept { return request_id_; }
  // Backend's text.
  const std::string& message() const noexcept { return message_; }
  types::Diag diagnostic() const override;

 private:
  HotlDecisionError(Kind kind, std::string message, std::string display, Uuid request_id = {});
  Kind kind_;
  std::string message_;
  Uuid request_id_{};
};

class HotlDecisionStore {
 public:
  virtual ~HotlDecisionStore() = default;
  virtual std::string debug() const = 0;
  // Inserts the decision and returns the stored row (recorded_at as the
  // database wrote it).
  virtual boost::asio::awaitable<HotlDecision> record_hotl_decision(Uuid request_id, DecisionVerdict verdict,
                                                                    std::string decided_by,
                                                                    std::optional<Uuid> raised_policy_id) = 0;
};

// One INSERT ... RETURNING per call on a pooled connection; no lock of its
// own, so any number of tasks may call it.
class SqliteHotlDecisionStore final : public HotlDecisionStore {
 public:
  explicit SqliteHotlDecisionStore(storage::StorePool pool) : pool_(std::move(pool)) {}

  // SqliteHotlDecisionStore { pool: StorePool("<path>") }
  std::string debug() const override;
  boost::asio::awaitable<HotlDecision> record_hotl_decision(Uuid request_id, DecisionVerdict verdict,
                                                            std::string decided_by,
                                                            std::optional<Uuid> raised_policy_id) override;

 private:
  storage::StorePool pool_;
};

}  // namespace kestrune::hotl
