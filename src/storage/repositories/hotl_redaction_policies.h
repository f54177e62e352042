// The owner's JSONPath redaction rules for escalated tool-call arguments,
// read from `hotl_redaction_policies`. The system only reads the table; the
// owner fills it.
//
// Order. Rules for a specific scope come first, in ascending byte order of
// the scope, then the rules whose scope is "*" (every scope). Among rules of
// one scope the oldest `created_at` comes first. A gate that takes the
// first rule matching a call's scope exactly or by "*" therefore prefers
// the exact rule.
//
// No cache: every call reads the table afresh, so a changed rule applies to
// the next escalation.
//
// Sharing. A repository is a shared handle holding nothing but its
// StorePool; each call reads in its own transaction on one borrowed
// connection, so any number of tasks may call it at once.
//
// Errors (StorageError): Database for every failure, a row that fails to
// decode included (an `id` that is not 16 bytes, such as a UUID stored as
// its 36-character text; an `applies_to` that is not a JSON array of
// strings; an unreadable `created_at`). Such a row fails the whole call:
// the gate must not act on a partial rule list.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "storage/repositories/uuid_blob.h"
#include "types/time.h"

namespace kestrune::storage {

struct RedactionPolicyRecord {
  Uuid id{};
  std::string scope;  // a HOTL scope such as "tool_call.write_file", or "*"
  std::string jsonpath;
  std::vector<std::string> applies_to;  // targets; "sse" is the event stream
  types::Timestamp created_at;
  bool operator==(const RedactionPolicyRecord&) const = default;
};

class HotlRedactionRepo {
 public:
  virtual ~HotlRedactionRepo() = default;
  // Every rule, in the order above; an empty table gives an empty list.
  virtual boost::asio::awaitable<std::vector<RedactionPolicyRecord>> list_redaction_policies() = 0;
};

class SqliteHotlRedactionRepo final : public HotlRedactionRepo {
 public:
  explicit SqliteHotlRedactionRepo(StorePool pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<std::vector<RedactionPolicyRecord>> list_redaction_policies() override;

 private:
  StorePool pool_;
};

}  // namespace kestrune::storage
