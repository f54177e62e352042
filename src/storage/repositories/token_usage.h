// The ledger of LLM token use: one row of `token_usage` per model call.
// Rows are appended in batches, the newest are listed, and a session's
// tokens since an instant are summed (the loop token budget).
//
// Sharing. A repository is a shared handle holding nothing but its
// StorePool; every operation borrows one pooled connection and gives it
// back, so any number of tasks may call it at once.
//
// Batches. A batch is one INSERT with nine parameters per row inside one
// transaction: it is written whole or not at all, and readers see none or
// all of it. The store allows kMaxSqlVariables parameters per statement on
// every connection it runs a batch on, so a batch holds at most
// kMaxTokenUsageBatchRows rows; a larger one fails as a whole (Database,
// "too many SQL variables") and writes nothing. Callers with more rows
// split them.
//
// Instants. `ts` and the "since" bound are bound by encode_timestamp and
// compared as text, which follows time order within that form.
//
// Errors (StorageError): InvalidArgument for a negative limit; Database for
// everything else, a row that cannot be decoded included (a count outside
// 32 bits, an unreadable `ts`), which fails the whole listing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "storage/db.h"
#include "types/time.h"

namespace kestrune::storage {

// SQLite's documented ceiling of parameters in one statement. The Debian
// build allows far more, so the repository sets this limit itself.
inline constexpr int kMaxSqlVariables = 32766;
inline constexpr int kTokenUsageColumnsPerRow = 9;
inline constexpr size_t kMaxTokenUsageBatchRows = kMaxSqlVariables / kTokenUsageColumnsPerRow;  // 3640

// One row to append; SQLite assigns the id.
struct NewTokenUsage {
  types::Timestamp ts;
  std::optional<std::string> user_id;
  std::optional<std::string> session_id;
  std::string provider_id;
  std::string model;
  std::optional<int32_t> prompt_tokens;  // absent when the provider reports none
  std::optional<int32_t> completion_tokens;
  std::optional<int32_t> total_tokens;
  std::optional<std::string> request_id;
  bool operator==(const NewTokenUsage&) const = default;
};

// One stored row.
struct TokenUsageRecord {
  int64_t id = 0;
  types::Timestamp ts;
  std::optional<std::string> user_id;
  std::optional<std::string> session_id;
  std::string provider_id;
  std::string model;
  std::optional<int32_t> prompt_tokens;
  std::optional<int32_t> completion_tokens;
  std::optional<int32_t> total_tokens;
  std::optional<std::string> request_id;
  bool operator==(const TokenUsageRecord&) const = default;
};

class TokenUsageRepository {
 public:
  virtual ~TokenUsageRepository() = default;

  // Appends the rows in order. An empty batch succeeds without touching
  // the store.
  virtual boost::asio::awaitable<void> insert_token_usage_batch(std::vector<NewTokenUsage> rows) = 0;
  // At most `limit` rows, newest `ts` first (equal texts in no defined
  // order). InvalidArgument "limit must be non-negative" below 0.
  virtual boost::asio::awaitable<std::vector<TokenUsageRecord>> recent_token_usage(int64_t limit) = 0;
  // The sum of `total_tokens` of the session's rows stamped at or after
  // `since`; rows without a count add nothing; 0 when there are none.
  virtual boost::asio::awaitable<int64_t> session_tokens_since(std::string session_id, types::Timestamp since) = 0;
};

class SqliteTokenUsageRepository final : public TokenUsageRepository {
 public:
  explicit SqliteTokenUsageRepository(StorePool pool) : pool_(std::move(pool)) {}

  boost::asio::awaitable<void> insert_token_usage_batch(std::vector<NewTokenUsage> rows) override;
  boost::asio::awaitable<std::vector<TokenUsageRecord>> recent_token_usage(int64_t limit) override;
  boost::asio::awaitable<int64_t> session_tokens_since(std::string session_id, types::Timestamp since) override;

 private:
  StorePool pool_;
};

}  // namespace kestrune::storage
