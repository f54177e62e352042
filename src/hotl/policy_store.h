// The owner's HOTL budget policies: per scope, at most `max_count` calls
// and/or `max_usd` US dollars within a rolling window of `window_seconds`,
// and optionally whom to name as the escalation target when the budget is
// exceeded. Kept in `hotl_policies`; read by the enforcer before every gated
// call, administered by the policy routes, created by a decision that
// raises a policy.
//
// Identifiers. A policy id is a random version-4 UUID stored and bound as
// its 16 raw bytes (the column is declared TEXT); its hyphenated text form
// exists only in JSON and in messages.
//
// Validation runs inside the store (create and update), so every writer
// gets the same rules and texts; see validate_hotl_policy.
//
// Sharing. A store is a shared handle holding only its StorePool; every
// operation is one statement on one pooled connection, so any number of
// tasks may call it at once. Concurrent updates of one id both succeed and
// the later statement stays.
//
// Errors: HotlStoreError (NotFound, InvalidArgument, Backend). Backend
// carries the database layer's text; nothing is retried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "storage/repositories/uuid_blob.h"
#include "types/error.h"
#include "types/json.h"

namespace kestrune::hotl {

using storage::Uuid;

struct HotlPolicy {
  Uuid id{};
  std::string scope;  // "tool_call.<name>", "llm_call", or any text
  int32_t window_seconds = 0;
  std::optional<int32_t> max_count;
  std::optional<double> max_usd;
  std::optional<std::string> escalate_to;
  bool operator==(const HotlPolicy&) const = default;
};

// The input of creation and replacement (and the JSON body of both routes).
struct CreateHotlPolicyRequest {
  std::string scope;
  int32_t window_seconds = 0;
  std::optional<int32_t> max_count;
  std::optional<std::string> escalate_to;
  std::optional<double> max_usd;
  bool operator==(const CreateHotlPolicyRequest&) const = default;
};

// Display texts:
//   NotFound(id)           "policy not found: <hyphenated id>"
//   InvalidArgument(text)  "invalid argument: <text>"
//   Backend(text)          "backend: <text>"
// Diagnostic form: the variant's name and its payload, NotFound(<id>),
// InvalidArgument("text").
class HotlStoreError : public types::Error {
 public:
  enum class Kind { NotFound, InvalidArgument, Backend };

  static HotlStoreError not_found(const Uuid& id);
  static HotlStoreError invalid_argument(std::string message);
  static HotlStoreError backend(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The text payload (the id's text form for NotFound).
  const std::string& message() const noexcept { return message_; }
  const Uuid& id() const noexcept { return id_; }

  types::Diag diagnostic() const override;

 private:
  HotlStoreError(Kind kind, std::string message, std::string display, Uuid id = {});
  Kind kind_;
  std::string message_;
  Uuid id_{};
};

// The checks of creation and replacement, first failure wins, each thrown
// as InvalidArgument with exactly this message:
//   1. window_seconds <= 0                 "window_seconds must be > 0"
//   2. neither max_count nor max_usd       "at least one of max_count or max_usd must be set"
//   3. max_count present and <= 0          "max_count must be > 0"
//   4. max_usd present and < 0             "max_usd must be >= 0"   (0 is accepted)
// Scope and escalation target may be any text, empty included.
void validate_hotl_policy(const CreateHotlPolicyRequest& request);

// {"id", "scope", "window_seconds", "max_count", "max_usd", "escalate_to"},
// always all six in this order; absent optionals are null.
types::Json hotl_policy_to_json(const HotlPolicy& policy);

class HotlPolicyStore {
 public:
  virtual ~HotlPolicyStore() = default;

  virtual std::string debug() const = 0;
  // All policies, or those whose scope equals `scope` exactly (no prefix
  // match, no case folding), oldest `created_at` first.
  virtual boost::asio::awaitable<std::vector<HotlPolicy>> list_hotl_policies(std::optional<std::string> scope) = 0;
  // Validates, stores under a new id, returns the request's values with it.
  virtual boost::asio::awaitable<HotlPolicy> create_hotl_policy(CreateHotlPolicyRequest request) = 0;
  // Validates (before looking the id up), replaces all five fields (an
  // absent optional becomes NULL), keeps `created_at`; NotFound when no row
  // has the id.
  virtual boost::asio::awaitable<HotlPolicy> update_hotl_policy(Uuid id, CreateHotlPolicyRequest request) = 0;
  // NotFound when no row has the id.
  virtual boost::asio::awaitable<void> delete_hotl_policy(Uuid id) = 0;
  // The policy with the id; nullopt when none has it.
  virtual boost::asio::awaitable<std::optional<HotlPolicy>> get_hotl_policy(Uuid id) = 0;

  // The enforcer's read: exactly list_hotl_policies(scope).
  boost::asio::awaitable<std::vector<HotlPolicy>> policies_for_scope(std::string scope);
};

class SqliteHotlPolicyStore final : public HotlPolicyStore {
 public:
  explicit SqliteHotlPolicyStore(storage::StorePool pool) : pool_(std::move(pool)) {}

  // SqliteHotlPolicyStore { pool: StorePool("<path>") }
  std::string debug() const override;
  boost::asio::awaitable<std::vector<HotlPolicy>> list_hotl_policies(std::optional<std::string> scope) override;
  boost::asio::awaitable<HotlPolicy> create_hotl_policy(CreateHotlPolicyRequest request) override;
  boost::asio::awaitable<HotlPolicy> update_hotl_policy(Uuid id, CreateHotlPolicyRequest request) override;
  boost::asio::awaitable<void> delete_hotl_policy(Uuid id) override;
  boost::asio::awaitable<std::optional<HotlPolicy>> get_hotl_policy(Uuid id) override;

 private:
  storage::StorePool pool_;
};

}  // namespace kestrune::hotl
